#include "hid/manager/force_manager.hpp"
#include "hid/manager/overloaded.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <glm/geometric.hpp>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "hid/io/mouse_controller.hpp"
#include "hid/manager/controller_frame.hpp"

namespace device_manager::hid::manager {

namespace {

// The mousefloor's law too, inlined into the per-frame sum whatever the unit's size.
[[gnu::always_inline]] inline glm::vec3 wall_force(const Wall& w, const ForceInput& in) {
    const float e = glm::dot(in.cursor_position, w.normal) - w.position;
    if (!(e < 0)) return glm::vec3(0.0f);
    return w.normal * (std::fabs(e) * w.strength - glm::dot(in.cursor_velocity, w.normal) * w.damping);
}

// glm::length's correctly rounded root, without the library call a negative
// square would make to set errno: around that call the sum's loop spilled its registers.
inline float length_of(glm::vec3 v) {
#if defined(__SSE2__)
    return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(glm::dot(v, v))));
#else
    return glm::length(v);
#endif
}

// What a drag's force needs beside its filter and the input: the speed under
// which it holds still, the top of its static band and whether the pressure
// scales it. The sum works them out once per list, a law's own force each time.
struct DragConstants {
    float threshold, band;
    bool scaled;
};
DragConstants drag_constants(const StribeckDrag& s) {
    const bool has_static_band = s.vs > 1e-9f;
    // A depth that cannot be scaled (no positive maximum) leaves the friction as it is.
    const auto& p = s.pressure_scaling;
    return {has_static_band ? 0.05f * s.vs : 1e-4f,
            has_static_band ? s.vs : -std::numeric_limits<float>::infinity(),
            p && p->max_depth > 0 && p->max_depth <= std::numeric_limits<float>::max()};
}

// `scale` is the pressure multiplier less 1.
template <bool Scaled>
[[gnu::always_inline]] inline glm::vec3 stribeck(StribeckDrag& s, float threshold, float band, float scale,
                                                 const ForceInput& in) {
    const glm::vec3 u = s.matrix * in.cursor_velocity;
    if (length_of(u) < threshold) {
        s.velocity_filter = u;
        return glm::vec3(0.0f);
    }
    s.velocity_filter = 0.7f * s.velocity_filter + 0.3f * u;
    const float w = length_of(s.velocity_filter);
    if (w < 1e-9f) return glm::vec3(0.0f);
    float factor = 1;
    if constexpr (Scaled) {
        const auto& p = *s.pressure_scaling;
        const float depth = std::clamp(-(glm::dot(in.cursor_position, p.floor_normal) - p.floor_position), 0.0f,
                                       p.max_depth);
        factor = scale * depth / p.max_depth + 1;
    }
    const float kinetic = factor * s.fc, stat = s.fs_fc_ratio * kinetic;
    // Within the static band (never below -inf).
    const float magnitude = w < band ? (w / s.vs) * stat : kinetic;
    return -(s.velocity_filter / w) * magnitude;
}

glm::vec3 stribeck(StribeckDrag& s, const ForceInput& in) {
    const auto c = drag_constants(s);
    if (c.scaled) return stribeck<true>(s, c.threshold, c.band, s.pressure_scaling->multiplier - 1, in);
    return stribeck<false>(s, c.threshold, c.band, 0, in);
}

glm::vec3 rail(const Rail& r, const ForceInput& in) {
    const glm::vec3 d = in.cursor_position - r.position;
    glm::vec3 axis(0.0f);
    float best = 0;
    bool chosen = false;
    for (std::uint8_t k = 0; k < r.count; ++k) {
        const float along = std::fabs(glm::dot(d, r.dimensions[k]));
        if (!chosen ? along != 0 : along > best) {
            axis = r.dimensions[k];
            best = along;
            chosen = true;
        }
    }
    return -r.strength * (d - glm::dot(d, axis) * axis);
}

