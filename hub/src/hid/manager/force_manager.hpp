#pragma once

// The cursor force is the sum of small force laws held in one list, each
// entry tagged with its owner ("physical" for the built-in gestures,
// "haptic_web" for the browser's hints, a gesture's name for its own), plus
// the spring of an optional path the pen is led along.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <glm/mat3x3.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "framework/app_handle.hpp"
#include "hid/api/settings.hpp"
#include "hid/manager/clock.hpp"

namespace device_manager::hid::manager {

inline constexpr std::string_view physical_owner = "physical";
inline constexpr std::string_view haptic_web_owner = "haptic_web";

struct ForceInput {
    glm::vec2 mouse_position{0.0f};   // logical px
    glm::vec2 mouse_delta{0.0f};      // px since the previous pointer position
    glm::vec3 cursor_position{0.0f};  // m, desk frame
    glm::vec3 cursor_velocity{0.0f};  // m/s, desk frame
    glm::mat3 orientation{1.0f};      // the grip's
};

enum class ForceKind : std::uint8_t {
    Spring, StribeckDrag, StokesDrag, Plane, Wall, Mousefloor, ScreenWall, Pulse, Rail, Notch,
};
std::string_view type_name(ForceKind kind) noexcept;  // "spring", "stribeck_drag", ...

struct Spring {
    glm::vec3 origin{0.0f};
    float stiffness = 0;  // N/m
    float damping = 0;    // N·s/m
};
// A two-sided spring toward the plane normal·p = position.
struct Plane {
    float position = 0;  // m along the normal
    glm::vec3 normal{0, 0, 1};
    float strength = 0;  // N/m
    float damping = 0;   // N·s/m
};
// One-sided: pushes only below its plane.
struct Wall {
    float position = 0;
    glm::vec3 normal{0, 0, 1};
    float strength = 0;
    float damping = 0;
};
struct Mousefloor {
    Wall wall;
};
struct PressureScaling {
    float floor_position = 0;
    glm::vec3 floor_normal{0, 0, 1};
    float multiplier = 1;
    float max_depth = 0.01f;  // m
};
// Friction along a plane with a static peak below the speed vs.
struct StribeckDrag {
    std::optional<PressureScaling> pressure_scaling;
    float fc = 0;  // N, kinetic
    float fs_fc_ratio = 1;
    float vs = 0;                      // m/s
    glm::mat3 matrix{1.0f};            // applied to the velocity first
    glm::vec3 velocity_filter{0.0f};   // state
};
struct StokesDrag {
    float coefficient = 0;  // N·s/m
    glm::mat3 matrix{1.0f};
};
// A monitor edge felt in pointer space.
struct ScreenWall {
    glm::vec2 normal{1, 0};
    float position = 0;  // px
    float strength = 0;
    float damping = 0;
    glm::vec3 mouse_plane_orientation{0, 0, 1};
    glm::mat3 rotation{1.0f};  // (0, 0, 1) onto the floor normal, made once
};
ScreenWall make_screen_wall(glm::vec2 normal, float position, float strength, float damping, glm::vec3 floor_normal);
struct Pulse {
    std::optional<glm::vec3> direction;
    Micros start_time{0};
    float amplitude = 0;    // N
    float duration_ms = 0;
    bool velocity_scaled = false;
};
// Free along the best of its axes, a spring toward that line.
struct Rail {
    std::array<glm::vec3, 3> dimensions{};
    std::uint8_t count = 0;
    glm::vec3 position{0.0f};
    float strength = 0;
};
// A constant pull toward its centre within its size.
struct Notch {
    glm::vec3 position{0.0f};
    float strength = 0;
    float size = 0;  // m
};

class Force {
public:
    using Law = std::variant<Spring, StribeckDrag, StokesDrag, Plane, Wall, Mousefloor, ScreenWall, Pulse, Rail, Notch>;
    template <class T>
    Force(T law) : _law(std::move(law)) {}  // NOLINT: every law is a force

    glm::vec3 get_force(const ForceInput& input, Micros now);
    ForceKind kind() const noexcept { return static_cast<ForceKind>(_law.index()); }
    std::string_view get_type() const noexcept { return type_name(kind()); }
    bool is_finished(Micros now) const noexcept;
    std::string debug_text() const;
    const Law& law() const noexcept { return _law; }

private:
    friend class HIDForceManager;  // its per-frame sum reads the laws in place
    Law _law;
};

struct PathSegment {
    glm::vec3 start{0.0f}, end{0.0f};
    float duration = 0;      // s
    float start_offset = 0;  // s from the path's start
    bool ease = false;       // cubic
};

class HIDForceManager {
public:
    HIDForceManager(std::shared_ptr<const SteadyClock> clock, api::ForceSettings settings);
    // The per-frame sum's steps point into the list: a copy makes its own.
    HIDForceManager(const HIDForceManager& other);
    HIDForceManager& operator=(const HIDForceManager& other);
    HIDForceManager(HIDForceManager&&) noexcept = default;
    HIDForceManager& operator=(HIDForceManager&&) noexcept = default;

