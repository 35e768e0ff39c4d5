#pragma once

// The HID engine's time: microseconds since the clock began. Tests hold and
// move a clock of their own; the engine never reads the system's directly.

#include <chrono>
#include <memory>

namespace device_manager::hid::manager {

using Micros = std::chrono::microseconds;

class SteadyClock {
public:
    virtual ~SteadyClock() = default;
    virtual Micros now() const = 0;
};

// std::chrono::steady_clock, counted from its creation.
std::shared_ptr<SteadyClock> system_steady_clock();

inline float seconds_between(Micros from, Micros to) noexcept {
    return static_cast<float>(static_cast<double>((to - from).count()) / 1e6);
}

}  // namespace device_manager::hid::manager
