#include "demos/gamepad_map.hpp"

#include <algorithm>
#include <cmath>

#include "service/json_record.hpp"

namespace device_manager::json {

namespace gm = demos::gamepad_map;

template <>
struct Words<gm::AxisSource> {
    static constexpr std::array<std::pair<gm::AxisSource, std::string_view>, 7> words{{
        {gm::AxisSource::None, "none"},
        {gm::AxisSource::CursorX, "cursorX"},
        {gm::AxisSource::CursorY, "cursorY"},
        {gm::AxisSource::CursorZ, "cursorZ"},
        {gm::AxisSource::GripRoll, "gripRoll"},
        {gm::AxisSource::GripPitch, "gripPitch"},
        {gm::AxisSource::GripYaw, "gripYaw"},
    }};
};

template <>
struct Words<gm::XboxButton> {
    static constexpr std::array<std::pair<gm::XboxButton, std::string_view>, 15> words{{
        {gm::XboxButton::None, "none"},
        {gm::XboxButton::A, "a"},
        {gm::XboxButton::B, "b"},
        {gm::XboxButton::X, "x"},
        {gm::XboxButton::Y, "y"},
        {gm::XboxButton::Lb, "lb"},
        {gm::XboxButton::Rb, "rb"},
        {gm::XboxButton::Ls, "ls"},
        {gm::XboxButton::Rs, "rs"},
        {gm::XboxButton::Start, "start"},
        {gm::XboxButton::Back, "back"},
        {gm::XboxButton::DpadUp, "dpadUp"},
        {gm::XboxButton::DpadDown, "dpadDown"},
        {gm::XboxButton::DpadLeft, "dpadLeft"},
        {gm::XboxButton::DpadRight, "dpadRight"},
    }};
};

template <>
struct Record<gm::AxisBinding> {
    using R = gm::AxisBinding;
    static constexpr const char* name = "AxisBinding";
    static constexpr const char* expecting = "struct AxisBinding";
    static constexpr bool absent_as_null = true;
    static constexpr auto fields = std::make_tuple(Field<R, gm::AxisSource>{"source", &R::source, Presence::Required},
                                                   Field<R, bool>{"invert", &R::invert, Presence::Defaulted});
};

template <>
struct Record<gm::GamepadParams> {
    using R = gm::GamepadParams;
    static constexpr const char* name = "GamepadParams";
    static constexpr const char* expecting = "struct GamepadParams";
    static constexpr bool absent_as_null = true;
    static constexpr auto fields = std::make_tuple(
        Field<R, double>{"deadzone", &R::deadzone, Presence::Required},
        Field<R, double>{"cursorRange", &R::cursor_range, Presence::Required},
        Field<R, double>{"gripRangeDeg", &R::grip_range_deg, Presence::Required},
        Field<R, gm::AxisBinding>{"leftStickX", &R::left_stick_x, Presence::Required},
        Field<R, gm::AxisBinding>{"leftStickY", &R::left_stick_y, Presence::Required},
        Field<R, gm::AxisBinding>{"rightStickX", &R::right_stick_x, Presence::Required},
        Field<R, gm::AxisBinding>{"rightStickY", &R::right_stick_y, Presence::Required},
        Field<R, gm::AxisBinding>{"leftTrigger", &R::left_trigger, Presence::Required},
        Field<R, gm::AxisBinding>{"rightTrigger", &R::right_trigger, Presence::Required},
        Field<R, gm::XboxButton>{"buttonA", &R::button_a, Presence::Required},
        Field<R, gm::XboxButton>{"buttonB", &R::button_b, Presence::Required},
        Field<R, gm::XboxButton>{"buttonC", &R::button_c, Presence::Required},
        Field<R, bool>{"rumbleEnabled", &R::rumble_enabled, Presence::Defaulted},
        Field<R, double>{"rumbleGain", &R::rumble_gain, Presence::Defaulted});
};

template <>
struct Record<gm::XboxState> {
    using R = gm::XboxState;
    static constexpr const char* name = "XboxState";
    static constexpr bool absent_as_null = true;
    static constexpr auto fields = std::make_tuple(
        Field<R, double>{"lx", &R::lx, Presence::Required}, Field<R, double>{"ly", &R::ly, Presence::Required},
        Field<R, double>{"rx", &R::rx, Presence::Required}, Field<R, double>{"ry", &R::ry, Presence::Required},
        Field<R, double>{"lt", &R::lt, Presence::Required}, Field<R, double>{"rt", &R::rt, Presence::Required},
        Field<R, bool>{"a", &R::a, Presence::Required}, Field<R, bool>{"b", &R::b, Presence::Required},
        Field<R, bool>{"x", &R::x, Presence::Required}, Field<R, bool>{"y", &R::y, Presence::Required},
        Field<R, bool>{"lb", &R::lb, Presence::Required}, Field<R, bool>{"rb", &R::rb, Presence::Required},
        Field<R, bool>{"ls", &R::ls, Presence::Required}, Field<R, bool>{"rs", &R::rs, Presence::Required},
        Field<R, bool>{"start", &R::start, Presence::Required}, Field<R, bool>{"back", &R::back, Presence::Required},
        Field<R, bool>{"dpad_up", &R::dpad_up, Presence::Required},
        Field<R, bool>{"dpad_down", &R::dpad_down, Presence::Required},
        Field<R, bool>{"dpad_left", &R::dpad_left, Presence::Required},
        Field<R, bool>{"dpad_right", &R::dpad_right, Presence::Required});
};

}  // namespace device_manager::json

