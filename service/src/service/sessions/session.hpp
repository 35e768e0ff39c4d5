#pragma once

#include <cstdint>

#include "core/setting_value.hpp"

namespace korva::service::sessions {

// What sessions read of the settings; written only through the registry.
struct session_settings {
    // Below this device control rate (Hz) a session reports it as critical.
    core::setting_value<std::uint32_t> min_simulation_rate_hz{100};
    // Width (Hz) of the low-rate band above the minimum; not a setting.
    static constexpr std::uint32_t low_rate_band_hz = 300;
    core::setting_value<float> force_gate_gain{0.3f};
};

inline session_settings g_settings;

// The force gate gain new sessions start with.
inline float default_force_gate_gain() noexcept {
    return g_settings.force_gate_gain.load();
}

}  // namespace korva::service::sessions
