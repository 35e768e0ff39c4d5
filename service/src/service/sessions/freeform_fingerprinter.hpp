#pragma once

#include <cstdint>

#include "core/setting_value.hpp"

namespace korva::service {

// The probe-drop pattern of one outside client: drops to count before judging,
// the band (Hz) their rate must fall in, and the window (ms) after which a slow
// count restarts.
inline core::setting_value<std::uint32_t> s_drop_threshold{200};
inline core::setting_value<float> s_min_drop_rate_hz{450.0f};
inline core::setting_value<float> s_max_drop_rate_hz{800.0f};
inline core::setting_value<std::uint32_t> s_arm_timeout_ms{2000};

}  // namespace korva::service