// The pointer's signed distance from a screen wall, negative beyond it: one
// form for a wall on its own and for a run of them side by side.
inline float screen_wall_distance(glm::vec2 mouse, float normal_x, float normal_y, float position) {
    const float x = mouse.x * normal_x;
    const float y = mouse.y * normal_y;
    return (x + y) - position;
}

// The pointer's distances from a run's walls and a bit for each wall it is
// beyond; lanes past the run's end hold a zero normal and position, never beyond.
template <class Run>
unsigned walls_beyond(glm::vec2 mouse, const Run& run, std::array<float, 4>& c) {
#if defined(__SSE2__)
    const __m128 x = _mm_mul_ps(_mm_set1_ps(mouse.x), _mm_loadu_ps(run.normal_x.data()));
    const __m128 y = _mm_mul_ps(_mm_set1_ps(mouse.y), _mm_loadu_ps(run.normal_y.data()));
    const __m128 d = _mm_sub_ps(_mm_add_ps(x, y), _mm_loadu_ps(run.position.data()));
    _mm_storeu_ps(c.data(), d);
    return static_cast<unsigned>(_mm_movemask_ps(_mm_cmplt_ps(d, _mm_setzero_ps())));
#else
    unsigned beyond = 0;
    for (std::size_t k = 0; k < c.size(); ++k) {
        c[k] = screen_wall_distance(mouse, run.normal_x[k], run.normal_y[k], run.position[k]);
        beyond |= static_cast<unsigned>(c[k] < 0) << k;
    }
    return beyond;
#endif
}

float elapsed_ms(Micros start, Micros now) { return static_cast<float>(static_cast<double>((now - start).count()) / 1e3); }

// The last microsecond after its start at which a pulse still counts, none if
// it never does. Its elapsed milliseconds never fall as the time grows, so it
// counts up to a point and not after: the sum compares integers instead.
std::optional<std::int64_t> last_active_us(float duration_ms) {
    const auto counts = [&](std::int64_t us) { return elapsed_ms(Micros(0), Micros(us)) < duration_ms; };
    std::int64_t lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
    if (!counts(lo)) return std::nullopt;
    if (counts(hi)) return hi;
    // counts(lo) and not counts(hi)
    while (static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo) > 1) {
        const auto mid = static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) +
                                                   (static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo)) / 2);
        (counts(mid) ? lo : hi) = mid;
    }
    return lo;
}

}  // namespace

std::string_view type_name(ForceKind kind) noexcept {
    static constexpr std::array<std::string_view, 10> names{"spring", "stribeck_drag", "stokes_drag", "plane", "wall",
                                                            "mousefloor", "screen_wall", "pulse", "rail", "notch"};
    return names[static_cast<std::size_t>(kind)];
}

ScreenWall make_screen_wall(glm::vec2 normal, float position, float strength, float damping, glm::vec3 floor_normal) {
    return {normal, position, strength, damping, floor_normal, rotation_from_v1_to_v2({0, 0, 1}, floor_normal)};
}

namespace {

// Each law's force at one instant. The per-frame sum and `get_force` share
// it; the sum dispatches on the law's index itself so that every law inlines
// into its loop.
struct LawForce {
    const ForceInput& in;
    Micros now;

