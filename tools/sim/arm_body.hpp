#pragma once

#include <array>
#include <cstddef>
#include <optional>

namespace korva::sim {

// The end effector of a simulated arm: a point mass with damping, held in a
// box of the arm's reach. It moves only when stepped, one fixed step at a time,
// under the last command it took: a cursor force (with the damping the
// force-and-damping command adds), or a position target that a servo spring
// pulls it to. A scripted hand can pull it along a path through a spring of
// its own, so a force that pushes back shows as a deviation from the path.
// Its brake holds it still against both.
// Commands carrying a value that is not finite, or a negative damping, are
// refused as the arm would refuse them, and change nothing.
class arm_body {
public:
    using vec3 = std::array<double, 3>;
    using float3 = std::array<float, 3>;

    struct box {
        vec3 min;  // m
        vec3 max;  // m
    };
    // A box inside the reach of a Torvik3 (the sphere of 0.27 m about the
    // shoulder, between z = 0.02 m and 0.36 m, on the side y <= -0.035 m).
    static constexpr box k_torvik3_reach{{-0.16, -0.185, 0.07}, {0.14, -0.035, 0.31}};
    // The same box down to 3 cm below the lower floor of the two families
    // (the depth at which the pointing device drops a pen), for the floor
    // hand. Its lower corners lie beyond the model arm's links.
    static constexpr box k_torvik3_reach_to_floor{{-0.16, -0.185, -0.05}, {0.14, -0.035, 0.31}};

    // Where the hub's pointing device lays its floor by default in an arm's
    // frame, and the arm's axis along which a stroke moves the pointer right.
    struct floor_plane {
        double height;  // m
        vec3 axis;      // unit, level
    };
    // The Torvik family's floor lies 2 cm below the arm's zero, and the hub
    // turns a Torvik a quarter turn about z; the Pellan's lies at its zero.
    static constexpr floor_plane k_torvik_floor{-0.02, {0.0, 1.0, 0.0}};
    static constexpr floor_plane k_pellan_floor{0.0, {1.0, 0.0, 0.0}};

    enum class hand_path { still, circle, floor };

    struct options {
        double mass = 0.1;     // kg
        double damping = 2.0;  // N s/m, > 0
        double step = 0.001;   // s
        box reach = k_torvik3_reach;
        // still: nothing but the commands moves the body. circle: a hand
        // moves it on a circle about the box's centre, level, of radius
        // k_circle_radius, once every k_circle_period. floor: a hand strokes
        // the pen on `floor` below the box's centre, as a user moves a mouse:
        // every k_floor_period it comes down from k_floor_hover above the
        // floor, aiming k_floor_press into it, strokes k_stroke_reach along
        // the floor's axis and back, and lifts again. It strokes once the pen
        // has rested below the floor, still, for k_floor_rest_time: where the
        // floor pushes back late the pen bounces off it first, and the hand
        // waits for it (at most k_floor_rest_wait), its clock standing still
        // meanwhile, as a user's stroke starts once the pen is down. A pen that was pushed
        // in this period and then let go (a force command of nothing, or
        // idle) is lifted at once, as a user lifts a pen the desk stopped
        // holding, and goes on along and back in the air until the next
        // period: a stroke the pointing device tracks then always starts at
        // the stroke's start, wherever in its own start-up the device let
        // go. The box must hold the point it aims at.
        hand_path hand = hand_path::still;
        floor_plane floor = k_torvik_floor;
    };

