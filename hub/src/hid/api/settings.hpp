#pragma once

// The pointing-device settings of one device family: the records the HID
// engine reads, their two built-in default sets, their JSON forms (a value
// tree for the store, compact text for the pages) and the catalogue the
// settings page shows. Reading is lenient (unknown keys skipped, missing ones
// from DEFAULT_HID_SETTINGS), writing complete (every key, declared order).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <glm/vec3.hpp>
#include "framework/ordered_json.hpp"

#include "framework/expected.hpp"

namespace device_manager::hid::api {

enum class DeviceKind : std::uint8_t { None, Pellan, Torvik };

// The idle rest position: a GLM vector whose JSON form is {"x","y","z"}.
struct IdlePosition : glm::vec3 {
    constexpr IdlePosition() : glm::vec3(0.0f) {}
    constexpr IdlePosition(float x_, float y_, float z_) : glm::vec3(x_, y_, z_) {}
    constexpr IdlePosition(const glm::vec3& v) : glm::vec3(v) {}  // NOLINT: converts like the vector it is
};

struct Range {
    float min = 0;  // m
    float max = 0;  // m
};

struct MouseSettings {
    float velocity_factor = 70;
    float scaling_factor = 10000;  // px/m
    float dead_zone = 0.0001f;     // m/s
    float along_plane_ratio = 3;
    float scroll_dead_zone = 0.002f;  // m
    float scroll_sensitivity = 5;
    bool absolute_movement = false;
    bool invert_scroll_y = false;
    bool tap_to_click_enabled = false;
    float tap_time_window_ms = 400;
    float tap_debounce_ms = 200;
    bool tap_to_drag_enabled = false;
    float double_tap_window_ms = 400;
    float tap_to_click_vertical_distance = 0.0004f;  // m
    float tap_to_click_maximum_mouse_movement_pixels = 30;

    bool operator==(const MouseSettings&) const = default;
};

struct ForceSettings {
    bool monitor_forces_enabled = true;
    float monitor_transition_tick_amplitude = 5;  // N
    float monitor_transition_tick_duration = 2;   // ms
    float monitor_wall_strength = 0.04f;          // N/m
    float monitor_wall_damping = 0.02f;           // N·s/m
    float monitor_wall_velocity_shutoff = 0.25f;  // m/s
    float mouse_drag_kinectic_friction = 0.09f;   // N
    float mouse_drag_static_to_kinectic_friction_ratio = 3;
    float mouse_drag_static_to_kinetic_velocity = 0.015f;  // m/s
    float friction_pressure_multiplier = 1.5f;
    float friction_pressure_max_depth = 0.01f;  // m
    float mousefloor_stiffness = 1000;          // N/m
    float mousefloor_damping = 0;               // N·s/m
    float floor_top_strength_ratio = 0.02f;
    float scroll_force = 50;
    float scroll_pulse_strength = 0.3f;  // N
    float scroll_pulse_duration = 10;    // ms
    std::uint32_t scroll_pulse_spacing = 1;
    float idle_strength = 60;      // N/m
    float idle_damping = 4.5f;     // N·s/m
    float tap_pulse_strength = 1;  // N
    float tap_pulse_duration = 1;  // ms

    bool operator==(const ForceSettings&) const = default;
};

struct GestureTransitionSettings {
    bool idle_enabled = false;
    float far_below_floor_distance = -0.03f;       // m
    float scroll_floor_exit_height = 0.002f;       // m
    float time_to_idle = 0.75f;                    // s
    float idle_break_distance = 0.005f;            // m
    float idle_animation_break_distance = 0.05f;   // m
    float scroll_floor_position = -0.01f;          // m
    float mousefloor_ceiling_height = 0.01f;       // m
    float idle_timer_stop_velocity = 0.2f;         // m/s
    float idle_timer_start_velocity = 0.01f;       // m/s
    float idle_animation_time = 2.5f;              // s

    bool operator==(const GestureTransitionSettings&) const = default;
};

struct HIDSettings {
    float mousefloor_position = 0.02f;  // m
    float device_orientation = 0;       // degrees
    float workspace_orientation = 0;    // degrees
    MouseSettings mouse_controller_settings{};
    ForceSettings force_settings{};
    GestureTransitionSettings gesture_transition_settings{};
    IdlePosition idle_position{0.095044084f, -0.10711329f, 0.11823f};  // m
    DeviceKind device_kind = DeviceKind::Pellan;
    Range mousefloor_position_range{-0.02f, 0.1f};  // m
};

// Bit for bit, so that a NaN read back equals the NaN written.
bool same_bits(const HIDSettings& a, const HIDSettings& b) noexcept;

// The Pellan set, the type's default and the source of every missing key.
inline const HIDSettings DEFAULT_HID_SETTINGS{};
// Differs from the Pellan set in the floor height, its range, the idle position and the kind.
extern const HIDSettings TORVIK_DEFAULT_HID_SETTINGS;
// The Torvik set for Torvik, the Pellan set otherwise.
const HIDSettings& default_hid_settings(DeviceKind kind) noexcept;
// The family of an arm by its device type, byte for byte: Torvik for
// "torvik3" and "torvik3x", Pellan for anything else.
DeviceKind arm_family(std::string_view device_type) noexcept;

std::string_view kind_word(DeviceKind kind) noexcept;  // "none", "pellan", "torvik"

// ---- reading and writing -------------------------------------------------
// Every read starts from DEFAULT_HID_SETTINGS; an error is the reader's text.
Expected<HIDSettings> read_hid_settings(const device_manager::ordered_json& value);
// Exactly one value with only white space after it; repeated keys refused.
Expected<HIDSettings> read_hid_settings_text(std::string_view text);
Expected<DeviceKind> read_device_kind(const device_manager::ordered_json& value);

// Compact, declared order, shortest 32-bit floats, null when not finite.
std::string to_text(const HIDSettings& settings);
// The store's form: each float as the double of exactly its value.
device_manager::ordered_json to_tree(const HIDSettings& settings);
// "HIDSettings { mousefloor_position: 0.02, ... }", for diagnostics.
std::string debug_text(const HIDSettings& settings);

// ---- the catalogue -------------------------------------------------------
enum class SettingCategory : std::uint8_t {
    MouseMovement,
    MousefloorForces,
    MouseFriction,
    Scrolling,
    Other,
    Basic,
    Idle,
    MonitorWalls,
    TapToClick,
    Disabled,
    None,
};

struct SettingMeta {
    std::optional<float> min;
    std::optional<float> max;
    std::optional<float> interval;
    std::string units;
    SettingCategory category = SettingCategory::None;
    std::string description;
};

using SettingsMetadata = std::unordered_map<std::string, SettingMeta>;

// A fresh map of the 55 settings the page shows, keyed by dotted JSON paths.
SettingsMetadata settings_metadata();
// One object, one member per key; each entry's members in declared order.
std::string to_text(const SettingsMetadata& metadata);

// "dead_zone" -> "deadZone"; each later piece's first character upper-cased in full.
std::string snake_to_camel(std::string_view name);

}  // namespace device_manager::hid::api