    glm::vec3 operator()(const Spring& s) const {
        return -s.stiffness * (in.cursor_position - s.origin) - s.damping * in.cursor_velocity;
    }
    glm::vec3 operator()(StribeckDrag& s) const { return stribeck(s, in); }
    glm::vec3 operator()(const StokesDrag& s) const { return -s.coefficient * (s.matrix * in.cursor_velocity); }
    // Damping opposes the motion along the normal on both sides.
    glm::vec3 operator()(const Plane& s) const {
        const float d = glm::dot(in.cursor_position, s.normal) - s.position;
        return -s.normal * (d * s.strength + glm::dot(in.cursor_velocity, s.normal) * s.damping);
    }
    glm::vec3 operator()(const Wall& s) const { return wall_force(s, in); }
    glm::vec3 operator()(const Mousefloor& s) const { return wall_force(s.wall, in); }
    static float beyond(const ScreenWall& s, glm::vec2 mouse) {
        return screen_wall_distance(mouse, s.normal.x, s.normal.y, s.position);
    }
    glm::vec3 push(const ScreenWall& s, float c) const {
        const float k = std::fabs(c) * s.strength - glm::dot(in.mouse_delta, s.normal) * s.damping;
        return s.rotation * glm::vec3(s.normal.x * k, -s.normal.y * k, 0);
    }
    glm::vec3 operator()(const ScreenWall& s) const {
        const float c = beyond(s, in.mouse_position);
        if (!(c < 0)) return glm::vec3(0.0f);
        return push(s, c);
    }
    // A pulse within its duration.
    glm::vec3 pulse(const Pulse& s) const {
        if (s.velocity_scaled) return -in.cursor_velocity * s.amplitude;
        if (s.direction) return *s.direction * s.amplitude;
        return -in.orientation[1] * s.amplitude;
    }
    glm::vec3 operator()(const Pulse& s) const {
        if (!(elapsed_ms(s.start_time, now) < s.duration_ms)) return glm::vec3(0.0f);
        return pulse(s);
    }
    glm::vec3 operator()(const Rail& s) const { return rail(s, in); }
    glm::vec3 operator()(const Notch& s) const {
        const glm::vec3 d = in.cursor_position - s.position;
        const float len = glm::length(d);
        if (!(len > 0) || !(len <= s.size)) return glm::vec3(0.0f);
        return -(d / len) * s.strength;
    }
};

}  // namespace

glm::vec3 Force::get_force(const ForceInput& in, Micros now) { return std::visit(LawForce{in, now}, _law); }

bool Force::is_finished(Micros now) const noexcept {
    // A duration that is not a number finishes at once.
    if (const auto* p = std::get_if<Pulse>(&_law)) return !(elapsed_ms(p->start_time, now) < p->duration_ms);
    return false;
}

namespace {
void put(std::string& out, float v) { json::write_float(out, v); }
void put(std::string& out, glm::vec3 v) {
    out += '(';
    put(out, v.x);
    out += ", ";
    put(out, v.y);
    out += ", ";
    put(out, v.z);
    out += ')';
}
void put(std::string& out, glm::vec2 v) {
    out += '(';
    put(out, v.x);
    out += ", ";
    put(out, v.y);
    out += ')';
}
void put(std::string& out, const glm::mat3& m) {
    out += '[';
    put(out, m[0]);
    out += ", ";
    put(out, m[1]);
    out += ", ";
    put(out, m[2]);
    out += ']';
}
void put(std::string& out, bool b) { out += b ? "true" : "false"; }
void put(std::string& out, Micros t) { out += std::to_string(t.count()) + "us"; }
void put(std::string& out, const Wall& w);
void put(std::string& out, const PressureScaling& p);
template <class T>
void put(std::string& out, const std::optional<T>& o) {
    if (!o) {
        out += "None";
        return;
    }
    out += "Some(";
    put(out, *o);
    out += ')';
}

struct Fields {
    std::string& out;
    bool first = true;
    template <class T>
    Fields& operator()(std::string_view name, const T& v) {
        out += first ? " { " : ", ";
        first = false;
        out += name;
        out += ": ";
        put(out, v);
        return *this;
    }
    void end() { out += " }"; }
};

void put(std::string& out, const Wall& w) {
    out += "Wall";
    Fields f{out};
    f("position", w.position)("normal", w.normal)("strength", w.strength)("damping", w.damping).end();
}
void put(std::string& out, const PressureScaling& p) {
    out += "PressureScaling";
    Fields f{out};
    f("floor_position", p.floor_position)("floor_normal", p.floor_normal)("multiplier", p.multiplier)(
         "max_depth", p.max_depth)
        .end();
}
}  // namespace

