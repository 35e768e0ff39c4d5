#pragma once

#include <cstdint>

#include "core/setting_value.hpp"

namespace korva::protocol {

// Consecutive SLIP buffer overflows before the passive scan gives up on a port.
inline core::setting_value<std::uint32_t> s_max_consecutive_overflows{3};

}  // namespace korva::protocol
