#include "triggers/sources/sarn_grip.hpp"

namespace device_manager::triggers::sources {

std::optional<EdgeEvent> ButtonWatch::observe(const std::vector<GripReading>& batch) {
    const GripReading* first = nullptr;
    for (const auto& r : batch)
        if (r.buttons.get(_button)) {
            first = &r;
            break;
        }
    if (first && !_held) {
        _held = true;
        return EdgeEvent{Edge::Press, first->device_id};
    }
    if (!first && _held) {
        _held = false;
        return EdgeEvent{Edge::Release, std::nullopt};
    }
    return std::nullopt;
}

}  // namespace device_manager::triggers::sources