std::string Force::debug_text() const {
    std::string out;
    std::visit(Overloaded{
                   [&](const Spring& s) {
                       out += "Spring";
                       Fields{out}("origin", s.origin)("stiffness", s.stiffness)("damping", s.damping).end();
                   },
                   [&](const StribeckDrag& s) {
                       out += "StribeckDrag";
                       Fields{out}("pressure_scaling", s.pressure_scaling)("fc", s.fc)("fs_fc_ratio", s.fs_fc_ratio)(
                           "vs", s.vs)("matrix", s.matrix)("velocity_filter", s.velocity_filter)
                           .end();
                   },
                   [&](const StokesDrag& s) {
                       out += "StokesDrag";
                       Fields{out}("coefficient", s.coefficient)("matrix", s.matrix).end();
                   },
                   [&](const Plane& s) {
                       out += "Plane";
                       Fields{out}("position", s.position)("normal", s.normal)("strength", s.strength)(
                           "damping", s.damping)
                           .end();
                   },
                   [&](const Wall& s) { put(out, s); },
                   [&](const Mousefloor& s) {
                       out += "Mousefloor(";
                       put(out, s.wall);
                       out += ')';
                   },
                   [&](const ScreenWall& s) {
                       out += "ScreenWall";
                       Fields{out}("normal", s.normal)("position", s.position)("strength", s.strength)(
                           "damping", s.damping)("mouse_plane_orientation", s.mouse_plane_orientation)
                           .end();
                   },
                   [&](const Pulse& s) {
                       out += "Pulse";
                       Fields{out}("direction", s.direction)("start_time", s.start_time)("amplitude", s.amplitude)(
                           "duration_ms", s.duration_ms)("velocity_scaled", s.velocity_scaled)
                           .end();
                   },
                   [&](const Rail& s) {
                       out += "Rail { dimensions: [";
                       for (std::uint8_t k = 0; k < s.count; ++k) {
                           if (k) out += ", ";
                           put(out, s.dimensions[k]);
                       }
                       out += "], position: ";
                       put(out, s.position);
                       out += ", strength: ";
                       put(out, s.strength);
                       out += " }";
                   },
                   [&](const Notch& s) {
                       out += "Notch";
                       Fields{out}("position", s.position)("strength", s.strength)("size", s.size).end();
                   },
               },
               _law);
    return out;
}

HIDForceManager::HIDForceManager(std::shared_ptr<const SteadyClock> clock, api::ForceSettings settings)
    : _clock(std::move(clock)), _settings(settings) {
    _forces.reserve(64);
    _steps.reserve(64);
    _path.reserve(4);
}

HIDForceManager::HIDForceManager(const HIDForceManager& o)
    : _clock(o._clock), _settings(o._settings), _active_monitor(o._active_monitor), _forces(o._forces),
      _monitors(o._monitors), _path(o._path), _path_active(o._path_active), _path_start(o._path_start),
      _path_stiffness(o._path_stiffness), _path_damping(o._path_damping), _setpoint(o._setpoint) {
    _forces.reserve(o._forces.capacity());
    _steps.reserve(o._steps.capacity());
    index_forces();
}

HIDForceManager& HIDForceManager::operator=(const HIDForceManager& o) {
    if (this != &o) *this = HIDForceManager(o);
    return *this;
}

void HIDForceManager::add_force_for(std::string_view owner, Force force) {
    _forces.push_back({std::string(owner), std::move(force)});
    index_forces();
}

