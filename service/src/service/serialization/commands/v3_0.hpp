#pragma once

// The wire version 3.0 command message: per device kind, device ids mapped
// to arrays of {"command", "values"} records.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <glm/vec3.hpp>

#include "core/json/error.hpp"
#include "core/json/glm.hpp"
#include "core/math/euler.hpp"

namespace korva::serialization::commands::v3_0 {

enum class torvik_command_type : std::uint32_t {
    unknown,
    set_cursor_position,
    set_cursor_force,
    set_angular_position,
    set_angular_torque,
    probe_position,
    probe_angles,
};
BOOST_DESCRIBE_ENUM(torvik_command_type, unknown, set_cursor_position, set_cursor_force,
                    set_angular_position, set_angular_torque, probe_position, probe_angles)

enum class sarn_grip_command_type : std::uint32_t { unknown, probe_orientation };
BOOST_DESCRIBE_ENUM(sarn_grip_command_type, unknown, probe_orientation)

enum class wireless_sarn_grip_command_type : std::uint32_t { unknown, probe_orientation };
BOOST_DESCRIBE_ENUM(wireless_sarn_grip_command_type, unknown, probe_orientation)

struct torvik_command {
    torvik_command_type command = torvik_command_type::unknown;
    std::variant<glm::vec3, core::math::angles3> values{glm::vec3(0.f)};
};
BOOST_DESCRIBE_STRUCT(torvik_command, (), (command, values))

struct sarn_grip_command {
    sarn_grip_command_type command = sarn_grip_command_type::unknown;
};
BOOST_DESCRIBE_STRUCT(sarn_grip_command, (), (command))

struct wireless_sarn_grip_command {
    wireless_sarn_grip_command_type command = wireless_sarn_grip_command_type::unknown;
};
BOOST_DESCRIBE_STRUCT(wireless_sarn_grip_command, (), (command))

struct devices_commands {
    std::map<std::string, std::vector<torvik_command>> torvik3;
    std::map<std::string, std::vector<sarn_grip_command>> sarn_grip;
    std::map<std::string, std::vector<wireless_sarn_grip_command>> wireless_sarn_grip;
};
BOOST_DESCRIBE_STRUCT(devices_commands, (), (torvik3, sarn_grip, wireless_sarn_grip))

// Reads a message over `message`; the first error ends the read and keeps
// what was read before it. An empty text is no_read_input.
core::json::error read(devices_commands& message, std::string_view text);

}  // namespace korva::serialization::commands::v3_0
