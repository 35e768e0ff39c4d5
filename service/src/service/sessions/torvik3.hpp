#pragma once

#include <cstdint>

#include "core/setting_value.hpp"

namespace korva::service::settings {

// How long (ms) a session holds an arm's drive lock without commands.
inline core::setting_value<std::uint32_t> DEVICE_DRIVE_TIMEOUT_MS{2000};
// Global multiplier on every force a session sends to an arm.
inline core::setting_value<float> s_force_scale{1.0f};
// The per-session force multiplier new sessions start with.
inline core::setting_value<float> s_session_force_scale_default{1.0f};
// Window (ms) to take the drive lock back after a voluntary force_scale=0 release.
inline core::setting_value<std::uint32_t> s_force_scale_handback_ms{200};

}  // namespace korva::service::settings