void HIDForceManager::index_forces() {
    using Op = Step::Op;
    _steps.clear();
    _timed = false;
    bool open = false;  // the last step a run of screen walls with room for more
    for (auto& e : _forces) {
        auto& law = e.force._law;
        if (const auto* w = std::get_if<ScreenWall>(&law)) {
            if (!open) {
                _steps.push_back({.op = Op::ScreenWalls, .kind = ForceKind::ScreenWall, .count = 0});
                open = true;
            }
            auto& run = _steps.back();
            run.walls[run.count] = w;
            run.normal_x[run.count] = w->normal.x;
            run.normal_y[run.count] = w->normal.y;
            run.position[run.count] = w->position;
            open = ++run.count < Step::lanes;
            continue;
        }
        open = false;
        Step step{.kind = e.force.kind(), .law = std::visit([](auto& l) -> void* { return &l; }, law)};
        if (std::holds_alternative<Mousefloor>(law)) {
            step.op = Op::Mousefloor;
        } else if (const auto* d = std::get_if<StribeckDrag>(&law)) {
            const auto c = drag_constants(*d);
            step.op = c.scaled ? Op::ScaledDrag : Op::Drag;
            step.threshold = c.threshold;
            step.band = c.band;
            if (c.scaled) step.scale = d->pressure_scaling->multiplier - 1;
        } else if (const auto* p = std::get_if<Pulse>(&law)) {
            _timed = true;
            const auto last = last_active_us(p->duration_ms);
            step.start = p->start_time;
            step.last_active = last.value_or(0);
            if (!last) {
                step.op = Op::EndedPulse;
            } else if (p->velocity_scaled) {
                step.op = Op::VelocityPulse;
            } else if (p->direction) {
                step.op = Op::FixedPulse;
                step.force = *p->direction * p->amplitude;
            } else {
                step.op = Op::GripPulse;
            }
        }
        _steps.push_back(step);
    }
}

template <class Keep>
void HIDForceManager::remove_unless(Keep keep) {
    _forces.erase(std::remove_if(_forces.begin(), _forces.end(), [&](const Entry& e) { return !keep(e); }),
                  _forces.end());
    index_forces();
}

void HIDForceManager::clear_forces() {
    _active_monitor.reset();
    _path_active = false;
    remove_unless([](const Entry& e) { return e.owner != physical_owner; });
}

void HIDForceManager::clear_forces_except_mousefloor() {
    _active_monitor.reset();
    _path_active = false;
    remove_unless([](const Entry& e) { return e.owner != physical_owner || e.force.kind() == ForceKind::Mousefloor; });
}

void HIDForceManager::clear_forces_for(std::string_view owner) {
    remove_unless([&](const Entry& e) { return e.owner != owner; });
}

void HIDForceManager::clear_monitor_boundary_forces() {
    remove_unless([](const Entry& e) { return e.force.kind() != ForceKind::ScreenWall; });
}

glm::vec3 HIDForceManager::path_force(const ForceInput& input, Micros now) {
    if (_path.empty()) return glm::vec3(0.0f);
    const float t = seconds_between(_path_start, now);
    bool inside = false;
    for (const auto& s : _path)
        if (s.start_offset <= t && t < s.start_offset + s.duration) {
            float h = (t - s.start_offset) / s.duration;
            if (s.ease) h = h * h * h;
            _setpoint = s.start * (1 - h) + s.end * h;
            inside = true;
            break;
        }
    if (!inside) {
        _setpoint = _path.front().start;
        for (auto it = _path.rbegin(); it != _path.rend(); ++it)
            if (it->start_offset + it->duration <= t) {
                _setpoint = it->end;
                break;
            }
    }
    const auto& last = _path.back();
    if (t > last.start_offset + last.duration) return glm::vec3(0.0f);
    return -_path_stiffness * (input.cursor_position - _setpoint) - _path_damping * input.cursor_velocity;
}

glm::vec3 HIDForceManager::with_path(const ForceInput& input, Micros now, glm::vec3 sum) {
    return path_force(input, now) + sum;
}

void HIDForceManager::remove_finished(Micros now) {
    remove_unless([&](const Entry& e) { return !e.force.is_finished(now); });
}

