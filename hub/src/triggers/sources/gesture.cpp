#include "triggers/sources/gesture.hpp"

#include <limits>

namespace device_manager::triggers::sources {

std::chrono::nanoseconds window_of(std::uint64_t window_ms) noexcept {
    constexpr auto max_ms = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000);
    if (window_ms >= max_ms) return std::chrono::nanoseconds::max();
    return std::chrono::milliseconds(static_cast<std::int64_t>(window_ms));
}

bool within(Instant earlier, Instant later, std::chrono::nanoseconds window) noexcept {
    if (later < earlier) return true;
    // The difference of two instants on one clock fits; the sum might not.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(later - earlier) <= window;
}

GestureRecognizer::GestureRecognizer(const MultiTap& g)
    : _button(g.button), _count(g.count), _window(window_of(g.window_ms)) {}

std::optional<std::string> GestureRecognizer::observe(const std::vector<GripReading>& batch, Instant now) {
    std::unordered_set<std::string> held;
    for (const auto& r : batch)
        if (r.buttons.get(_button)) held.insert(r.device_id);
    std::optional<std::string> fired;
    for (const auto& id : held) {
        if (_down.contains(id)) continue;
        _taps = _last_tap && within(*_last_tap, now, _window) ? _taps + 1 : 1;
        _last_tap = now;
        if (_taps > _count - 1) {  // unsigned: a count of 0 never fires
            _taps = 0;
            _last_tap.reset();
            fired = id;
        }
    }
    _down = std::move(held);
    return fired;
}

}  // namespace device_manager::triggers::sources
