#include "hid/api/settings.hpp"

#include <bit>
#include <cstring>

#include <glib.h>

#include "service/json_record.hpp"
#include "service/json_text.hpp"

namespace device_manager::json {

namespace api = device_manager::hid::api;
using P = Presence;

template <>
struct Words<api::DeviceKind> {
    static constexpr std::array<std::pair<api::DeviceKind, std::string_view>, 3> words{
        {{api::DeviceKind::None, "none"}, {api::DeviceKind::Pellan, "pellan"}, {api::DeviceKind::Torvik, "torvik"}}};
    static std::string_view debug_name(api::DeviceKind k) {
        static constexpr std::string_view names[] = {"None", "Pellan", "Torvik"};
        return names[static_cast<int>(k)];
    }
};

template <>
struct Words<api::SettingCategory> {
    using C = api::SettingCategory;
    static constexpr std::array<std::pair<C, std::string_view>, 11> words{{{C::MouseMovement, "mouseMovement"},
                                                                           {C::MousefloorForces, "mousefloorForces"},
                                                                           {C::MouseFriction, "mouseFriction"},
                                                                           {C::Scrolling, "scrolling"},
                                                                           {C::Other, "other"},
                                                                           {C::Basic, "basic"},
                                                                           {C::Idle, "idle"},
                                                                           {C::MonitorWalls, "monitorWalls"},
                                                                           {C::TapToClick, "tapToClick"},
                                                                           {C::Disabled, "dISABLED"},
                                                                           {C::None, "none"}}};
    static std::string_view debug_name(C c) { return words[static_cast<int>(c)].second; }
};

#define HID_RECORD(R, ...)                                           \
    template <>                                                      \
    struct Record<api::R> {                                          \
        static constexpr const char* name = #R;                      \
        static constexpr bool absent_as_null = true;                 \
        static constexpr bool positional = true;                     \
        static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
    };
#define F(R, key, member, presence) \
    Field<api::R, std::remove_cvref_t<decltype(api::R::member)>> { key, &api::R::member, presence }

HID_RECORD(MouseSettings, F(MouseSettings, "velocityFactor", velocity_factor, P::Defaulted),
           F(MouseSettings, "scalingFactor", scaling_factor, P::Defaulted),
           F(MouseSettings, "deadZone", dead_zone, P::Defaulted),
           F(MouseSettings, "alongPlaneRatio", along_plane_ratio, P::Defaulted),
           F(MouseSettings, "scrollDeadZone", scroll_dead_zone, P::Defaulted),
           F(MouseSettings, "scrollSensitivity", scroll_sensitivity, P::Defaulted),
           F(MouseSettings, "absoluteMovement", absolute_movement, P::Defaulted),
           F(MouseSettings, "invertScrollY", invert_scroll_y, P::Defaulted),
           F(MouseSettings, "tapToClickEnabled", tap_to_click_enabled, P::Defaulted),
           F(MouseSettings, "tapTimeWindowMs", tap_time_window_ms, P::Defaulted),
           F(MouseSettings, "tapDebounceMs", tap_debounce_ms, P::Defaulted),
           F(MouseSettings, "tapToDragEnabled", tap_to_drag_enabled, P::Defaulted),
           F(MouseSettings, "doubleTapWindowMs", double_tap_window_ms, P::Defaulted),
           F(MouseSettings, "tapToClickVerticalDistance", tap_to_click_vertical_distance, P::Defaulted),
           F(MouseSettings, "tapToClickMaximumMouseMovementPixels", tap_to_click_maximum_mouse_movement_pixels,
             P::Defaulted))

HID_RECORD(ForceSettings, F(ForceSettings, "monitorForcesEnabled", monitor_forces_enabled, P::Defaulted),
           F(ForceSettings, "monitorTransitionTickAmplitude", monitor_transition_tick_amplitude, P::Defaulted),
           F(ForceSettings, "monitorTransitionTickDuration", monitor_transition_tick_duration, P::Defaulted),
           F(ForceSettings, "monitorWallStrength", monitor_wall_strength, P::Defaulted),
           F(ForceSettings, "monitorWallDamping", monitor_wall_damping, P::Defaulted),
           F(ForceSettings, "monitorWallVelocityShutoff", monitor_wall_velocity_shutoff, P::Defaulted),
           F(ForceSettings, "mouseDragKinecticFriction", mouse_drag_kinectic_friction, P::Defaulted),
           F(ForceSettings, "mouseDragStaticToKinecticFrictionRatio", mouse_drag_static_to_kinectic_friction_ratio,
             P::Defaulted),
           F(ForceSettings, "mouseDragStaticToKineticVelocity", mouse_drag_static_to_kinetic_velocity, P::Defaulted),
           F(ForceSettings, "frictionPressureMultiplier", friction_pressure_multiplier, P::Defaulted),
           F(ForceSettings, "frictionPressureMaxDepth", friction_pressure_max_depth, P::Defaulted),
           F(ForceSettings, "mousefloorStiffness", mousefloor_stiffness, P::Defaulted),
           F(ForceSettings, "mousefloorDamping", mousefloor_damping, P::Defaulted),
           F(ForceSettings, "floorTopStrengthRatio", floor_top_strength_ratio, P::Defaulted),
           F(ForceSettings, "scrollForce", scroll_force, P::Defaulted),
           F(ForceSettings, "scrollPulseStrength", scroll_pulse_strength, P::Defaulted),
           F(ForceSettings, "scrollPulseDuration", scroll_pulse_duration, P::Defaulted),
           F(ForceSettings, "scrollPulseSpacing", scroll_pulse_spacing, P::Defaulted),
           F(ForceSettings, "idleStrength", idle_strength, P::Defaulted),
           F(ForceSettings, "idleDamping", idle_damping, P::Defaulted),
           F(ForceSettings, "tapPulseStrength", tap_pulse_strength, P::Defaulted),
           F(ForceSettings, "tapPulseDuration", tap_pulse_duration, P::Defaulted))

HID_RECORD(GestureTransitionSettings,
           F(GestureTransitionSettings, "idleEnabled", idle_enabled, P::Defaulted),
           F(GestureTransitionSettings, "farBelowFloorDistance", far_below_floor_distance, P::Defaulted),
           F(GestureTransitionSettings, "scrollFloorExitHeight", scroll_floor_exit_height, P::Defaulted),
           F(GestureTransitionSettings, "timeToIdle", time_to_idle, P::Defaulted),
           F(GestureTransitionSettings, "idleBreakDistance", idle_break_distance, P::Defaulted),
           F(GestureTransitionSettings, "idleAnimationBreakDistance", idle_animation_break_distance, P::Defaulted),
           F(GestureTransitionSettings, "scrollFloorPosition", scroll_floor_position, P::Defaulted),
           F(GestureTransitionSettings, "mousefloorCeilingHeight", mousefloor_ceiling_height, P::Defaulted),
           F(GestureTransitionSettings, "idleTimerStopVelocity", idle_timer_stop_velocity, P::Defaulted),
           F(GestureTransitionSettings, "idleTimerStartVelocity", idle_timer_start_velocity, P::Defaulted),
           F(GestureTransitionSettings, "idleAnimationTime", idle_animation_time, P::Defaulted))

HID_RECORD(Range, F(Range, "min", min, P::Required), F(Range, "max", max, P::Required))

// The vector's components are members of its base.
template <>
struct Record<api::IdlePosition> {
    static constexpr const char* name = "Vec3TSObj";
    static constexpr bool absent_as_null = true;
    static constexpr bool positional = true;
    static constexpr auto fields = std::make_tuple(Field<api::IdlePosition, float>{"x", &api::IdlePosition::x, P::Required},
                                                   Field<api::IdlePosition, float>{"y", &api::IdlePosition::y, P::Required},
                                                   Field<api::IdlePosition, float>{"z", &api::IdlePosition::z, P::Required});
};

HID_RECORD(HIDSettings, F(HIDSettings, "mousefloorPosition", mousefloor_position, P::Defaulted),
           F(HIDSettings, "deviceOrientation", device_orientation, P::Defaulted),
           F(HIDSettings, "workspaceOrientation", workspace_orientation, P::Defaulted),
           F(HIDSettings, "mouseControllerSettings", mouse_controller_settings, P::Defaulted),
           F(HIDSettings, "forceSettings", force_settings, P::Defaulted),
           F(HIDSettings, "gestureTransitionSettings", gesture_transition_settings, P::Defaulted),
           F(HIDSettings, "idlePosition", idle_position, P::Defaulted),
           F(HIDSettings, "deviceKind", device_kind, P::Defaulted),
           F(HIDSettings, "mousefloorPositionRange", mousefloor_position_range, P::Defaulted))

template <>
struct Record<api::SettingMeta> {
    static constexpr const char* name = "SettingMeta";
    static constexpr bool absent_as_null = true;
    static constexpr auto fields = std::make_tuple(
        Field<api::SettingMeta, std::optional<float>>{"min", &api::SettingMeta::min, P::Optional},
        Field<api::SettingMeta, std::optional<float>>{"max", &api::SettingMeta::max, P::Optional},
        Field<api::SettingMeta, std::optional<float>>{"interval", &api::SettingMeta::interval, P::Optional},
        Field<api::SettingMeta, std::string>{"units", &api::SettingMeta::units, P::Required},
        Field<api::SettingMeta, api::SettingCategory>{"category", &api::SettingMeta::category, P::Required},
        Field<api::SettingMeta, std::string>{"description", &api::SettingMeta::description, P::Required});
};

#undef F
#undef HID_RECORD

template <class R>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<R>::fields)>>;

