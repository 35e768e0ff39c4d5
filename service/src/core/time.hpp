#pragma once

#include <chrono>

// The main loop's frame clock, one per thread: each `update` records how long
// the previous tick lasted. Steady clock, so a step of the wall clock can
// never yield a negative or huge tick that later drives forces.
namespace korva::core::time {

// The previous update of this thread; starts as the moment the thread first
// touches it.
extern thread_local std::chrono::steady_clock::time_point _lastFrameTime;

// Seconds between this thread's last two updates; 0 before its first update.
extern thread_local double delta_time;

void update() noexcept;

}  // namespace korva::core::time