// The per-frame sum, made once for each way the screen walls count, so that
// the loop tests neither whether they are active nor whether the gain is finite.
template <bool ScreenWalls, bool FiniteGain>
[[gnu::always_inline]] inline glm::vec3 HIDForceManager::sum_forces(const ForceInput& input, Micros now,
                                                                     float screen_wall_gain, bool& finished) {
    using Op = Step::Op;
    glm::vec3 sum(0.0f);
    const LawForce law{input, now};
    // A copy the drag's filter, written on the way, cannot alias, so that it stays in registers.
    const glm::vec2 mouse = input.mouse_position;
    const Step* const end = _steps.data() + _steps.size();
    for (const Step* st = _steps.data(); st != end; ++st) {
        void* const l = st->law;
        // A pulse's own test, `is_finished`'s, on integers.
        const auto active = [&] { return (now - st->start).count() <= st->last_active; };
        // The move set's ops first, tested in turn: a frame in Move sums the floor, the drag, a run of four
        // screen walls and the pulses.
        const Op op = st->op;
        if (op == Op::ScreenWalls) {
            if constexpr (ScreenWalls) {
                if constexpr (FiniteGain) {
                    // The sum starts at +0 and so is never -0: adding a law's zero changes none of its bits,
                    // and a wall the pointer is not beyond is passed over.
                    std::array<float, Step::lanes> c;
                    for (unsigned beyond = walls_beyond(mouse, *st, c); beyond; beyond &= beyond - 1) {
                        const auto k = static_cast<std::size_t>(std::countr_zero(beyond));
                        sum += law.push(*st->walls[k], c[k]) * screen_wall_gain;
                    }
                } else {
                    // A gain that is not finite makes NaN of a wall's zero as well.
                    for (std::size_t k = 0; k < st->count; ++k)
                        sum += law(*st->walls[k]) * screen_wall_gain;
                }
            }
        } else if (op == Op::ScaledDrag) {
            sum += stribeck<true>(*static_cast<StribeckDrag*>(l), st->threshold, st->band, st->scale, input);
        } else if (op == Op::Mousefloor) {
            sum += law(*static_cast<const Mousefloor*>(l));
        } else if (op == Op::GripPulse) {
            if (active())
                sum += -input.orientation[1] * static_cast<const Pulse*>(l)->amplitude;
            else
                finished = true;
        } else {
            switch (op) {
            case Op::Drag: sum += stribeck<false>(*static_cast<StribeckDrag*>(l), st->threshold, st->band, 0, input); break;
            case Op::FixedPulse:
                if (active())
                    sum += st->force;
                else
                    finished = true;
                break;
            case Op::VelocityPulse:
                if (active())
                    sum += -input.cursor_velocity * static_cast<const Pulse*>(l)->amplitude;
                else
                    finished = true;
                break;
            case Op::EndedPulse: finished = true; break;
            case Op::Other:
                switch (st->kind) {
                case ForceKind::Spring: sum += law(*static_cast<const Spring*>(l)); break;
                case ForceKind::StokesDrag: sum += law(*static_cast<const StokesDrag*>(l)); break;
                case ForceKind::Plane: sum += law(*static_cast<const Plane*>(l)); break;
                case ForceKind::Wall: sum += law(*static_cast<const Wall*>(l)); break;
                case ForceKind::Rail: sum += law(*static_cast<const Rail*>(l)); break;
                case ForceKind::Notch: sum += law(*static_cast<const Notch*>(l)); break;
                case ForceKind::ScreenWall:
                case ForceKind::StribeckDrag:
                case ForceKind::Mousefloor:
                case ForceKind::Pulse: break;
                }
                break;
            case Op::ScreenWalls:
            case Op::ScaledDrag:
            case Op::Mousefloor:
            case Op::GripPulse: break;
            }
        }
    }
    return sum;
}