template <class Src>
std::size_t element_count(const Src& s) {
    std::size_t n = 0;
    s.elements([&](const Src&) { return ++n, true; });
    return n;
}

// Records whose missing keys keep what the value read over holds (the
// defaults): an object, or an array of the leading fields.
template <class R>
struct DefaultedRead {
    template <class Src>
    static bool read(const Src& s, R& out, Ctx& ctx) {
        if (s.kind() == Kind::Object) return read_object(s, out, ctx);
        if (s.kind() != Kind::Array) return ctx.wrong(s, std::string("struct ") + Record<R>::name);
        if (const auto n = element_count(s); n > field_count<R>)
            return ctx.fail("invalid length " + std::to_string(n) + ", expected struct " + Record<R>::name +
                            " with at most " + std::to_string(field_count<R>) + " elements");
        return read_positional(s, out, ctx);
    }
};

// Records whose every key is required: an object, or an array of exactly all fields.
template <class R>
struct CompleteRead {
    template <class Src>
    static bool read(const Src& s, R& out, Ctx& ctx) {
        const std::string expected = std::string("struct ") + Record<R>::name;
        if (s.kind() == Kind::Object) return read_object(s, out, ctx);
        if (s.kind() != Kind::Array) return ctx.wrong(s, expected);
        if (const auto n = element_count(s); n != field_count<R>)
            return ctx.fail("invalid length " + std::to_string(n) + ", expected " + expected + " with " +
                            std::to_string(field_count<R>) + " elements");
        return read_positional(s, out, ctx);
    }
};

