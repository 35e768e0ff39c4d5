#pragma once

// A short bounce of the pen through the floor clicks; a second one soon
// after holds the button down until the pen is lifted clear.

#include <optional>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "hid/gestures/gesture.hpp"

namespace device_manager::hid::gestures {

struct TapInputs {
    glm::vec2 pointer{0.0f};  // logical px
    float distance = 0;       // m to the floor, negative below
    float scroll_floor = 0;   // m
    float pulse_strength = 0;
    float pulse_duration = 0;  // ms
    float time_window = 0;     // ms
    float debounce = 0;        // ms
    float double_tap_window = 0;  // ms
    glm::vec3 pulse_direction{0, 0, 1};
    float vertical_distance = 0;  // m
    float max_movement = 0;       // px; 0 turns the check off
    HIDGesture state = HIDGesture::None;
    bool button_a = false;
    bool enabled = false;
    bool drag_enabled = false;
};

class TapToClickState {
public:
    enum class Phase { Ready, Pressed, AwaitingSecondTap, Dragging, AwaitingLift };

    void check(const TapInputs& in, Micros now, manager::HIDForceManager& forces, io::MouseController& mouse);
    // Out of the floor states: a drag in progress is let go.
    void force_awaiting_lift(io::MouseController& mouse);

    Phase phase() const noexcept { return _phase; }
    bool dragging() const noexcept { return _phase == Phase::Dragging; }

private:
    Phase _phase = Phase::Ready;
    Micros _since{0};  // the press, or the click while awaiting the second tap
    glm::vec2 _start_pointer{0.0f};
    std::optional<Micros> _last_click;
};

}  // namespace device_manager::hid::gestures
