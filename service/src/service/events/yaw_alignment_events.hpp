#pragma once

#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "devices/types.hpp"
#include "service/events/event.hpp"

namespace korva::service::events {

// A heading set written to a grip to remove its yaw drift, confirmed applied.
struct yaw_alignment_corrected_event_data {
    static constexpr std::string_view wire_name = "yaw-alignment-corrected";
    static constexpr event_category category = event_category::device;
    static constexpr event_level default_level = event_level::notice;
    static constexpr event_stage default_stage = event_stage::preview;

    devices::device_family device_family = devices::device_family::sarn_grip;
    std::string device_id;
    std::string ground_truth;  // device type name of the arm
    float drift_deg = 0.0f;
    float target_heading_deg = 0.0f;
    float confidence = 0.0f;
    float mount_yaw_deg = 0.0f;
};
BOOST_DESCRIBE_STRUCT(yaw_alignment_corrected_event_data, (),
                      (device_family, device_id, ground_truth, drift_deg, target_heading_deg,
                       confidence, mount_yaw_deg))

// A heading set the grip refused ("rejected") or never answered ("lost").
struct yaw_alignment_rejected_event_data {
    static constexpr std::string_view wire_name = "yaw-alignment-rejected";
    static constexpr event_category category = event_category::device;
    static constexpr event_level default_level = event_level::warning;
    static constexpr event_stage default_stage = event_stage::preview;

    devices::device_family device_family = devices::device_family::sarn_grip;
    std::string device_id;
    float drift_deg = 0.0f;
    std::string reason;
};
BOOST_DESCRIBE_STRUCT(yaw_alignment_rejected_event_data, (),
                      (device_family, device_id, drift_deg, reason))

}  // namespace korva::service::events