template <>
struct CustomRead<api::HIDSettings> : DefaultedRead<api::HIDSettings> {};
template <>
struct CustomRead<api::MouseSettings> : DefaultedRead<api::MouseSettings> {};
template <>
struct CustomRead<api::ForceSettings> : DefaultedRead<api::ForceSettings> {};
template <>
struct CustomRead<api::GestureTransitionSettings> : DefaultedRead<api::GestureTransitionSettings> {};
template <>
struct CustomRead<api::Range> : CompleteRead<api::Range> {};
template <>
struct CustomRead<api::IdlePosition> : CompleteRead<api::IdlePosition> {};

// A name, or an object whose one key is the name and whose value is null.
template <>
struct CustomRead<api::DeviceKind> {
    static bool word(std::string_view w, api::DeviceKind& out, Ctx& ctx) {
        for (const auto& [k, name] : Words<api::DeviceKind>::words)
            if (name == w) {
                out = k;
                return true;
            }
        return ctx.fail("unknown variant `" + std::string(w) + "`, expected one of `none`, `pellan`, `torvik`");
    }
    template <class Src>
    static bool read(const Src& s, api::DeviceKind& out, Ctx& ctx) {
        if (s.kind() == Kind::String) return word(s.str(), out, ctx);
        if (s.kind() != Kind::Object) return ctx.wrong(s, "variant identifier");
        std::size_t n = 0;
        s.members([&](std::string_view, const Src&) { return ++n, true; });
        if (n != 1)
            return ctx.fail("invalid length " + std::to_string(n) + ", expected one key (variant identifier)");
        return s.members([&](std::string_view key, const Src& v) {
            if (!word(key, out, ctx)) return false;
            if (v.kind() != Kind::Null) return ctx.wrong(v, "null (unit variant)");
            return true;
        });
    }
};

}  // namespace device_manager::json

