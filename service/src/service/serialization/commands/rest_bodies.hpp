#pragma once

// Bodies of the arm configuration routes: torque scaling, gravity
// compensation, body orientation and safety.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "core/json/error.hpp"
#include "devices/safety_config.hpp"
#include "service/serialization/devices/torvik3_config.hpp"
#include "service/serialization/wire_enums.hpp"

namespace korva::serialization::torvik3::v3_0 {

core::json::error read(torque_scaling& body, std::string_view text);
core::json::error read(gravity_comp& body, std::string_view text);

// What a route answers 400 with, empty when the body is usable: the reading
// error's name, or "missing field: '<key>'" for a member the body leaves out
// (the record would otherwise hold a value nobody sent).
std::string read_body(torque_scaling& body, std::string_view text);
std::string read_body(gravity_comp& body, std::string_view text);

}  // namespace korva::serialization::torvik3::v3_0

namespace korva::serialization::commands::v3_1 {

struct body_orientation_patch {
    std::optional<body_orientation_trigger_mode> trigger_mode;
};
BOOST_DESCRIBE_STRUCT(body_orientation_patch, (), (trigger_mode))

core::json::error read(body_orientation_patch& body, std::string_view text);
// As the torque scaling body; "unknown" is "invalid field: 'trigger_mode'".
std::string read_body(body_orientation_patch& body, std::string_view text);

// The arm's trigger mode for a wire mode; none for "unknown".
std::optional<std::uint8_t> arm_trigger_mode(body_orientation_trigger_mode mode) noexcept;
// 1 "inkwell", 2 "continuous", anything else "freeze".
body_orientation_trigger_mode from_arm_trigger_mode(std::uint8_t mode) noexcept;

}  // namespace korva::serialization::commands::v3_1

namespace korva::serialization::torvik3::v3_1 {

// A partial safety configuration: absent members leave the arm's value.
struct safety_config_patch {
    // Wider than the configuration's, so that a version outside its range is
    // read and refused as unsupported rather than failing the read.
    std::optional<std::int64_t> schema_version;
    std::optional<bool> stationary_preload_safety_enabled;
    std::optional<bool> workspace_boundary_safety_enabled;
    std::optional<bool> workspace_auto_scaling_enabled;
    std::optional<bool> auto_gravity_compensation_enabled;
    std::optional<std::string> risk_total_preset;
    std::optional<std::string> high_velocity_preset;
    std::optional<std::string> held_slip_preset;
    std::optional<std::string> held_static_velocity_preset;
};
BOOST_DESCRIBE_STRUCT(safety_config_patch, (),
                      (schema_version, stationary_preload_safety_enabled,
                       workspace_boundary_safety_enabled, workspace_auto_scaling_enabled,
                       auto_gravity_compensation_enabled, risk_total_preset, high_velocity_preset,
                       held_slip_preset, held_static_velocity_preset))

core::json::error read(safety_config_patch& patch, std::string_view text);
// Compact, present members only; an empty patch is "{}".
core::json::error write(const safety_config_patch& patch, std::string& out);
// Every member the patch holds replaces the target's; values are not checked
// here (validate_safety_config does that). A schema_version outside the
// target's range saturates: it never wraps to a supported one.
void overlay(const safety_config_patch& patch, korva::devices::safety_config_writable& target);

}  // namespace korva::serialization::torvik3::v3_1
