#pragma once

// A multi-tap of one grip button: `count` presses, each within the window
// of the one before, counted across all grips together.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "triggers/grip_frame.hpp"
#include "triggers/trigger_model.hpp"

namespace device_manager::triggers::sources {

using Instant = std::chrono::steady_clock::time_point;

// windowMs as a duration; a window too long for the clock saturates.
std::chrono::nanoseconds window_of(std::uint64_t window_ms) noexcept;
// Whether `later` is at most `window` after `earlier`, without overflow.
bool within(Instant earlier, Instant later, std::chrono::nanoseconds window) noexcept;

class GestureRecognizer {
public:
    explicit GestureRecognizer(const MultiTap& gesture);
    // The grip that completed the taps in this batch, if any.
    std::optional<std::string> observe(const std::vector<GripReading>& batch, Instant now);

private:
    std::string _button;
    std::uint32_t _count;
    std::chrono::nanoseconds _window;
    std::optional<Instant> _last_tap;
    std::uint32_t _taps = 0;
    std::unordered_set<std::string> _down;
};

}  // namespace device_manager::triggers::sources