namespace device_manager::hid::api {

namespace {

template <class T>
bool bits_equal(const T& a, const T& b) noexcept {
    if constexpr (std::is_same_v<T, float>) {
        return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
    } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
        return a == b;
    } else {
        bool same = true;
        json::for_each_field<T>([&](const auto& f) { same = same && bits_equal(a.*(f.member), b.*(f.member)); });
        return same;
    }
}

template <class Src>
Expected<HIDSettings> read_from(const Src& s) {
    HIDSettings out = DEFAULT_HID_SETTINGS;
    json::Ctx ctx;
    ctx.finite_floats = true;
    if (!json::read(s, out, ctx)) return Expected<HIDSettings>::failure(std::move(ctx.error));
    return out;
}

// From the type's defaults, not from DEFAULT_HID_SETTINGS: the order in which
// the two are initialised is not fixed.
HIDSettings torvik_defaults() {
    HIDSettings s{};
    s.mousefloor_position = 0;
    s.idle_position = IdlePosition{0.033951875f, -0.034688544f, 0.19685361f};
    s.device_kind = DeviceKind::Torvik;
    s.mousefloor_position_range = Range{-0.04f, 0.2f};
    return s;
}

}  // namespace

const HIDSettings TORVIK_DEFAULT_HID_SETTINGS = torvik_defaults();

bool same_bits(const HIDSettings& a, const HIDSettings& b) noexcept { return bits_equal(a, b); }

const HIDSettings& default_hid_settings(DeviceKind kind) noexcept {
    return kind == DeviceKind::Torvik ? TORVIK_DEFAULT_HID_SETTINGS : DEFAULT_HID_SETTINGS;
}

DeviceKind arm_family(std::string_view device_type) noexcept {
    return device_type == "torvik3" || device_type == "torvik3x" ? DeviceKind::Torvik : DeviceKind::Pellan;
}

std::string_view kind_word(DeviceKind kind) noexcept {
    return json::Words<DeviceKind>::words[static_cast<std::size_t>(kind)].second;
}

Expected<HIDSettings> read_hid_settings(const device_manager::ordered_json& value) { return read_from(json::ValSrc{&value}); }

Expected<HIDSettings> read_hid_settings_text(std::string_view text) {
    json::TokenDoc doc;
    if (!doc.parse(text)) return Expected<HIDSettings>::failure(doc.error());
    return read_from(json::TokSrc{&doc, 0});
}

Expected<DeviceKind> read_device_kind(const device_manager::ordered_json& value) {
    DeviceKind out = DeviceKind::None;
    json::Ctx ctx;
    if (!json::read(json::ValSrc{&value}, out, ctx)) return Expected<DeviceKind>::failure(std::move(ctx.error));
    return out;
}

std::string to_text(const HIDSettings& settings) {
    std::string out;
    json::write(out, settings);
    return out;
}

device_manager::ordered_json to_tree(const HIDSettings& settings) { return json::value_of(settings); }

std::string debug_text(const HIDSettings& settings) {
    std::string out;
    json::debug(out, settings);
    return out;
}

// ---- the catalogue ---------------------------------------------------------

