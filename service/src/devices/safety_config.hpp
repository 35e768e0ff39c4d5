#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "devices/types.hpp"
#include "protocol/firmware/torvik3/protocol.hpp"

namespace korva::devices {

// The arm's on-device safety switches and preset levels.
struct safety_config_writable {
    std::int32_t schema_version = 1;
    bool stationary_preload_safety_enabled = true;
    bool workspace_boundary_safety_enabled = true;
    bool workspace_auto_scaling_enabled = true;
    bool auto_gravity_compensation_enabled = true;
    std::string risk_total_preset = "middle";
    std::string high_velocity_preset = "middle";
    std::string held_slip_preset = "middle";
    std::string held_static_velocity_preset = "middle";

    friend bool operator==(const safety_config_writable&, const safety_config_writable&) = default;
};

BOOST_DESCRIBE_STRUCT(safety_config_writable, (),
                      (schema_version, stationary_preload_safety_enabled,
                       workspace_boundary_safety_enabled, workspace_auto_scaling_enabled,
                       auto_gravity_compensation_enabled, risk_total_preset, high_velocity_preset,
                       held_slip_preset, held_static_velocity_preset))

safety_config_writable default_safety_config();
// "low", "middle" or "high", exactly.
bool is_valid_safety_preset(std::string_view name) noexcept;
// Empty when valid, else the first failing rule's message.
std::string validate_safety_config(const safety_config_writable& config);
// Any preset other than "low" and "high" gives the middle thresholds.
protocol::torvik3_device_config_safety_set_payload build_safety_config_wire_payload(
    const safety_config_writable& config, device_type type);

// Published copy of the arm's motor-driver latch.
struct motor_driver_state {
    std::uint8_t status = 0;
    std::array<bool, 3> held{};                // ports 1-3
    std::array<std::uint8_t, 3> error_codes{};  // ports 1-3

    friend bool operator==(const motor_driver_state&, const motor_driver_state&) = default;
};

}  // namespace korva::devices