    static constexpr double k_circle_radius = 0.05;    // m
    static constexpr double k_circle_period = 4.0;     // s
    static constexpr double k_floor_period = 2.0;      // s: 0.3 down and at rest, 1.4 along and back, 0.3 up
    static constexpr double k_floor_hover = 0.02;      // m
    static constexpr double k_floor_press = 0.01;      // m
    static constexpr double k_stroke_reach = 0.04;     // m
    static constexpr double k_hand_stiffness = 200.0;  // N/m
    static constexpr double k_hand_damping = 4.0;      // N s/m
    static constexpr double k_floor_rest_speed = 0.01;  // m/s, up or down: a pen slower rests
    static constexpr double k_floor_rest_time = 0.03;   // s
    static constexpr double k_floor_rest_wait = 1.0;    // s
    // The floor hand holds the pen as a hand holds a mouse: firmly along
    // the floor, so the pointing device's drag and pulls hardly move it off
    // its stroke, and pressing it down no harder than the circle hand but
    // damped. While the pen is in the floor and the arm takes forces, the
    // hand resting on the pen also damps its motion up and down, so that it
    // rests on a floor that pushes back instead of bouncing on it when the
    // floor's answer comes late: a loaded machine answers up to 100 ms after
    // the pen was where the push is worked out from, and on such a floor a
    // pen damped by the hand alone bounced through the whole stroke.
    static constexpr double k_floor_hand_level_stiffness = 2000.0;  // N/m
    static constexpr double k_floor_hand_damping = 20.0;            // N s/m
    static constexpr double k_floor_hand_contact_damping = 200.0;   // N s/m, up and down, in the floor
    // The position servo: a critically damped spring of this frequency.
    static constexpr double k_servo_hz = 5.0;
    // The model arm the joint angles come from: a base turning about z at
    // the shoulder, then two links.
    static constexpr vec3 k_shoulder{-0.01, 0.0, 0.19};  // m
    static constexpr double k_link = 0.135;              // m, each link

    // At rest in the middle of the box. Throws std::invalid_argument for a
    // mass, damping or step that is not positive, an empty box, or a floor
    // hand whose stroke leaves the box.
    arm_body();
    explicit arm_body(const options& o);

    // Each replaces the previous command; false when refused.
    bool set_force(const float3& force);
    bool set_force(const float3& force, const float3& damping);
    bool set_force(const float3& force, float damping);
    bool set_target(const float3& position);
    bool set_joint_target(const float3& angles);
    // No force, no target: the body coasts to rest.
    void go_idle();
    // The arm's emergency brake. While it is on the body stands dead where
    // it was, whatever the commands and the hand pull it to; commands are
    // still taken, and drive it once it is off. The hand waits for it, its
    // clock standing still, and goes on along its path from there.
    void set_brake(bool on);

    void step(std::size_t steps = 1);
    // Steps taken since construction.
    std::size_t steps() const noexcept { return _steps; }
    const options& settings() const noexcept { return _options; }

    float3 position() const;
    float3 velocity() const;
    // Of the model arm at the body's position and velocity.
    float3 joint_angles() const;
    float3 joint_velocities() const;

    // The model arm's kinematics: angles (rad) of a position (m) and back.
    static vec3 angles_at(const vec3& position);
    static vec3 position_at(const vec3& angles);

    // Where the hand of these options holds the pen `t` seconds of its own
    // clock after the start, and how fast it moves it, when nothing lets go
    // of the pen; the box's centre when there is no hand.
    struct hand_point {
        vec3 position;  // m
        vec3 velocity;  // m/s
    };
    static hand_point hand_at(const options& o, double t);

private:
    enum class mode { idle, force, position };

    // The hand's aim at this step: its path, or its lift once let go.
    hand_point hand_now();
    // The hand's clock: the steps it has moved on, and in s.
    std::size_t hand_steps() const noexcept { return _steps - _held; }
    double hand_time() const noexcept;
    // A new period of the floor hand, and whether its clock stands still
    // this step for the pen to rest before it strokes.
    void wait_for_rest();
    // Whether this step's command pushes the pen, lets it go, or neither.
    void feel_command();

    options _options;
    mode _mode = mode::idle;
    vec3 _force{};
    vec3 _commanded_damping{};
    vec3 _target{};
    vec3 _x{};
    vec3 _v{};
    std::size_t _steps = 0;
    bool _braked = false;
    // The floor hand, this period: pushed by a command, and where (on its
    // clock) it began lifting the pen once let go.
    std::size_t _period = 0;
    bool _pushed = false;
    std::optional<std::size_t> _lifted_at;
    double _lift_from = 0;  // m, the height it aimed at then
    // The steps its clock stood still, for the brake or for the pen to
    // rest, in all; for the pen to rest in this period; the steps the pen
    // has rested; whether it strokes.
    std::size_t _held = 0;
    std::size_t _held_now = 0;
    std::size_t _rested = 0;
    bool _stroking = false;
};

}  // namespace korva::sim
