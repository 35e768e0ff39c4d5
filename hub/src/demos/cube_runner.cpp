#include "demos/cube_runner.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

#include "framework/ordered_json.hpp"

namespace device_manager::demos::cube_runner {

namespace {

using framework::LogLevel;
using Json = device_manager::ordered_json;
using std::chrono::milliseconds;

constexpr double workspace_scale = 14.0 / 3.0;
constexpr double start_distance = cube_sim::START_TARGET_RADIUS + cube_sim::CURSOR_RADIUS;
constexpr double hit_radius_squared = 0.09 * 0.09;
constexpr std::uint32_t targets_per_round = 3;
constexpr double target_extent = 0.2625;  // seven tenths of the half size
constexpr double round_spin = 8;          // rad/s
constexpr double bump_force = 2.5;
constexpr milliseconds bump_length{60};
constexpr double longest_step = 0.001;  // s
constexpr milliseconds emit_interval{16};
constexpr milliseconds rate_window{1000};
constexpr double pellan_inertia = 1.33;

double uniform(std::mt19937_64& rng) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }


std::uint64_t whole_ms(TimePoint from, TimePoint to) {
    const auto ms = std::chrono::duration_cast<milliseconds>(to - from).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

const char* phase_text(Phase p) {
    switch (p) {
    case Phase::Idle: return "idle";
    case Phase::Spinning: return "spinning";
    case Phase::Finished: return "finished";
    }
    return "idle";
}

}  // namespace

Vec3 GameState::start_round(Vec3 cursor, Vec3 start_position, TimePoint now) {
    phase = Phase::Spinning;
    round_start = now;
    final_elapsed_ms = 0;
    targets_hit = 0;
    const Vec3 d = cursor - start_position;
    const double n = length(d);
    bump_direction = n > 1e-9 ? d / n : Vec3{0, 0, 1};
    bump_until = now + bump_length;
    target = random_face_target(std::nullopt);
    ++target_seq;
    on_target = false;
    const double z = std::uniform_real_distribution<double>(-1.0, 1.0)(rng);
    const double phi = std::uniform_real_distribution<double>(0.0, 2 * std::numbers::pi)(rng);
    const double r = std::sqrt(1 - z * z);
    return {std::cos(phi) * r, std::sin(phi) * r, z};
}

void GameState::register_face_hit(Vec3 direction, TimePoint now) {
    bump_direction = direction;
    bump_until = now + bump_length;
    ++targets_hit;
    std::optional<cube_sim::Face> avoid;
    if (target) avoid = cube_sim::Face{target->axis, target->sign};
    if (targets_hit >= targets_per_round) {
        if (round_start) final_elapsed_ms = whole_ms(*round_start, now);
        phase = Phase::Finished;
        target.reset();
    } else {
        target = random_face_target(avoid);
    }
    ++target_seq;
}

FaceTarget GameState::random_face_target(std::optional<cube_sim::Face> avoid) {
    FaceTarget t;
    do {
        t.axis = std::uniform_int_distribution<int>(0, 2)(rng);
        const auto draw = static_cast<std::uint32_t>(rng() >> 32);
        t.sign = draw & 0x8000'0000u ? 1.0 : -1.0;
    } while (avoid && avoid->axis == t.axis && avoid->sign == t.sign);
    t.u = uniform(rng) * (2 * target_extent) - target_extent;
    t.v = uniform(rng) * (2 * target_extent) - target_extent;
    return t;
}

std::uint64_t wall_clock_seed() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

CubeHandler::CubeHandler(framework::AppHandle& app, ParamReceiver<cube_sim::CubeParams> params,
                         std::shared_ptr<demo_link::Clock> clock, std::uint64_t seed)
    : _app(app), _params(std::move(params)), _clock(std::move(clock)), _p(_params.current()), _game(seed) {}

void CubeHandler::on_open() {
    _sim = cube_sim::CubeSim{};
    _last_step = _last_emit = _window_start = _clock->now();
    _steps = _distinct = _hz = _sim_hz = 0;
    _previous.reset();
}

void CubeHandler::on_first_frame(bool pellan, bool left) {
    _pellan = pellan;
    _scale = workspace_scale;
    log(LogLevel::Info, demo_link::detected_text("cube", pellan, left, _scale));
}

void CubeHandler::on_frame(Frame& frame) {
    _grip = device_frame::fast_parse_grip(frame.text);
    const auto& raw = frame.cursor;
    const double a = _pellan ? 2.5 : 1.0, b = _pellan ? 1.875 : 0.75;
    _cursor = {_scale * raw.x * a, _scale * raw.y * b, _scale * raw.z * a};

    if (auto changed = _params.changed()) _p = *changed;
    cube_sim::CubeParams p = _p;
    if (_pellan) p.inertia *= pellan_inertia;

    const auto now = _clock->now();
    const Vec3 start{p.target_position[0], p.target_position[1], p.target_position[2]};
    const bool touching = length(_cursor - start) < start_distance && _game.phase != Phase::Spinning;
    if (touching && !_game.start_touched) {
        const Vec3 v = _game.start_round(_cursor, start, now);
        const double n = length(v);
        if (n > 1e-6) _sim.angular_velocity = v / n * round_spin;
    }
    _game.start_touched = touching;

    const auto contact = cube_sim::collide(_sim, _cursor, p, cube_sim::CURSOR_RADIUS);
    _display = contact.display;
    const double dt = std::min(std::chrono::duration<double>(now - _last_step).count(), longest_step);
    _last_step = now;
    cube_sim::step(_sim, _cursor, contact.force, p, dt);
    ++_steps;

    if (_game.phase == Phase::Spinning && _game.target) {
        const auto hit_on = [&](const FaceTarget& t) {
            if (!_sim.contact || _sim.contact->axis != t.axis || _sim.contact->sign != t.sign) return false;
            const auto [u, v] = cube_sim::face_coordinates(_sim.proxy, t.axis);
            return (u - t.u) * (u - t.u) + (v - t.v) * (v - t.v) < hit_radius_squared;
        };
        if (!hit_on(*_game.target)) {
            _game.on_target = false;
        } else if (!_game.on_target) {
            _game.on_target = true;
            Vec3 normal{};
            at(normal, _game.target->axis) = _game.target->sign;
            normal = rotate(_sim.orientation, normal);
            normal = normal / length(normal);
            _game.register_face_hit(normal, now);
            _game.on_target = _game.target && _game.phase == Phase::Spinning && hit_on(*_game.target);
        }
    }

    if (!_previous || !device_frame::same_reading(*_previous, raw)) {
        _previous = raw;
        ++_distinct;
    }
    if (std::chrono::duration_cast<milliseconds>(now - _window_start) >= rate_window) {
        _hz = _distinct;
        _sim_hz = _steps;
        _distinct = _steps = 0;
        _window_start = now;
    }

    Vec3 force{};
    if (_game.bump_until) {
        if (now < *_game.bump_until) force += _game.bump_direction * bump_force;
        else _game.bump_until.reset();
    }
    if (!p.haptics_disabled) force += contact.force;
    force = force * (3.0 / _scale * (_pellan ? 0.75 : 1.0));
    frame.wire.write_cursor_force(frame.answer, frame.device_id, force.x, force.y, force.z);
}

void CubeHandler::on_sent() {
    const auto now = _clock->now();
    if (std::chrono::duration_cast<milliseconds>(now - _last_emit) < emit_interval) return;
    _last_emit = now;
    emit_state();
}

void CubeHandler::emit_state() {
    const auto& q = _sim.orientation;
    // Members in byte order, whichever order the JSON type keeps.
    Json cube = Json::object();
    cube["q"] = Json::array({q.x, q.y, q.z, q.w});
    Json face_target = nullptr;
    if (const auto& t = _game.target) {
        const Vec3 local = cube_sim::face_point(t->axis, t->sign * _sim.half_size, t->u, t->v);
        face_target = Json::object();
        face_target["local"] = Json::array({local.x, local.y, local.z});
        face_target["seq"] = _game.target_seq;
    }
    std::uint64_t elapsed = 0;
    if (_game.phase == Phase::Spinning && _game.round_start) elapsed = whole_ms(*_game.round_start, _clock->now());
    if (_game.phase == Phase::Finished) elapsed = _game.final_elapsed_ms;
    Json game = Json::object();
    game["elapsed_ms"] = elapsed;
    game["phase"] = phase_text(_game.phase);
    game["targets_hit"] = _game.targets_hit;
    game["targets_total"] = targets_per_round;
    Json grip = Json::object();
    grip["a"] = _grip.a;
    grip["b"] = _grip.b;
    grip["c"] = _grip.c;
    grip["q"] = Json::array({_grip.x, _grip.y, _grip.z, _grip.w});
    Json state = Json::object();
    state["cube"] = std::move(cube);
    state["cursor"] = Json::array({_display.x, _display.y, _display.z});
    state["face_target"] = std::move(face_target);
    state["game"] = std::move(game);
    state["grip"] = std::move(grip);
    state["hz"] = _hz;
    state["sim_hz"] = _sim_hz;
    try {
        _app.emit("cube-state", state);
    } catch (...) {
        // A failed push is not the demo's matter; the next one follows.
    }
}

Task<void> run(framework::AppHandle& app, std::string device_id, std::optional<std::string> preset_override,
               StopReceiver stop, ParamReceiver<cube_sim::CubeParams> params) {
    auto running = run(app, std::move(device_id), std::move(preset_override), std::move(stop), std::move(params),
                       demo_link::Services::platform(app), wall_clock_seed());
    co_await std::move(running);
}

Task<void> run(framework::AppHandle& app, std::string device_id, std::optional<std::string> preset_override,
               StopReceiver stop, ParamReceiver<cube_sim::CubeParams> params, demo_link::Services services,
               std::uint64_t seed) {
    CubeHandler handler(app, std::move(params), services.clock, seed);
    demo_link::Spec spec{"cube", device_frame::session_configure_json("co.korva.hub::demo-cube")};
    auto linking = demo_link::run(std::move(spec), std::move(device_id), std::move(preset_override), std::move(stop),
                                  handler, std::move(services));
    co_await std::move(linking);
}

}  // namespace device_manager::demos::cube_runner
