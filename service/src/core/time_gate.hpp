#pragma once

#include <cstdint>

namespace korva::core {

// Rate limit of a repeated message; its users apply the rule themselves.
struct time_gate {
    std::uint64_t interval_ms = 0;
    std::uint64_t last_ms = 0;  // last opening; 0 = never
    std::uint32_t suppressed = 0;
};

}  // namespace korva::core
