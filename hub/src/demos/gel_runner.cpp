#include "demos/gel_runner.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "framework/ordered_json.hpp"

namespace device_manager::demos::gel_runner {

namespace {

using framework::LogLevel;
using Json = device_manager::ordered_json;

constexpr std::size_t rows = 10, cols = 10;
constexpr double workspace_scale = 14.0 / 3.0;
constexpr double pellan_gain = 2.5;
constexpr double vertical_factor = 0.75;
constexpr double cursor_reach = 0.1;  // added to the node's radius
constexpr double contact_stiffness = 100;
constexpr double smallest_contact = 1e-7;
constexpr double longest_step = 0.001;  // s
constexpr std::chrono::milliseconds emit_interval{16};
constexpr std::chrono::milliseconds rate_window{1000};

}  // namespace

gel_sim::GelSim make_sheet() {
    gel_sim::GelSim sim;
    sim.gravity = {0, -9.81, 0};
    sim.stiffness = 25.0;
    sim.bend_stiffness = 0.5;
    sim.twist_stiffness = 0.1;
    gel_sim::create_grid(sim, rows, cols, {-0.45, 0, -0.45}, 0.1);
    return sim;
}

RestGrid rest_grid() {
    const auto sim = make_sheet();
    RestGrid g{rows, cols, {}};
    g.nodes.reserve(sim.nodes.size());
    for (const auto& n : sim.nodes) g.nodes.push_back({n.position.x, n.position.y, n.position.z});
    return g;
}

GelHandler::GelHandler(framework::AppHandle& app, ParamReceiver<GelParams> params,
                       std::shared_ptr<demo_link::Clock> clock)
    : _app(app), _params(std::move(params)), _clock(std::move(clock)) {}

void GelHandler::on_open() {
    _sim = make_sheet();
    _last_emit = _last_step = _window_start = _clock->now();
    _frames = _steps = _hz = _sim_hz = 0;
    _scale = 0;
}

void GelHandler::on_first_frame(bool pellan, bool left) {
    _pellan = pellan;
    _scale = workspace_scale;
    log(LogLevel::Info, demo_link::detected_text("gel", pellan, left, _scale));
}

void GelHandler::on_pass() {
    if (const auto p = _params.changed()) {
        _sim.stiffness = p->stiffness;
        for (auto& n : _sim.nodes) n.linear_damping = p->damping;
    }
}

void GelHandler::answer(Frame& frame) {
    _grip = device_frame::fast_parse_grip(frame.text);
    const double k = _pellan ? pellan_gain : 1.0;
    const auto& c = frame.cursor;
    _target = {_scale * k * c.x, _scale * vertical_factor * k * c.y, _scale * k * c.z};

    _contact = {};
    for (auto& n : _sim.nodes) n.external_force = {};
    const double reach = _sim.nodes.front().radius + cursor_reach;
    for (auto& n : _sim.nodes) {
        const gel_sim::Vec3 d{_target.x - n.position.x, _target.y - n.position.y, _target.z - n.position.z};
        const double r = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
        if (r < smallest_contact || r > reach) continue;
        const gel_sim::Vec3 p{d.x / r * contact_stiffness * (reach - r), d.y / r * contact_stiffness * (reach - r),
                              d.z / r * contact_stiffness * (reach - r)};
        n.external_force = {-p.x, -p.y, -p.z};
        _contact.x += p.x;
        _contact.y += p.y;
        _contact.z += p.z;
    }

    _reading = c;

    const double f = 3.0 / _scale * (_pellan ? 0.75 : 1.0);
    frame.wire.write_cursor_force(frame.answer, frame.device_id, f * _contact.x, f * _contact.y, f * _contact.z);
}

std::chrono::steady_clock::time_point GelHandler::advance() {
    const auto now = _clock->now();
    const double dt = std::min(std::chrono::duration<double>(now - _last_step).count(), longest_step);
    _last_step = now;
    gel_sim::step(_sim, dt);
    ++_steps;

    if (!_previous || !device_frame::same_reading(*_previous, _reading)) {
        _previous = _reading;
        ++_frames;
    }
    if (std::chrono::duration_cast<std::chrono::milliseconds>(now - _window_start) >= rate_window) {
        _hz = _frames;
        _sim_hz = _steps;
        _frames = _steps = 0;
        _window_start = now;
    }
    return now;
}

void GelHandler::on_frame(Frame& frame) { answer(frame); }

// After the send: the force is the contact of the sheet as the frame found
// it, so neither the step nor the sheet's event holds it up, and they run
// while the service answers. A frame whose force did not go out pushes none.
void GelHandler::on_sent() {
    const auto now = advance();
    if (std::chrono::duration_cast<std::chrono::milliseconds>(now - _last_emit) < emit_interval) return;
    _last_emit = now;
    emit_state();
}

void GelHandler::emit_state() {
    Json nodes = Json::array(), rots = Json::array();
    for (const auto& n : _sim.nodes) {
        nodes.push_back(Json::array({n.position.x, n.position.y, n.position.z}));
        const auto q = gel_sim::to_quaternion(n.orientation);
        rots.push_back(Json::array({q.x, q.y, q.z, q.w}));
    }
    // Members in byte order, whichever order the JSON type keeps.
    Json grid = Json::object();
    grid["cols"] = cols;
    grid["rows"] = rows;
    Json grip = Json::object();
    grip["a"] = _grip.a;
    grip["b"] = _grip.b;
    grip["c"] = _grip.c;
    grip["q"] = Json::array({_grip.x, _grip.y, _grip.z, _grip.w});
    Json state = Json::object();
    state["active"] = true;
    state["cursor"] = Json::array({_target.x, _target.y, _target.z});
    state["grid"] = std::move(grid);
    state["grip"] = std::move(grip);
    state["hz"] = _hz;
    state["nodes"] = std::move(nodes);
    state["rots"] = std::move(rots);
    state["sim_hz"] = _sim_hz;
    try {
        _app.emit("gel-state", state);
    } catch (...) {
        // A failed push is not the demo's matter; the next one follows.
    }
}

Task<void> run(framework::AppHandle& app, std::string device_id, std::optional<std::string> preset_override,
               StopReceiver stop, ParamReceiver<GelParams> params) {
    auto running = run(app, std::move(device_id), std::move(preset_override), std::move(stop), std::move(params),
                       demo_link::Services::platform(app));
    co_await std::move(running);
}

Task<void> run(framework::AppHandle& app, std::string device_id, std::optional<std::string> preset_override,
               StopReceiver stop, ParamReceiver<GelParams> params, demo_link::Services services) {
    GelHandler handler(app, std::move(params), services.clock);
    demo_link::Spec spec{"gel", device_frame::session_configure_json("co.korva.hub::demo-gel")};
    auto linking = demo_link::run(std::move(spec), std::move(device_id), std::move(preset_override), std::move(stop),
                                  handler, std::move(services));
    co_await std::move(linking);
}

}  // namespace device_manager::demos::gel_runner
