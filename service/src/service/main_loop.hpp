#pragma once

#include <cstdint>

#include "core/setting_value.hpp"

namespace korva::service {

// How the main loop paces its tick dispatch; written only through the registry.
struct dispatch_settings {
    core::setting_value<std::uint32_t> ceiling_hz{32000};
    core::setting_value<std::uint32_t> lower_bound_hz{60};
    core::setting_value<std::int32_t> in_flight_cap{30};
    core::setting_value<bool> adaptive_enabled{false};
    core::setting_value<std::uint64_t> report_period_ms{10000};
    core::setting_value<std::uint32_t> floor_hz{1000};
    core::setting_value<std::uint32_t> burst_threshold{200};
    core::setting_value<std::uint64_t> burst_reset_ms{500};
    core::setting_value<std::uint64_t> recovery_ms{500};
    core::setting_value<std::uint32_t> recovery_step_hz{1000};
    core::setting_value<std::uint32_t> backoff_pct{90};
};

inline dispatch_settings s_dispatch;

}  // namespace korva::service
