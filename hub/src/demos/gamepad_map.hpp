#pragma once

// The gamepad demo's mapping: the arm's cursor, the grip's orientation and
// its three buttons become the state of a virtual Xbox 360 pad, as the
// page's parameters bind them.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "framework/ordered_json.hpp"

#include "demos/vec3.hpp"
#include "framework/expected.hpp"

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

Expected<GamepadParams> read_gamepad_params(const device_manager::ordered_json& v);
Expected<GamepadParams> read_gamepad_params_text(std::string_view text);
Expected<GamepadParams> json_arg(const device_manager::ordered_json& v, std::type_identity<GamepadParams>);

struct XboxState {
    double lx = 0, ly = 0, rx = 0, ry = 0, lt = 0, rt = 0;
    bool a = false, b = false, x = false, y = false;
    bool lb = false, rb = false, ls = false, rs = false;
    bool start = false, back = false;
    bool dpad_up = false, dpad_down = false, dpad_left = false, dpad_right = false;

    bool operator==(const XboxState&) const = default;
};

// The object of twenty members the "gamepad-state" event carries.
void write_xbox_state(std::string& out, const XboxState& state);
device_manager::ordered_json xbox_state_json(const XboxState& state);

struct GamepadInputs {
    Quat orientation;  // identity when the frame has no grip
    Vec3 cursor;
    bool a = false, b = false, c = false;
};

XboxState map_inputs(const GamepadInputs& in, const GamepadParams& params) noexcept;

}  // namespace device_manager::demos::gamepad_map