    void set_settings(const api::ForceSettings& s) { _settings = s; }
    const api::ForceSettings& settings() const noexcept { return _settings; }
    void set_monitors(std::vector<framework::MonitorInfo> monitors) { _monitors = std::move(monitors); }

    void add_force(Force force) { add_force_for(physical_owner, std::move(force)); }
    void add_force_for(std::string_view owner, Force force);

    void clear_forces();
    void clear_forces_except_mousefloor();
    void clear_forces_for(std::string_view owner);
    void clear_monitor_boundary_forces();

    glm::vec3 get_total_force(const ForceInput& input, bool screen_walls_active, float screen_wall_gain);

    void begin_move_gesture(float floor_position, glm::vec3 floor_normal);
    void begin_scroll_gesture(glm::vec3 origin, glm::vec3 axis_a, glm::vec3 axis_b);
    void update_monitor_walls(float mouse_x, float mouse_y, glm::vec3 floor_normal);
    void add_directional_pulse(glm::vec3 direction, float amplitude, float duration_ms);

    // The path starts now; its setpoint is the first segment's start.
    void set_path(std::span<const PathSegment> segments, float stiffness, float damping);
    void clear_path() { _path_active = false; }
    bool has_path() const noexcept { return _path_active; }
    glm::vec3 setpoint() const noexcept { return _path_active ? _setpoint : glm::vec3(0.0f); }

    struct Entry {
        std::string owner;
        Force force;
    };
    const std::vector<Entry>& forces() const noexcept { return _forces; }
    std::optional<std::size_t> active_monitor() const noexcept { return _active_monitor; }

private:
    template <class Keep>
    void remove_unless(Keep keep);
    // Every change to the list makes the steps again.
    void index_forces();
    // Off the per-frame sum's path, so that its loop keeps its registers.
    glm::vec3 path_force(const ForceInput& input, Micros now);
    [[gnu::noinline]] glm::vec3 with_path(const ForceInput& input, Micros now, glm::vec3 sum);
    [[gnu::noinline]] void remove_finished(Micros now);
    template <bool ScreenWalls, bool FiniteGain>
    glm::vec3 sum_forces(const ForceInput& input, Micros now, float screen_wall_gain, bool& finished);

    std::shared_ptr<const SteadyClock> _clock;
    api::ForceSettings _settings;
    std::optional<std::size_t> _active_monitor;
    std::vector<Entry> _forces;
    // The list as the per-frame sum walks it: a step per law, or per run of
    // consecutive screen walls, with what does not change from frame to frame
    // worked out once.
    struct Step {
        enum class Op : std::uint8_t {
            Mousefloor, Drag, ScaledDrag, ScreenWalls, FixedPulse, GripPulse, VelocityPulse, EndedPulse, Other,
        };
        static constexpr std::size_t lanes = 4;
        Op op = Op::Other;
        ForceKind kind = ForceKind::Spring;
        std::uint8_t count = 1;  // the screen walls of a run
        void* law = nullptr;     // of the type the op or the kind names
        // A drag's speed under which it holds still, and the top of its static
        // band (-inf without one).
        float threshold = 0, band = 0;
        float scale = 0;  // a drag's pressure multiplier less 1
        // A pulse's start and the last microsecond after it that it still counts.
        Micros start{0};
        std::int64_t last_active = 0;
        glm::vec3 force{0.0f};  // a pulse's of fixed direction
        // A run's walls, and their planes side by side, so that one test tells
        // which the pointer is beyond.
        std::array<const ScreenWall*, lanes> walls{};
        std::array<float, lanes> normal_x{}, normal_y{}, position{};
    };
    std::vector<Step> _steps;
    bool _timed = false;  // a pulse in the list: the sum reads the clock
    std::vector<framework::MonitorInfo> _monitors;
    std::vector<PathSegment> _path;
    bool _path_active = false;
    Micros _path_start{0};
    float _path_stiffness = 0, _path_damping = 0;
    glm::vec3 _setpoint{0.0f};
};

}  // namespace device_manager::hid::manager