namespace {

struct Row {
    std::string_view record;  // the nested record's key, empty at the top
    std::string_view name;    // snake_case
    std::optional<float> min, max, interval;
    std::string_view units;
    SettingCategory category;
    std::string_view description;
};

constexpr std::nullopt_t none = std::nullopt;
using C = SettingCategory;

// clang-format off
const Row catalogue[] = {
        {"", "mousefloor_position", -0.02f, 0.1f, 0.005f, "m", C::Basic, "Height of the virtual mouse plane. Lower values move it closer to the desk surface."},
        {"", "device_orientation", -90.0f, 90.0f, 1.0f, "°", C::Basic, "Orientation of the pellan or torvik on your desk."},
        {"", "workspace_orientation", 0.0f, 90.0f, 1.0f, "°", C::Basic, "Orientation of the mousefloor. At 90 degrees it is a vertial wall."},
        {"idlePosition", "x", -0.5f, 0.5f, 0.001f, "m", C::Idle, "X component of the idle rest position."},
        {"idlePosition", "y", -0.5f, 0.5f, 0.001f, "m", C::Idle, "Y component of the idle rest position."},
        {"idlePosition", "z", -0.5f, 0.5f, 0.001f, "m", C::Idle, "Z component of the idle rest position."},
        {"", "device_kind", none, none, none, "", C::None, ""},
        {"mouseControllerSettings", "velocity_factor", 0.0f, 200.0f, 1.0f, "", C::MouseMovement, "Use velocity to non-linearly scale cursor movment. When this value is zero movement is purely based on cursor position."},
        {"mouseControllerSettings", "scaling_factor", 1000.0f, 50000.0f, 100.0f, "px/m", C::MouseMovement, "Controls how fast the cursor moves relative to device motion."},
        {"mouseControllerSettings", "dead_zone", 0.0f, 0.002f, 0.0001f, "ms", C::MouseMovement, "Minimum velocity to register cursor movement. Filters out jitter at rest."},
        {"mouseControllerSettings", "along_plane_ratio", 0.0f, 10.0f, 0.1f, "", C::MouseMovement, "Ratio of velocity along the mouse plane to velocity perpendicular required to move the cursor. Prevents accidental movement when pressing buttons."},
        {"mouseControllerSettings", "scroll_dead_zone", 0.0f, 0.01f, 0.0001f, "m", C::Scrolling, "Minimum displacement before scroll events fire."},
        {"mouseControllerSettings", "scroll_sensitivity", 0.0f, 20.0f, 0.5f, "ticks/m^2", C::Scrolling, "Scrolling speed."},
        {"mouseControllerSettings", "absolute_movement", none, none, none, "", C::Disabled, "BETA: 1:1 correspondance between device position and cursor position."},
        {"mouseControllerSettings", "invert_scroll_y", none, none, none, "", C::Scrolling, "Reverse vertical scroll direction (natural scrolling)."},
        {"mouseControllerSettings", "tap_to_click_enabled", none, none, none, "", C::TapToClick, "Left-click when the pen bounces off the click plane below the mousefloor."},
        {"mouseControllerSettings", "tap_time_window_ms", 50.0f, 1000.0f, 10.0f, "ms", C::TapToClick, "Maximum duration of a down-up bounce to count as a click."},
        {"mouseControllerSettings", "tap_debounce_ms", 0.0f, 1000.0f, 50.0f, "ms", C::TapToClick, "Cooldown after a tap before another can register."},
        {"mouseControllerSettings", "tap_to_click_vertical_distance", 0.0f, 0.001f, 0.00001f, "m", C::TapToClick, "Vertical travel distance below the floor that qualifies as a tap."},
        {"mouseControllerSettings", "tap_to_click_maximum_mouse_movement_pixels", 0.0f, 100.0f, 1.0f, "px", C::TapToClick, "Maximum horizontal cursor movement during a tap. Rejects taps with too much lateral motion."},
        {"mouseControllerSettings", "tap_to_drag_enabled", none, none, none, "", C::TapToClick, "Double-tap and hold to start a drag operation."},
        {"mouseControllerSettings", "double_tap_window_ms", 100.0f, 800.0f, 10.0f, "ms", C::TapToClick, "Maximum time between two taps to count as a double-tap."},
        {"forceSettings", "monitor_forces_enabled", none, none, none, "", C::MonitorWalls, "Enable haptic walls at monitor edges."},
        {"forceSettings", "monitor_transition_tick_amplitude", 0.0f, 10.0f, 0.5f, "N", C::MonitorWalls, "Strength of the haptic tick when crossing between monitors."},
        {"forceSettings", "monitor_transition_tick_duration", 0.0f, 20.0f, 1.0f, "ms", C::MonitorWalls, "Duration of the monitor-crossing haptic tick."},
        {"forceSettings", "monitor_wall_strength", 0.0f, 0.1f, 0.001f, "N/m", C::MonitorWalls, "Spring stiffness of haptic walls at monitor edges."},
        {"forceSettings", "monitor_wall_damping", 0.0f, 0.5f, 0.001f, "Ns/m", C::MonitorWalls, "Damping of haptic walls at monitor edges. Reduces oscillation."},
        {"forceSettings", "monitor_wall_velocity_shutoff", 0.0f, 2.0f, 0.01f, "m/s", C::MonitorWalls, "Disable monitor walls above this velocity to prevent instability."},
        {"forceSettings", "mouse_drag_kinectic_friction", 0.0f, 0.2f, 0.01f, "N", C::MouseFriction, "Kinetic drag force while moving the cursor (pen-on-paper feel). Set to 0 to disable."},
        {"forceSettings", "mouse_drag_static_to_kinectic_friction_ratio", 1.0f, 5.0f, 0.1f, "", C::MouseFriction, "Ratio of static to kinetic friction. Higher values add a snap-from-rest feel."},
        {"forceSettings", "mouse_drag_static_to_kinetic_velocity", 0.001f, 0.05f, 0.0001f, "m/s", C::MouseFriction, "Speed at which static friction transitions to kinetic friction."},
        {"forceSettings", "friction_pressure_multiplier", 1.0f, 3.0f, 0.1f, "", C::MouseFriction, "Friction multiplier with depth below mousefloor. Mimics pressure to friction"},
        {"forceSettings", "friction_pressure_max_depth", 0.0f, 0.02f, 0.001f, "m", C::MouseFriction, "Depth of maximum pressure multiplier."},
        {"forceSettings", "mousefloor_stiffness", 0.0f, 3000.0f, 10.0f, "N/m", C::MousefloorForces, "Spring stiffness of the virtual mouse floor plane. WARNING: Setting this to high values can cause vibrations."},
        {"forceSettings", "mousefloor_damping", 0.0f, 10.0f, 0.1f, "Ns/m", C::MousefloorForces, "Damping of the mouse floor spring."},
        {"forceSettings", "floor_top_strength_ratio", 0.0f, 1.0f, 0.001f, "", C::MousefloorForces, "Strength of the inverted wall above the floor that gently pushes the pen back down during mouse movement."},
        {"forceSettings", "scroll_force", 0.0f, 200.0f, 1.0f, "N", C::Scrolling, "Spring force pulling the pen toward the center of a scroll gesture."},
        {"forceSettings", "scroll_pulse_strength", 0.0f, 1.0f, 0.01f, "N", C::Scrolling, "Haptic pulse amplitude fired on each scroll tick. 0 to disable."},
        {"forceSettings", "scroll_pulse_duration", 0.0f, 200.0f, 1.0f, "ms", C::Scrolling, "Duration of each scroll tick haptic pulse."},
        {"forceSettings", "scroll_pulse_spacing", 1.0f, 100.0f, 1.0f, "", C::Scrolling, "Number of scroll ticks between pulses. 1 = every tick."},
        {"forceSettings", "tap_pulse_strength", 0.0f, 5.0f, 0.1f, "N", C::TapToClick, "Haptic pulse strength when a tap-click fires."},
        {"forceSettings", "tap_pulse_duration", 0.0f, 20.0f, 0.5f, "ms", C::TapToClick, "Duration of the tap-click haptic pulse."},
        {"forceSettings", "idle_strength", 0.0f, 200.0f, 1.0f, "N/m", C::Idle, "Spring stiffness pulling the pen toward the idle rest position."},
        {"forceSettings", "idle_damping", 0.0f, 20.0f, 0.1f, "Ns/m", C::Idle, "Damping of the idle spring. Reduces oscillation around the rest position."},
        {"gestureTransitionSettings", "idle_enabled", none, none, none, "", C::Idle, "Enable automatic idle position. Pen returns to rest after inactivity."},
        {"gestureTransitionSettings", "far_below_floor_distance", -0.1f, 0.0f, 0.001f, "m", C::None, "Distance below the floor considered 'far below'. Used for state machine transitions."},
        {"gestureTransitionSettings", "scroll_floor_exit_height", 0.0f, 0.05f, 0.001f, "m", C::Scrolling, "Height above the scroll plane at which scrolling stops."},
        {"gestureTransitionSettings", "time_to_idle", 0.0f, 5.0f, 0.1f, "s", C::Idle, "Seconds the pen must be still before transitioning to idle."},
        {"gestureTransitionSettings", "idle_break_distance", 0.0f, 0.1f, 0.001f, "m", C::Idle, "Distance the pen must move from idle position to break out of idle."},
        {"gestureTransitionSettings", "scroll_floor_position", -0.05f, 0.0f, 0.001f, "m", C::Scrolling, "Distance from the mouse floor to the scroll plane."},
        {"gestureTransitionSettings", "mousefloor_ceiling_height", 0.0f, 0.1f, 0.001f, "m", C::MousefloorForces, "Height above the floor below which the floor top (downward force) is active."},
        {"gestureTransitionSettings", "idle_timer_stop_velocity", 0.0f, 2.0f, 0.01f, "m/s", C::Idle, "Velocity above which the idle timer resets."},
        {"gestureTransitionSettings", "idle_timer_start_velocity", 0.0f, 0.1f, 0.001f, "m/s", C::Idle, "Velocity below which the idle timer starts counting."},
        {"gestureTransitionSettings", "idle_animation_time", 0.0f, 10.0f, 0.1f, "s", C::Idle, "Duration of the animation that moves the pen to idle position."},
        {"gestureTransitionSettings", "idle_animation_break_distance", 0.0f, 0.1f, 0.001f, "m", C::Idle, "Distance from the animation target that cancels the idle animation."},
};
// clang-format on

}  // namespace

