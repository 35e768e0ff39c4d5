#pragma once

// The rate gates of the catalogue's repeated reports. All of them read one
// steady millisecond clock, so a step of the wall clock neither floods
// clients nor silences them; tests replace the clock.
//
//   static gate_table gates{10'000};
//   if (!gates.pass(key, gate_now_ms())) return;  // suppressed: publish and log nothing

#include <cstdint>
#include <string>

#include "core/gate_table.hpp"
#include "core/time_gate.hpp"

namespace korva::service::events {

using gate_clock = std::uint64_t (*)() noexcept;

// Milliseconds of the steady clock, or of the clock a test installed.
std::uint64_t gate_now_ms() noexcept;
// nullptr puts the steady clock back.
void set_gate_clock(gate_clock clock) noexcept;

// One gate of an event: the time gate with its period fixed at construction.
struct event_gate {
    core::time_gate gate;

    explicit event_gate(std::uint64_t period_ms) noexcept : gate{period_ms} {}
    bool pass(std::uint64_t now_ms) noexcept;
};

// Gates by text key, bounded (core/gate_table.hpp).
using gate_table = core::gate_table<std::string>;

}  // namespace korva::service::events
