#pragma once

#include <cstdint>

#include "core/setting_value.hpp"

namespace korva::service {

// Zero-order-hold window: a probe this close (ms) to a control command is suppressed.
inline core::setting_value<std::uint32_t> s_probe_control_threshold_ms{20};

}  // namespace korva::service
