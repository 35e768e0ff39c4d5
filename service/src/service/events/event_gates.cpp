#include "service/events/event_gates.hpp"

#include <atomic>
#include <chrono>

namespace korva::service::events {
namespace {

std::uint64_t steady_ms() noexcept {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::atomic<gate_clock> g_clock{&steady_ms};

}  // namespace

std::uint64_t gate_now_ms() noexcept { return g_clock.load(std::memory_order_relaxed)(); }

void set_gate_clock(gate_clock clock) noexcept {
    g_clock.store(clock ? clock : &steady_ms, std::memory_order_relaxed);
}

bool event_gate::pass(std::uint64_t now_ms) noexcept {
    return gate.pass(now_ms).has_value();
}

}  // namespace korva::service::events
