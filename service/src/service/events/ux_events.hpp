#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "devices/types.hpp"
#include "service/events/event.hpp"

namespace korva::service::events {

// A grip button pressed while the grip hook holds the arm: clients may show
// the arm's scale.
struct scale_popup_event_data {
    static constexpr std::string_view wire_name = "scale-popup";
    static constexpr event_category category = event_category::device;
    static constexpr event_level default_level = event_level::info;
    static constexpr event_stage default_stage = event_stage::experimental;

    devices::device_family device_family = devices::device_family::none;
    std::string device_id;  // the arm
    std::string grip_id;
    std::uint8_t current_scale = 1;  // whole steps, 1 to 5
    std::string trigger;             // "button_a" or "button_b"
};
BOOST_DESCRIBE_STRUCT(scale_popup_event_data, (),
                      (device_family, device_id, grip_id, current_scale, trigger))

}  // namespace korva::service::events
