#pragma once

#include <cstdint>

#include <boost/describe/class.hpp>

#include "core/setting_value.hpp"

namespace korva::devices::settings {

// The wireless grip's orientation-filter configuration: the value of the
// boot setting "devices/*sarn_grip/filters/orientation_filter".
struct filter {
    // One-euro filter parameters.
    struct _oef {
        float min_cutoff = 0.5f;  // Hz
        float beta = 1.8f;        // cutoff increase per unit of speed
        float d_cutoff = 1.0f;    // Hz, cutoff of the derivative filter

        friend bool operator==(const _oef&, const _oef&) = default;
    };

    bool enabled = false;  // apply the one-euro stage
    _oef oef;

    friend bool operator==(const filter&, const filter&) = default;
};
BOOST_DESCRIBE_STRUCT(filter::_oef, (), (min_cutoff, beta, d_cutoff))
BOOST_DESCRIBE_STRUCT(filter, (), (enabled, oef))

// Read when a grip device is created: changes after start are refused.
extern core::setting_value<filter> grip_filter;

// Gyro-adaptive orientation smoothing, read on every status update.
inline core::setting_value<bool> s_adaptive_filter_enabled{false};
inline core::setting_value<float> s_adaptive_min_cutoff_hz{4.0f};   // Hz, pen still
inline core::setting_value<float> s_adaptive_beta{0.6f};            // Hz per deg/s
inline core::setting_value<float> s_adaptive_max_cutoff_hz{80.0f};  // Hz, ceiling

// Buffered extension_data: drain rate (Hz) and how long (ms) the last value is replayed.
inline core::setting_value<std::uint32_t> s_extension_data_send_rate_hz{100};
inline core::setting_value<std::uint32_t> s_extension_data_repeat_timeout_ms{200};

}  // namespace korva::devices::settings

namespace korva::devices {

// Battery percentages for the low and critical warnings, and the margin
// above a threshold before its warning clears.
inline core::setting_value<std::uint8_t> BATTERY_LOW_THRESHOLD{25};
inline core::setting_value<std::uint8_t> BATTERY_CRITICAL_THRESHOLD{10};
inline core::setting_value<std::uint8_t> BATTERY_RESET_MARGIN{5};

}  // namespace korva::devices
