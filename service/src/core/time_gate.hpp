#pragma once

#include <cstdint>
#include <optional>

namespace korva::core {

// Rate limit of a repeated message: opens at most once per interval.
struct time_gate {
    std::uint64_t interval_ms = 0;
    std::uint64_t last_ms = 0;  // clock reading of the last opening
    std::uint32_t suppressed = 0;
    // A flag rather than last_ms == 0: a clock that reads 0 is a valid clock.
    bool opened = false;

    // Opens when it never opened or at least the interval has gone by since it
    // last did, and then gives the number of calls it turned away meanwhile; a
    // closed gate counts the call.
    std::optional<std::uint32_t> pass(std::uint64_t now_ms) noexcept { return pass(now_ms, 1); }
    // `calls` calls at the same instant, as one: an opening passes the first
    // and counts the others, which came right behind it.
    std::optional<std::uint32_t> pass(std::uint64_t now_ms, std::uint32_t calls) noexcept {
        if (calls == 0) return std::nullopt;
        if (opened && now_ms - last_ms < interval_ms) {
            suppressed = suppressed > UINT32_MAX - calls ? UINT32_MAX : suppressed + calls;
            return std::nullopt;
        }
        const auto held = suppressed;
        opened = true;
        last_ms = now_ms;
        suppressed = calls - 1;
        return held;
    }
};

}  // namespace korva::core
