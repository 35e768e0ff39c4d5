#pragma once

#include <array>
#include <cstdint>
#include <string>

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

safety_config_writable default_safety_config();

// Published copy of the arm's motor-driver latch.
struct motor_driver_state {
    std::uint8_t status = 0;
    std::array<bool, 3> held{};                // ports 1-3
    std::array<std::uint8_t, 3> error_codes{};  // ports 1-3

    friend bool operator==(const motor_driver_state&, const motor_driver_state&) = default;
};

}  // namespace korva::devices
