#include "core/time.hpp"

#include <cstdint>

namespace korva::core::time {

thread_local std::chrono::steady_clock::time_point _lastFrameTime =
    std::chrono::steady_clock::now();
thread_local double delta_time = 0.0;

void update() noexcept {
    // Touch the last frame time before reading the clock, so that the first
    // update of a thread gives zero or a tiny positive delta, never below zero.
    auto& last = _lastFrameTime;
    const auto now = std::chrono::steady_clock::now();
    const std::int64_t elapsed_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count();
    delta_time = static_cast<double>(elapsed_ns) / 1000000000.0;
    last = now;
}

}  // namespace korva::core::time
