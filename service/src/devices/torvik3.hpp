#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/setting_value.hpp"

namespace korva::devices::settings {

// Query the body orientation while the arm is idle.
inline core::setting_value<bool> idle_body_orientation_query{false};
// Live orientation poll interval (ms); 0 disables.
inline core::setting_value<std::uint32_t> body_orientation_poll_interval_ms{50};
// Keep the cached acceleration when writing a mount to the arm.
inline core::setting_value<bool> mount_preserve_device_accel{true};
// "auto", "on" or "off"; the arm reads the derived imu_frame_compensation_mode.
extern core::setting_value<std::string> imu_frame_compensation;
// Device-rotation change (deg) that counts as a move.
inline core::setting_value<float> mount_drift_threshold_deg{1.0f};

// Derived from imu_frame_compensation: 0 auto, 1 on, 2 off.
inline core::setting_value<std::uint8_t> imu_frame_compensation_mode{0};

// The mode of a compensation text; nullopt for a text that is none of the three.
std::optional<std::uint8_t> imu_frame_compensation_mode_of(std::string_view text) noexcept;

}  // namespace korva::devices::settings