glm::vec3 HIDForceManager::get_total_force(const ForceInput& input, bool screen_walls_active, float screen_wall_gain) {
    // Only pulses and the path ask the time.
    const Micros now = _timed || _path_active ? _clock->now() : Micros(0);
    bool finished = false;
    const float gain = screen_wall_gain;
    const glm::vec3 sum = !screen_walls_active    ? sum_forces<false, true>(input, now, gain, finished)
                          : std::isfinite(gain) ? sum_forces<true, true>(input, now, gain, finished)
                                                : sum_forces<true, false>(input, now, gain, finished);
    if (finished) remove_finished(now);
    // Without a path the sum as it is: +0 added to it would change none of its bits.
    if (_path_active) return with_path(input, now, sum);
    return sum;
}

void HIDForceManager::begin_move_gesture(float floor_position, glm::vec3 n) {
    const auto& s = _settings;
    add_force(Mousefloor{Wall{floor_position, n, s.mousefloor_stiffness, s.mousefloor_damping}});
    StribeckDrag drag;
    if (s.friction_pressure_multiplier > 1)
        drag.pressure_scaling = PressureScaling{floor_position, n, s.friction_pressure_multiplier, s.friction_pressure_max_depth};
    drag.fc = s.mouse_drag_kinectic_friction;
    drag.fs_fc_ratio = s.mouse_drag_static_to_kinectic_friction_ratio;
    drag.vs = s.mouse_drag_static_to_kinetic_velocity;
    glm::mat3 m(1.0f);
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) m[c][r] -= n[r] * n[c];
    drag.matrix = m;
    add_force(drag);
}

void HIDForceManager::begin_scroll_gesture(glm::vec3 origin, glm::vec3 a, glm::vec3 b) {
    const float k = _settings.scroll_force;
    add_force(Spring{origin, k, 0});
    const glm::vec3 n = glm::cross(a, b);
    add_force(Plane{glm::dot(origin, n), n, 5 * k, 0});
    add_force(Notch{origin, 0.3f, 0.005f});
    add_force(Rail{{a, b, glm::vec3(0.0f)}, 2, origin, 5 * k});
}

void HIDForceManager::update_monitor_walls(float x, float y, glm::vec3 floor_normal) {
    if (!_settings.monitor_forces_enabled || _monitors.empty()) return;
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < _monitors.size(); ++i) {
        const auto r = io::logical_rect(_monitors[i]);
        if (x >= r.left && x <= r.right && y >= r.top && y <= r.bottom) {
            found = i;
            break;
        }
    }
    if (!found || found == _active_monitor) return;
    if (_active_monitor)
        add_force(Pulse{std::nullopt, _clock->now(), _settings.monitor_transition_tick_amplitude,
                        _settings.monitor_transition_tick_duration, true});
    clear_monitor_boundary_forces();
    _active_monitor = found;
    const auto r = io::logical_rect(_monitors[*found]);
    const float k = _settings.monitor_wall_strength, c = _settings.monitor_wall_damping;
    add_force(make_screen_wall({1, 0}, r.left, k, c, floor_normal));
    add_force(make_screen_wall({0, 1}, r.top, k, c, floor_normal));
    add_force(make_screen_wall({-1, 0}, -r.right, k, c, floor_normal));
    add_force(make_screen_wall({0, -1}, -r.bottom, k, c, floor_normal));
}

void HIDForceManager::add_directional_pulse(glm::vec3 direction, float amplitude, float duration_ms) {
    const float sq = glm::dot(direction, direction);
    const glm::vec3 d = sq > 0 ? direction / std::sqrt(sq) : glm::vec3(0, 1, 0);
    add_force(Pulse{d, _clock->now(), amplitude, duration_ms, false});
}

void HIDForceManager::set_path(std::span<const PathSegment> segments, float stiffness, float damping) {
    _path.assign(segments.begin(), segments.end());
    _path_active = true;
    _path_start = _clock->now();
    _path_stiffness = stiffness;
    _path_damping = damping;
    _setpoint = segments.empty() ? glm::vec3(0.0f) : segments.front().start;
}

}  // namespace device_manager::hid::manager