SettingsMetadata settings_metadata() {
    SettingsMetadata out;
    out.reserve(std::size(catalogue));
    for (const auto& r : catalogue) {
        // The rest position's components are the vector's own names.
        std::string key = r.record == "idlePosition"
                              ? std::string(r.record) + "." + std::string(r.name)
                              : (r.record.empty() ? "" : std::string(r.record) + ".") + snake_to_camel(r.name);
        out.emplace(std::move(key), SettingMeta{r.min, r.max, r.interval, std::string(r.units), r.category,
                                                std::string(r.description)});
    }
    return out;
}

std::string to_text(const SettingsMetadata& metadata) {
    std::string out = "{";
    for (const auto& [key, meta] : metadata) {
        if (out.size() > 1) out.push_back(',');
        json::write_string(out, key);
        out.push_back(':');
        json::write(out, meta);
    }
    out.push_back('}');
    return out;
}

std::string snake_to_camel(std::string_view name) {
    std::string out;
    std::size_t start = 0;
    bool first = true;
    while (start <= name.size()) {
        auto end = name.find('_', start);
        if (end == std::string_view::npos) end = name.size();
        const auto piece = name.substr(start, end - start);
        if (first) {
            out.append(piece);
            first = false;
        } else if (!piece.empty()) {
            // One character, whatever its length in bytes; text that is not
            // UTF-8 is kept as it is.
            if (!g_utf8_validate(piece.data(), static_cast<gssize>(piece.size()), nullptr)) {
                out.append(piece);
            } else {
                const auto len = static_cast<std::size_t>(g_utf8_next_char(piece.data()) - piece.data());
                gchar* upper = g_utf8_strup(piece.data(), static_cast<gssize>(len));
                out.append(upper);
                g_free(upper);
                out.append(piece.substr(len));
            }
        }
        start = end + 1;
    }
    return out;
}

}  // namespace device_manager::hid::api
