#pragma once
// Wire enumerations shared by the command and state formats: both read and
// write them by name, so they are declared once.

#include <cstdint>

#include <boost/describe/enum.hpp>

namespace korva::serialization::sessions::v3_1 {

enum class preset_name : std::uint8_t {
    defaults = 0,
    arm_front = 1,
    arm_front_centered = 2,
    led_front = 3,
    led_front_centered = 4,
    custom = 5,
    device_base = 6,
    workspace_center = 7,
};
BOOST_DESCRIBE_ENUM(preset_name, defaults, arm_front, arm_front_centered, led_front, led_front_centered,
                    custom, device_base, workspace_center)

}  // namespace korva::serialization::sessions::v3_1

namespace korva::serialization::commands::v3_1 {

enum class config_scope : std::uint8_t { unknown = 0, session = 1, device = 2 };
BOOST_DESCRIBE_ENUM(config_scope, unknown, session, device)

enum class body_orientation_trigger_mode : std::uint8_t { unknown = 0, freeze = 1, inkwell = 2, continuous = 3 };
BOOST_DESCRIBE_ENUM(body_orientation_trigger_mode, unknown, freeze, inkwell, continuous)

}  // namespace korva::serialization::commands::v3_1
