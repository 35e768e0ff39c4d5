#include "hid/gestures/tap_to_click.hpp"
#include "hid/report.hpp"

#include <cmath>
#include <cstdio>

#include <glm/geometric.hpp>

namespace device_manager::hid::gestures {

namespace {
// Whole milliseconds; a negative or unreadable window counts as 0.
Micros window(float ms) {
    if (!(ms > 0)) return Micros{0};
    if (ms > 1e12f) return Micros{static_cast<std::int64_t>(1e15)};
    return Micros{static_cast<std::int64_t>(std::trunc(ms)) * 1000};
}
}  // namespace

void TapToClickState::force_awaiting_lift(io::MouseController& mouse) {
    if (_phase == Phase::Dragging) mouse.tap_drag_release();
    _phase = Phase::AwaitingLift;
}

void TapToClickState::check(const TapInputs& in, Micros now, manager::HIDForceManager& forces,
                            io::MouseController& mouse) {
    const float r = in.vertical_distance;
    const bool floor_state =
        in.state == HIDGesture::Move || in.state == HIDGesture::None || in.state == HIDGesture::JustAboveFloor;
    if (!in.enabled || !floor_state || !(in.distance >= in.scroll_floor) || in.button_a) {
        force_awaiting_lift(mouse);
        return;
    }
    const Micros time_window = window(in.time_window);
    switch (_phase) {
    case Phase::Ready:
        if (_last_click && now - *_last_click < window(in.debounce)) return;
        if (in.distance <= -r) {
            _phase = Phase::Pressed;
            _since = now;
            _start_pointer = in.pointer;
        }
        return;
    case Phase::Pressed:
        if (in.max_movement > 0 && glm::distance(in.pointer, _start_pointer) > in.max_movement) {
            _phase = Phase::AwaitingLift;
        } else if (in.distance > 0) {
            if (now - _since <= time_window) {
                mouse.tap_to_click();
                forces.add_directional_pulse(in.pulse_direction, in.pulse_strength, in.pulse_duration);
                _last_click = now;
                _phase = in.drag_enabled ? Phase::AwaitingSecondTap : Phase::AwaitingLift;
                _since = now;
            } else {
                _phase = Phase::AwaitingLift;
            }
        } else if (!(now - _since < time_window)) {
            _phase = Phase::AwaitingLift;
        }
        return;
    case Phase::AwaitingSecondTap:
        if (now - _since < window(in.double_tap_window)) {
            if (in.distance <= -r) {
                mouse.tap_drag_press();
                forces.add_directional_pulse(in.pulse_direction, in.pulse_strength, in.pulse_duration);
                _phase = Phase::Dragging;
            }
        } else {
            _phase = Phase::AwaitingLift;
        }
        return;
    case Phase::Dragging:
        if (in.distance > 2 * r) {
            mouse.tap_drag_release();
            _phase = Phase::Ready;
        }
        return;
    case Phase::AwaitingLift:
        if (in.distance > 0) {
            report(framework::LogLevel::Info, "[HID] tap: pen lifted, ready for the next tap");
            _phase = Phase::Ready;
        }
        return;
    }
}

}  // namespace device_manager::hid::gestures
