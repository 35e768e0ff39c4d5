#pragma once

// The gamepad demo's parameter record.

#include <cstdint>

namespace device_manager::demos::gamepad_map {

enum class AxisSource : std::uint8_t { None, CursorX, CursorY, CursorZ, GripRoll, GripPitch, GripYaw };

struct AxisBinding {
    AxisSource source = AxisSource::None;
    bool invert = false;
};

// The position of the pad's button in the state's list, from 1; 0 is none.
enum class XboxButton : std::uint8_t {
    None, A, B, X, Y, Lb, Rb, Ls, Rs, Start, Back, DpadUp, DpadDown, DpadLeft, DpadRight
};

struct GamepadParams {
    double deadzone = 0;
    double cursor_range = 0;
    double grip_range_deg = 0;
    AxisBinding left_stick_x, left_stick_y, right_stick_x, right_stick_y, left_trigger, right_trigger;
    XboxButton button_a = XboxButton::None, button_b = XboxButton::None, button_c = XboxButton::None;
    bool rumble_enabled = false;
    double rumble_gain = 2.0;
};

}  // namespace device_manager::demos::gamepad_map
