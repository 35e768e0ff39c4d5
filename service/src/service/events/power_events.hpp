#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "devices/types.hpp"
#include "service/events/event.hpp"

namespace korva::service::events {

// A wireless grip went silent (no status for 100 ms); waking is not reported.
struct device_sleep_event_data {
    static constexpr std::string_view wire_name = "device-sleep";
    static constexpr event_category category = event_category::device;
    static constexpr event_level default_level = event_level::info;
    static constexpr event_stage default_stage = event_stage::stable;

    devices::device_family device_family = devices::device_family::none;
    std::string device_id;
};
BOOST_DESCRIBE_STRUCT(device_sleep_event_data, (), (device_family, device_id))

// The battery fell below a threshold. `percentage` is the charge as a
// fraction from 0 to 1; `threshold` is in whole percent.
struct device_battery_low_event_data {
    static constexpr std::string_view wire_name = "device-battery-low";
    static constexpr event_category category = event_category::device;
    static constexpr event_level default_level = event_level::notice;
    static constexpr event_stage default_stage = event_stage::stable;

    devices::device_family device_family = devices::device_family::none;
    std::string device_id;
    float percentage = 0.0f;  // 0 to 1
    float voltage = 0.0f;     // V
    std::int32_t threshold = 0;  // percent
};
BOOST_DESCRIBE_STRUCT(device_battery_low_event_data, (),
                      (device_family, device_id, percentage, voltage, threshold))

struct device_battery_critical_event_data {
    static constexpr std::string_view wire_name = "device-battery-critical";
    static constexpr event_category category = event_category::device;
    static constexpr event_level default_level = event_level::notice;
    static constexpr event_stage default_stage = event_stage::stable;

    devices::device_family device_family = devices::device_family::none;
    std::string device_id;
    float percentage = 0.0f;  // 0 to 1
    float voltage = 0.0f;     // V
    std::int32_t threshold = 0;  // percent
};
BOOST_DESCRIBE_STRUCT(device_battery_critical_event_data, (),
                      (device_family, device_id, percentage, voltage, threshold))

}  // namespace korva::service::events
