#pragma once

#include <cstdint>

namespace korva::core {

// Rate limit of a repeated message; its users apply the rule themselves, or
// take open_gate's.
struct time_gate {
    std::uint64_t interval_ms = 0;
    std::uint64_t last_ms = 0;  // last opening; 0 = never
    std::uint32_t suppressed = 0;
};

// Opens when the gate never opened or `interval_ms` has passed since (a clock
// behind the last opening counts as passed), recording `now_ms`; a closed
// gate counts the occurrence.
inline bool open_gate(time_gate& gate, std::uint64_t now_ms) noexcept {
    if (gate.last_ms != 0 && now_ms - gate.last_ms < gate.interval_ms) {
        ++gate.suppressed;
        return false;
    }
    gate.last_ms = now_ms;
    gate.suppressed = 0;
    return true;
}

}  // namespace korva::core
