#include "sim/arm_body.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace korva::sim {
namespace {

constexpr double k_two_pi = 2.0 * std::numbers::pi;

template <class V>
bool finite(const V& v) {
    return std::all_of(v.begin(), v.end(), [](auto x) { return std::isfinite(x); });
}

arm_body::vec3 widen(const arm_body::float3& f) { return {f[0], f[1], f[2]}; }

arm_body::float3 narrow(const arm_body::vec3& v) {
    return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

arm_body::vec3 centre_of(const arm_body::box& b) {
    return {(b.min[0] + b.max[0]) / 2, (b.min[1] + b.max[1]) / 2, (b.min[2] + b.max[2]) / 2};
}

double servo_omega() { return k_two_pi * arm_body::k_servo_hz; }

bool inside(const arm_body::box& b, const arm_body::vec3& p) {
    for (int i = 0; i < 3; ++i)
        if (!(p[i] >= b.min[i] && p[i] <= b.max[i])) return false;
    return true;
}

// The floor hand's phases, in seconds of its period: down, where it comes
// to rest pressed into the floor before it strokes (a stroke that began
// while the pen still sank would start its tracked motion late), along and
// back, up.
constexpr double k_descend = 0.2;
constexpr double k_down = 0.3;
constexpr double k_up = 0.3;
constexpr double k_along = arm_body::k_floor_period - k_down - k_up;
// What the floor hand feels as a push on the pen below the floor, and as
// nothing at all: a command that clears every force leaves exact zeros.
constexpr double k_push = 0.05;     // N
constexpr double k_nothing = 1e-4;  // N

}  // namespace

arm_body::hand_point arm_body::hand_at(const options& o, double t) {
    const vec3 centre = centre_of(o.reach);
    if (o.hand == hand_path::circle) {
        const double w = k_two_pi / k_circle_period;
        const double r = k_circle_radius;
        return {{centre[0] + r * std::cos(w * t), centre[1] + r * std::sin(w * t), centre[2]},
                {-r * w * std::sin(w * t), r * w * std::cos(w * t), 0.0}};
    }
    if (o.hand != hand_path::floor) return {centre, {}};
    const auto& a = o.floor.axis;
    const double hover = o.floor.height + k_floor_hover;
    const double press = o.floor.height - k_floor_press;
    const double phase = std::fmod(t, k_floor_period);
    // Along the axis from the stroke's start, -reach/2, and back.
    double along = -k_stroke_reach / 2, speed = 0, z = press, vz = 0;
    if (phase < k_descend) {
        z = hover + (press - hover) * phase / k_descend;
        vz = (press - hover) / k_descend;
    } else if (phase < k_down) {
        // Pressed, still.
    } else if (phase < k_down + k_along) {
        const double w = k_two_pi / k_along;
        const double s = phase - k_down;
        along = -k_stroke_reach / 2 * std::cos(w * s);
        speed = k_stroke_reach / 2 * w * std::sin(w * s);
    } else {
        const double s = phase - k_down - k_along;
        z = press + (hover - press) * s / k_up;
        vz = (hover - press) / k_up;
    }
    return {{centre[0] + a[0] * along, centre[1] + a[1] * along, z},
            {a[0] * speed, a[1] * speed, vz}};
}

arm_body::arm_body() : arm_body(options{}) {}

arm_body::arm_body(const options& o) : _options(o) {
    const bool box_ok = finite(o.reach.min) && finite(o.reach.max) &&
                        o.reach.min[0] < o.reach.max[0] && o.reach.min[1] < o.reach.max[1] &&
                        o.reach.min[2] < o.reach.max[2];
    if (!(o.mass > 0) || !(o.damping > 0) || !(o.step > 0) || !box_ok)
        throw std::invalid_argument(
            "arm_body: mass, damping and step must be positive, the box not empty");
    if (o.hand == hand_path::floor) {
        const vec3 c = centre_of(o.reach);
        const auto& a = o.floor.axis;
        const double ends[] = {-k_stroke_reach / 2, k_stroke_reach / 2};
        for (const double along : ends)
            for (const double z : {o.floor.height - k_floor_press, o.floor.height + k_floor_hover})
                if (!inside(o.reach, {c[0] + a[0] * along, c[1] + a[1] * along, z}))
                    throw std::invalid_argument("arm_body: the floor hand's stroke leaves the box");
    }
    _x = centre_of(o.reach);
}

bool arm_body::set_force(const float3& force) { return set_force(force, float3{}); }

bool arm_body::set_force(const float3& force, float damping) {
    return set_force(force, float3{damping, damping, damping});
}

bool arm_body::set_force(const float3& force, const float3& damping) {
    if (!finite(force) || !finite(damping) ||
        std::any_of(damping.begin(), damping.end(), [](float d) { return d < 0; }))
        return false;
    _mode = mode::force;
    _force = widen(force);
    _commanded_damping = widen(damping);
    return true;
}

bool arm_body::set_target(const float3& position) {
    if (!finite(position)) return false;
    _mode = mode::position;
    _target = widen(position);
    return true;
}

bool arm_body::set_joint_target(const float3& angles) {
    if (!finite(angles)) return false;
    _mode = mode::position;
    _target = position_at(widen(angles));
    return true;
}

void arm_body::go_idle() { _mode = mode::idle; }

void arm_body::set_brake(bool on) {
    _braked = on;
    if (on) _v = {};
}

void arm_body::step(std::size_t steps) {
    const double m = _options.mass;
    const double dt = _options.step;
    for (std::size_t n = 0; n < steps; ++n, ++_steps) {
        if (_braked) {
            ++_held;
            continue;
        }
        // Forces held over the step; the damping is integrated exactly, so
        // no damping a command gives can make the step unstable.
        vec3 force{};
        vec3 damping{_options.damping, _options.damping, _options.damping};
        if (_mode == mode::force) {
            for (int i = 0; i < 3; ++i) {
                force[i] += _force[i];
                damping[i] += _commanded_damping[i];
            }
        } else if (_mode == mode::position) {
            const double w = servo_omega();
            const double stiffness = m * w * w;
            const double servo_damping = std::max(0.0, 2 * m * w - _options.damping);
            for (int i = 0; i < 3; ++i) {
                force[i] += stiffness * (_target[i] - _x[i]);
                damping[i] += servo_damping;
            }
        }
        if (_options.hand == hand_path::floor) {
            wait_for_rest();
            feel_command();
        }
        if (_options.hand != hand_path::still) {
            const auto h = hand_now();
            const bool floor = _options.hand == hand_path::floor;
            for (int i = 0; i < 3; ++i) {
                const double k = floor && i < 2 ? k_floor_hand_level_stiffness : k_hand_stiffness;
                const double c = floor ? k_floor_hand_damping : k_hand_damping;
                force[i] += k * (h.position[i] - _x[i]) +
                            c * h.velocity[i];
                damping[i] += c;
            }
            // Against the pen's own motion, not relative to the hand's: a
            // pen coming down is held at the floor rather than driven into it.
            if (floor && _mode == mode::force && _x[2] < _options.floor.height)
                damping[2] += k_floor_hand_contact_damping;
        }
        for (int i = 0; i < 3; ++i) {
            const double c = damping[i];
            const double terminal = force[i] / c;
            const double decay = std::exp(-c * dt / m);
            const double v0 = _v[i];
            _v[i] = terminal + (v0 - terminal) * decay;
            _x[i] += terminal * dt + (v0 - terminal) * (m / c) * (1 - decay);
            // The box's walls stop the body dead.
            if (_x[i] < _options.reach.min[i]) {
                _x[i] = _options.reach.min[i];
                _v[i] = std::max(0.0, _v[i]);
            } else if (_x[i] > _options.reach.max[i]) {
                _x[i] = _options.reach.max[i];
                _v[i] = std::min(0.0, _v[i]);
            }
        }
    }
}

double arm_body::hand_time() const noexcept { return static_cast<double>(hand_steps()) * _options.step; }

void arm_body::wait_for_rest() {
    const double dt = _options.step;
    const double t = hand_time();
    const auto period = static_cast<std::size_t>(t / k_floor_period);
    if (period != _period) {
        _period = period;
        _pushed = false;
        _lifted_at.reset();
        _held_now = 0;
        _stroking = false;
    }
    const bool rests = _x[2] < _options.floor.height && std::abs(_v[2]) < k_floor_rest_speed;
    _rested = rests ? _rested + 1 : 0;
    if (_stroking || _lifted_at || std::fmod(t, k_floor_period) < k_down) return;
    if (static_cast<double>(_rested) * dt >= k_floor_rest_time ||
        static_cast<double>(_held_now) * dt >= k_floor_rest_wait) {
        _stroking = true;
        return;
    }
    ++_held;
    ++_held_now;
}

void arm_body::feel_command() {
    const double t = hand_time();
    if (_lifted_at) return;
    double largest = 0;
    for (const double f : _force) largest = std::max(largest, std::abs(f));
    const double floor = _options.floor.height;
    if (_x[2] < floor && ((_mode == mode::force && largest > k_push) || _mode == mode::position)) _pushed = true;
    const bool let_go = _mode == mode::idle || (_mode == mode::force && largest < k_nothing);
    // Let go while the hand still presses the pen down: it lifts it from
    // where the pen is, at the pace of its own lift.
    const double aim = hand_at(_options, t).position[2];
    if (let_go && _pushed && aim < floor && std::fmod(t, k_floor_period) < k_down + k_along) {
        _lifted_at = hand_steps();
        _lift_from = std::max(aim, _x[2]);
    }
}

arm_body::hand_point arm_body::hand_now() {
    const double dt = _options.step;
    auto h = hand_at(_options, hand_time());
    if (!_lifted_at) return h;
    const double since = static_cast<double>(hand_steps() - *_lifted_at) * dt;
    const double hover = _options.floor.height + k_floor_hover;
    h.position[2] = since < k_up ? _lift_from + (hover - _lift_from) * since / k_up : hover;
    h.velocity[2] = since < k_up ? (hover - _lift_from) / k_up : 0.0;
    return h;
}

arm_body::float3 arm_body::position() const { return narrow(_x); }

arm_body::float3 arm_body::velocity() const { return narrow(_v); }

arm_body::float3 arm_body::joint_angles() const { return narrow(angles_at(_x)); }

arm_body::float3 arm_body::joint_velocities() const {
    const double dt = _options.step;
    const vec3 before{_x[0] - _v[0] * dt, _x[1] - _v[1] * dt, _x[2] - _v[2] * dt};
    const vec3 a = angles_at(_x);
    const vec3 b = angles_at(before);
    vec3 rate;
    for (int i = 0; i < 3; ++i) rate[i] = std::remainder(a[i] - b[i], k_two_pi) / dt;
    return narrow(rate);
}

arm_body::vec3 arm_body::angles_at(const vec3& p) {
    const double dx = p[0] - k_shoulder[0];
    const double dy = p[1] - k_shoulder[1];
    const double dz = p[2] - k_shoulder[2];
    const double across = std::hypot(dx, dy);
    const double reach = std::clamp(std::hypot(across, dz), 1e-9, 2 * k_link);
    const double elbow = std::acos(
        std::clamp((reach * reach - 2 * k_link * k_link) / (2 * k_link * k_link), -1.0, 1.0));
    const double shoulder = std::atan2(dz, across) -
                            std::atan2(k_link * std::sin(elbow), k_link + k_link * std::cos(elbow));
    return {std::atan2(dy, dx), shoulder, elbow};
}

arm_body::vec3 arm_body::position_at(const vec3& a) {
    const double across = k_link * std::cos(a[1]) + k_link * std::cos(a[1] + a[2]);
    const double up = k_link * std::sin(a[1]) + k_link * std::sin(a[1] + a[2]);
    return {k_shoulder[0] + across * std::cos(a[0]), k_shoulder[1] + across * std::sin(a[0]),
            k_shoulder[2] + up};
}

}  // namespace korva::sim