namespace device_manager::demos::gamepad_map {

Expected<GamepadParams> read_gamepad_params(const device_manager::ordered_json& v) { return json::read_value_as<GamepadParams>(v); }
Expected<GamepadParams> read_gamepad_params_text(std::string_view text) {
    return json::read_text_as<GamepadParams>(text);
}
Expected<GamepadParams> json_arg(const device_manager::ordered_json& v, std::type_identity<GamepadParams>) {
    return read_gamepad_params(v);
}

void write_xbox_state(std::string& out, const XboxState& state) { json::write(out, state); }
device_manager::ordered_json xbox_state_json(const XboxState& state) { return json::value_of(state); }

namespace {

constexpr double EPSILON = 2.220446049250313e-16;

struct Angles {
    double roll = 0, pitch = 0, yaw = 0;
};

// Intrinsic X, then Y, then Z, from the quaternion as given.
Angles grip_angles(Quat q) noexcept {
    const double x = q.x, y = q.y, z = q.z, w = q.w;
    const double m00 = 1 - 2 * (y * y + z * z), m01 = 2 * (x * y - z * w), m02 = 2 * (x * z + y * w);
    const double m11 = 1 - 2 * (x * x + z * z), m12 = 2 * (y * z - x * w);
    const double m21 = 2 * (y * z + x * w), m22 = 1 - 2 * (x * x + y * y);
    const double c = std::sqrt(m00 * m00 + m01 * m01);
    if (c > 16 * EPSILON) return {std::atan2(-m12, m22), std::atan2(m02, c), std::atan2(-m01, m00)};
    return {std::atan2(m21, m11), std::atan2(m02, c), 0};
}

double raw_value(const AxisBinding& b, const GamepadInputs& in, const Angles& a, double cr, double gr) noexcept {
    const auto per = [](double v, double range) { return std::abs(range) <= EPSILON ? 0.0 : v / range; };
    double v = 0;
    switch (b.source) {
    case AxisSource::None: break;
    case AxisSource::CursorX: v = per(in.cursor.x, cr); break;
    case AxisSource::CursorY: v = per(in.cursor.y, cr); break;
    case AxisSource::CursorZ: v = per(in.cursor.z, cr); break;
    case AxisSource::GripRoll: v = per(a.roll, gr); break;
    case AxisSource::GripPitch: v = per(a.pitch, gr); break;
    case AxisSource::GripYaw: v = per(a.yaw, gr); break;
    }
    return b.invert ? -v : v;
}

double stick(double raw, double dz) noexcept {
    const double v = std::clamp(raw, -1.0, 1.0);
    if (!(std::abs(v) > dz)) return 0;
    return std::copysign((std::abs(v) - dz) / (1 - dz), v);
}

double trigger(double raw, double dz) noexcept {
    const double v = std::clamp(raw, 0.0, 1.0);
    if (!(v > dz)) return 0;
    return (v - dz) / (1 - dz);
}

void press(XboxState& s, XboxButton b) noexcept {
    switch (b) {
    case XboxButton::None: break;
    case XboxButton::A: s.a = true; break;
    case XboxButton::B: s.b = true; break;
    case XboxButton::X: s.x = true; break;
    case XboxButton::Y: s.y = true; break;
    case XboxButton::Lb: s.lb = true; break;
    case XboxButton::Rb: s.rb = true; break;
    case XboxButton::Ls: s.ls = true; break;
    case XboxButton::Rs: s.rs = true; break;
    case XboxButton::Start: s.start = true; break;
    case XboxButton::Back: s.back = true; break;
    case XboxButton::DpadUp: s.dpad_up = true; break;
    case XboxButton::DpadDown: s.dpad_down = true; break;
    case XboxButton::DpadLeft: s.dpad_left = true; break;
    case XboxButton::DpadRight: s.dpad_right = true; break;
    }
}

}  // namespace

XboxState map_inputs(const GamepadInputs& in, const GamepadParams& p) noexcept {
    const Angles angles = grip_angles(in.orientation);
    // A NaN dead zone acts as none.
    const double dz = std::clamp(std::isnan(p.deadzone) ? 0.0 : p.deadzone, 0.0, 0.99);
    const double cr = p.cursor_range;
    const double gr = p.grip_range_deg * 0.017453292519943295;
    const auto raw = [&](const AxisBinding& b) { return raw_value(b, in, angles, cr, gr); };
    XboxState s;
    s.lx = stick(raw(p.left_stick_x), dz);
    s.ly = stick(raw(p.left_stick_y), dz);
    s.rx = stick(raw(p.right_stick_x), dz);
    s.ry = stick(raw(p.right_stick_y), dz);
    s.lt = trigger(raw(p.left_trigger), dz);
    s.rt = trigger(raw(p.right_trigger), dz);
    if (in.a) press(s, p.button_a);
    if (in.b) press(s, p.button_b);
    if (in.c) press(s, p.button_c);
    return s;
}

}  // namespace device_manager::demos::gamepad_map
