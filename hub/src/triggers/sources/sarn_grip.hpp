#pragma once

// A binding on one grip button: a press while any grip holds it, a release
// when none does.

#include <optional>
#include <string>
#include <vector>

#include "triggers/grip_frame.hpp"

namespace device_manager::triggers::sources {

enum class Edge : std::uint8_t { Press = 0, Release = 1 };

struct EdgeEvent {
    Edge edge = Edge::Press;
    std::optional<std::string> device_id;  // the grip of a press
    bool operator==(const EdgeEvent&) const = default;
};

class ButtonWatch {
public:
    explicit ButtonWatch(std::string button) : _button(std::move(button)) {}
    // At most one edge per batch; a second grip on a held button adds none.
    std::optional<EdgeEvent> observe(const std::vector<GripReading>& batch);
    bool held() const noexcept { return _held; }

private:
    std::string _button;
    bool _held = false;
};

}  // namespace device_manager::triggers::sources
