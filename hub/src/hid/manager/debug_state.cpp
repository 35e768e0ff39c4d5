#include "hid/manager/debug_state.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace device_manager::hid::manager {

namespace {
struct Cell {
    std::shared_mutex mutex;
    bool full = false;
    HidDebugSnapshot snapshot;
    Micros at{0};
    std::shared_ptr<const SteadyClock> clock;
};
Cell& cell() {
    static Cell c;
    return c;
}
}  // namespace

void publish_hid_debug_state(HidDebugSnapshot& snapshot, std::shared_ptr<const SteadyClock> clock) {
    const Micros at = clock->now();
    auto& c = cell();
    std::unique_lock lock(c.mutex);
    std::swap(c.snapshot, snapshot);
    c.at = at;
    c.clock.swap(clock);
    c.full = true;
}

std::optional<HidDebugSnapshot> get_hid_debug_state() {
    auto& c = cell();
    std::shared_lock lock(c.mutex);
    if (!c.full) return std::nullopt;
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(c.clock->now() - c.at);
    if (age.count() > 250) return std::nullopt;
    return c.snapshot;
}

void clear_hid_debug_state() {
    auto& c = cell();
    std::unique_lock lock(c.mutex);
    c.full = false;
    c.snapshot = HidDebugSnapshot{};
    c.clock.reset();
}

}  // namespace device_manager::hid::manager
