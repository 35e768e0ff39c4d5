#include "hid/manager/hid_manager.hpp"
#include "hid/manager/overloaded.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include "hid/dsl/default_gestures.hpp"
#include "hid/report.hpp"

namespace device_manager::hid::manager {

namespace {

constexpr float degrees_per_radian = 57.29578f;
constexpr Micros app_update_period{500000};
constexpr Micros rate_window{500000};
constexpr Micros rate_period{100000};

bool floor_state(HIDGesture g) {
    return g == HIDGesture::Move || g == HIDGesture::None || g == HIDGesture::JustAboveFloor;
}

glm::mat3 diagonal(float x, float y, float z) {
    glm::mat3 m(0.0f);
    m[0][0] = x;
    m[1][1] = y;
    m[2][2] = z;
    return m;
}

// The workspace offset of each device family, m.
glm::vec3 family_offset(api::DeviceKind kind) {
    switch (kind) {
    case api::DeviceKind::Pellan: return {0.09697834f, -0.08839118f, 0};
    case api::DeviceKind::Torvik: return {0.01043734f, -0.1325241f, 0};
    case api::DeviceKind::None: break;
    }
    return glm::vec3(0.0f);
}

bool same_bits(glm::vec3 a, glm::vec3 b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

Angles decompose(const glm::mat3& r) noexcept {
    // Row-column entries of Rx(a)·Ry(b)·Rz(c); glm indexes [column][row].
    Angles out;
    out.roll = std::asin(std::clamp(r[2][0], -1.0f, 1.0f));
    out.pitch = std::atan2(-r[2][1], r[2][2]);
    out.yaw = std::atan2(-r[1][0], r[0][0]);
    return out;
}

void TimestampWindow::push(Micros t) {
    if (_t.size() == _t.capacity() && _head > 0) {
        _t.erase(_t.begin(), _t.begin() + static_cast<std::ptrdiff_t>(_head));
        _head = 0;
    }
    _t.push_back(t);
}

void TimestampWindow::drop_older_than(Micros now, Micros span) {
    while (_head < _t.size() && now - _t[_head] > span) ++_head;
    if (_head == _t.size()) {
        _t.clear();
        _head = 0;
    }
}

HIDManager::HIDManager(Collaborators collaborators, std::unique_ptr<GestureLanguage> gestures,
                       const api::HIDSettings& settings)
    : _c(std::move(collaborators)),
      _gestures(std::move(gestures)),
      _settings(settings),
      _gesture_objects(gestures::make_built_in_gestures()),
      _state_machine(settings.gesture_transition_settings),
      _mouse(_c.driver, settings.mouse_controller_settings),
      _forces(_c.clock, settings.force_settings) {
    _start_time = _last_data_time = _c.clock->now();
    _commands.reserve(32);
    _dsl_commands.reserve(64);
    _names.reserve(16);
    _context.active_gestures.reserve(16);
    _context.held_keys.reserve(16);
    _last_dsl_names.reserve(16);
    _debug.dsl_gestures.reserve(16);
    _debug.sm_gesture.reserve(32);
    if (!_c.monitors.empty()) set_monitors(_c.monitors);
    resolve_watched_keys();
}

float HIDManager::yaw_of(const api::HIDSettings& s) const noexcept {
    return s.device_orientation + (s.device_kind == api::DeviceKind::Torvik ? 90.0f : 0.0f);
}
float HIDManager::device_yaw() const noexcept { return yaw_of(_settings); }

void HIDManager::set_monitors(const std::vector<framework::MonitorInfo>& monitors) {
    if (_mouse.set_monitors(monitors) == 0) return;
    _forces.set_monitors(_mouse.monitors());
}

void HIDManager::set_output_driver(std::shared_ptr<io::OutputDriver> driver) {
    _c.driver = driver;
    _mouse.set_output_driver(std::move(driver));
}

void HIDManager::resolve_watched_keys() {
    _watched.clear();
    if (!_gestures || !_c.keys) return;
    for (const auto& name : _gestures->watched_keys()) _watched.emplace_back(name, _c.keys->resolve(name));
}

void HIDManager::set_held_keys(std::shared_ptr<HeldKeys> keys) {
    _c.keys = std::move(keys);
    resolve_watched_keys();
}

void HIDManager::install_gestures(std::vector<dsl::CompiledGesture> set) {
    if (!_gestures) return;
    _dsl_commands.clear();
    _gestures->reload(std::move(set), _dsl_commands);
    execute_dsl_commands(_dsl_commands);
    resolve_watched_keys();
}

void HIDManager::apply_settings(const api::HIDSettings& next) {
    const float yaw_old = yaw_of(_settings), yaw_new = yaw_of(next);
    const auto s = state();
    if (!(yaw_old == yaw_new) && (s == HIDGesture::Idle || s == HIDGesture::MovingToIdle)) {
        end_gesture(s, HIDGesture::None);
        start_gesture(HIDGesture::None);
        _state_machine.set_states(HIDGesture::None, HIDGesture::None);
    }
    _settings = next;
    _forces.set_settings(next.force_settings);
    _mouse.set_mouse_settings(next.mouse_controller_settings);
    _state_machine.set_settings(next.gesture_transition_settings);

    const glm::vec3 idle = turn_about_z({next.idle_position.x, next.idle_position.y, 0}, -yaw_new);
    _stored.idle_position = {idle.x, idle.y, next.idle_position.z - 0.02f};
    const float w = next.workspace_orientation * 0.017453292f;
    _floor_normal = {0, -std::sin(w), std::cos(w)};
    _floor_offset = glm::dot(_floor_normal, turn_about_z(family_offset(next.device_kind), -yaw_new)) +
                    next.mousefloor_position - 0.02f;
    if (!next.mouse_controller_settings.absolute_movement) _mouse.set_calibration(std::nullopt);
}

std::optional<ControllerFrameError> HIDManager::process_data_from_controller(std::string_view snapshot) {
    auto read = _reader.parse_text(snapshot, _walls_active, _speed_filter, device_yaw(),
                                   _settings.force_settings.monitor_wall_velocity_shutoff);
    if (!read.frame) return std::move(read.error);
    _frame = *read.frame;
    _speed_filter = _frame.speed_filter;
    if (_frame.slow_state_change) _walls_active = *_frame.slow_state_change;
    const Micros now = _c.clock->now();
    const float dt = std::min(seconds_between(_last_data_time, now), 0.1f);
    _last_data_time = now;
    _wall_gain = _walls_active ? std::min(_wall_gain + 3.3333333f * dt, 1.0f) : std::max(_wall_gain - 20 * dt, 0.0f);
    return std::nullopt;
}

gestures::GestureFrame HIDManager::gesture_frame() const {
    gestures::GestureFrame f;
    f.stored = _stored;
    f.settings = &_settings;
    f.uv = gestures::floor_coordinates(_frame.cursor_position, _floor_normal, _floor_offset);
    f.uv_previous = gestures::floor_coordinates(_previous_frame.cursor_position, _floor_normal, _floor_offset);
    f.position = _frame.cursor_position;
    f.velocity = _frame.cursor_velocity;
    f.orientation = _frame.orientation;
    f.previous_position = _previous_frame.cursor_position;
    f.previous_orientation = _previous_frame.orientation;
    f.floor_normal = _floor_normal;
    f.floor_offset = _floor_offset;
    f.idle_animation_time = _settings.gesture_transition_settings.idle_animation_time;
    f.setpoint = _forces.setpoint();
    f.buttons = _frame.buttons;
    f.previous_buttons = _previous_frame.buttons;
    f.now = _c.clock->now();
    return f;
}

void HIDManager::start_gesture(HIDGesture s) {
    auto& g = _gesture_objects[static_cast<std::size_t>(s)];
    if (!g) return;
    _commands.clear();
    g->start(gesture_frame(), _commands);
    execute_commands(_commands);
}

void HIDManager::end_gesture(HIDGesture s, HIDGesture next) {
    auto& g = _gesture_objects[static_cast<std::size_t>(s)];
    if (!g) return;
    _commands.clear();
    g->end(gesture_frame(), next, _commands);
    execute_commands(_commands);
}

void HIDManager::process_frame() {
    // 1. The focused application, at most every 500 ms.
    if (_c.application && _c.clock->now() - _app_updated > app_update_period) {
        _c.application->update_active_app();
        _app_updated = _c.clock->now();
    }
    const Micros now = _c.clock->now();

    // 2. The transition variables.
    HIDGestureTransitionVariables v;
    v.stored = _stored;
    v.floor_distance = glm::dot(_floor_normal, _frame.cursor_position) - _floor_offset;
    v.previous_floor_distance = glm::dot(_floor_normal, _previous_frame.cursor_position) - _floor_offset;
    v.grip_axis_up = (_frame.cursor_position.z - _frame.grip_end_position.z) / grip_length;
    v.speed = _frame.speed_filter.value;
    v.seconds_since_start = seconds_between(_start_time, now);
    v.now = now;
    v.button_a = _frame.buttons.a;
    v.button_b = _frame.buttons.b;
    v.button_c = _frame.buttons.c;
    v.grip_end_below_zero = _frame.grip_end_low_point.z < 0;
    v.calibrated = _mouse.calibration().has_value();
    v.absolute_movement = _settings.mouse_controller_settings.absolute_movement;
    v.dsl_gesture_active = _gestures && _gestures->any_active();

    // 3. A change of state ends the old gesture and starts the new one.
    if (_state_machine.transition_state(v) && state() != HIDGesture::DslActive) {
        if (previous_state() != HIDGesture::DslActive) end_gesture(previous_state(), state());
        start_gesture(state());
    }

    // 4-6. The gesture language's context and inputs.
    const Angles angles = decompose(_frame.orientation);
    if (_c.application) _c.application->current_app_name(_context.app_name);
    if (_c.browser) _c.browser->current_url(_context.url);
    _context.active_gestures.clear();
    if (_gestures) _gestures->append_active_gesture_names(_context.active_gestures);
    if (state() == HIDGesture::Move || state() == HIDGesture::Scroll || state() == HIDGesture::JustAboveFloor)
        _context.active_gestures.push_back(name(state()));
    _context.held_keys.clear();
    if (_c.keys)
        for (const auto& [key, codes] : _watched)
            if (_c.keys->held(codes)) _context.held_keys.push_back(key);
    _context.values = {_frame.cursor_position.x, _frame.cursor_position.y, _frame.cursor_position.z,
                       angles.yaw * degrees_per_radian, angles.pitch * degrees_per_radian,
                       angles.roll * degrees_per_radian, v.floor_distance};
    _context.button_a = v.button_a;
    _context.button_b = v.button_b;
    _context.button_c = v.button_c;

    const Angles turn = decompose(glm::transpose(_previous_frame.orientation) * _frame.orientation);
    const glm::vec3 d = _frame.cursor_position - _previous_frame.cursor_position;
    const glm::vec2 planar = gestures::floor_coordinates(_frame.cursor_position, _floor_normal, _floor_offset) -
                             gestures::floor_coordinates(_previous_frame.cursor_position, _floor_normal, _floor_offset);
    _deltas = {turn.yaw, turn.pitch, turn.roll, d.x, d.y, d.z, planar.x, planar.y};
    const dsl::Anchor anchor{_frame.cursor_position.x, _frame.cursor_position.y, _frame.cursor_position.z};

    // 7-8. The gesture language's step and its commands.
    _dsl_commands.clear();
    if (_gestures) _gestures->step(_context, _deltas, anchor, _dsl_commands);
    execute_dsl_commands(_dsl_commands);

    // 9. The active names, to the pages when they change.
    _names.clear();
    if (_gestures) _gestures->append_active_gesture_names(_names);
    if (!std::equal(_names.begin(), _names.end(), _last_dsl_names.begin(), _last_dsl_names.end())) {
        _last_dsl_names.assign(_names.begin(), _names.end());
        if (_c.events) _c.events->emit("dsl-active-gestures", _last_dsl_names);
    }

    // 10. Grip clicks and a drag let go outside the floor states.
    grip_buttons(v.dsl_gesture_active);
    if (!floor_state(state())) _tap.force_awaiting_lift(_mouse);

    // 11. The current gesture's update.
    if (auto& g = _gesture_objects[static_cast<std::size_t>(state())]) {
        _commands.clear();
        g->update(gesture_frame(), _commands);
        execute_commands(_commands);
    }

    // 12. Tap-to-click.
    {
        const auto& ms = _settings.mouse_controller_settings;
        const auto& fs = _settings.force_settings;
        gestures::TapInputs in;
        in.pointer = {_mouse.position().first, _mouse.position().second};
        in.distance = v.floor_distance;
        in.scroll_floor = _settings.gesture_transition_settings.scroll_floor_position;
        in.pulse_strength = fs.tap_pulse_strength;
        in.pulse_duration = fs.tap_pulse_duration;
        in.time_window = ms.tap_time_window_ms;
        in.debounce = ms.tap_debounce_ms;
        in.double_tap_window = ms.double_tap_window_ms;
        in.pulse_direction = _frame.orientation[2];
        in.vertical_distance = ms.tap_to_click_vertical_distance;
        in.max_movement = ms.tap_to_click_maximum_mouse_movement_pixels;
        in.state = state();
        in.button_a = v.button_a;
        in.enabled = ms.tap_to_click_enabled;
        in.drag_enabled = ms.tap_to_drag_enabled;
        _tap.check(in, _c.clock->now(), _forces, _mouse);
    }

    // 13-16.
    _previous_frame = _frame;
    haptic_hint(_c.clock->now());
    frame_rates(_c.clock->now());
    publish_debug();
}

void HIDManager::grip_buttons(bool dsl_was_active) {
    const auto& now = _frame.buttons;
    const auto& before = _previous_frame.buttons;
    const bool suppressed = state() == HIDGesture::CalibrateAbsoluteMove || dsl_was_active ||
                            (_gestures && _gestures->any_active());
    if (!suppressed) {
        if (now.a != before.a || now.b != before.b || now.c != before.c) {
            _mouse.sarn_grip_mouse_click({now.a, now.b, now.c}, {before.a, before.b, before.c});
            if (now.a != before.a) _grip_left_down = now.a;
            if (now.b != before.b) _grip_right_down = now.b;
        }
        return;
    }
    // Only presses are held back: a button this path pressed is always let go.
    const auto& driver = _mouse.output_driver();
    if (before.a && !now.a && _grip_left_down) {
        if (driver) driver->button(io::MouseButton::Left, io::InputDirection::Release);
        _grip_left_down = false;
    }
    if (before.b && !now.b && _grip_right_down) {
        if (driver) driver->button(io::MouseButton::Right, io::InputDirection::Release);
        _grip_right_down = false;
    }
}

void HIDManager::haptic_hint(Micros now) {
    if (!_c.browser) return;
    auto element = _c.browser->current_haptic_element();
    if (element == _haptic_element) return;
    _forces.clear_forces_for(haptic_web_owner);
    if (element && element->haptic_type == "bump")
        _forces.add_force_for(haptic_web_owner, Pulse{std::nullopt, now, std::clamp(element->intensity * 0.25f, 0.0f, 1.0f),
                                                      element->duration_ms, false});
    _haptic_element = std::move(element);
}

void HIDManager::frame_rates(Micros now) {
    const Micros t = now - _start_time;
    _frame_times.push(t);
    if (!_device_position || !same_bits(*_device_position, _frame.cursor_position)) {
        _device_position = _frame.cursor_position;
        ++_device_frames;
        _device_times.push(t);
    }
    _frame_times.drop_older_than(t, rate_window);
    _device_times.drop_older_than(t, rate_window);
    if (t - _last_emission < rate_period) return;
    auto rate = [&](const TimestampWindow& w) {
        if (w.size() < 2) return 0.0;
        return static_cast<double>(w.size() - 1) * 1e6 / static_cast<double>((t - w.oldest()).count());
    };
    if (_c.events) {
        _c.events->emit("hid-device-framerate-update", rate(_device_times));
        _c.events->emit("hid-framerate-update", rate(_frame_times));
    }
    _last_emission = t;
}

void HIDManager::publish_debug() {
    _debug.mouse_x = _mouse.position().first;
    _debug.mouse_y = _mouse.position().second;
    _debug.sm_gesture.assign(name(state()));
    _debug.dsl_gestures.resize(_names.size());
    for (std::size_t i = 0; i < _names.size(); ++i) _debug.dsl_gestures[i].assign(_names[i]);
    publish_hid_debug_state(_debug, _c.clock);
}

void HIDManager::execute_commands(const gestures::Commands& commands) {
    namespace c = gestures::command;
    const auto& fs = _settings.force_settings;
    for (const auto& command : commands)
        std::visit(Overloaded{
                       [&](const c::MoveMouse& m) {
                           _mouse.move_mouse(m.uv.x, m.uv.y, m.uv_previous.x, m.uv_previous.y, m.speed);
                           _forces.update_monitor_walls(_mouse.position().first, _mouse.position().second,
                                                        _floor_normal);
                       },
                       [&](const c::Scroll& s) {
                           if (!_mouse.scroll_mouse(s.position) || !(fs.scroll_pulse_strength > 0)) return;
                           // A spacing of 0 pulses on every tick, as 1 does.
                           if (++_scroll_pulse_count < fs.scroll_pulse_spacing) return;
                           _scroll_pulse_count = 0;
                           _forces.add_force(Pulse{std::nullopt, _c.clock->now(), fs.scroll_pulse_strength,
                                                   fs.scroll_pulse_duration, false});
                       },
                       [&](const c::ClampToNearestMonitor&) { _mouse.place_on_nearest_monitor(); },
                       [&](const c::ConfigureScroll& s) { _mouse.set_scroll_plane(s.anchor, s.u, s.v); },
                       [&](const c::BeginMoveGesture& b) { _forces.begin_move_gesture(b.floor_offset, b.floor_normal); },
                       [&](const c::BeginScrollGesture& b) {
                           _forces.begin_scroll_gesture(b.anchor, b.u, b.v);
                           _scroll_pulse_count = 0;
                       },
                       [&](const c::AddFloorWalls& w) {
                           _forces.add_force(Wall{w.position, w.normal, fs.mousefloor_stiffness, fs.mousefloor_damping});
                           _forces.add_force(
                               Wall{0.005f - w.position, -w.normal, fs.mousefloor_stiffness, fs.mousefloor_damping});
                       },
                       [&](const c::AddFloorTop& t) {
                           _forces.add_force(
                               Plane{t.position, t.normal, fs.mousefloor_stiffness * fs.floor_top_strength_ratio, 0});
                       },
                       [&](const c::AddIdleSpring& s) {
                           _forces.add_force(Spring{s.position, fs.idle_strength, fs.idle_damping});
                       },
                       [&](const c::SetIdlePath& p) {
                           _forces.set_path(std::span<const PathSegment>(p.segments.data(), p.count), fs.idle_strength,
                                            fs.idle_damping);
                       },
                       [&](const c::ClearForces&) { _forces.clear_forces(); },
                       [&](const c::ClearForcesExceptMousefloor&) { _forces.clear_forces_except_mousefloor(); },
                       [&](const c::SetCalibration& s) { _mouse.set_calibration(s.rectangle); },
                       [&](const c::SetWaitingForIdleSince& s) { _stored.waiting_for_idle_since = s.at; },
                       [&](const c::SetMovingToIdleSince& s) { _stored.moving_to_idle_since = s.at; },
                       [&](const c::SetIdleMinDistance& s) { _stored.idle_min_distance = s.value; },
                       [&](const c::SetIdleDistance& s) { _stored.idle_distance = s.value; },
                       [&](const c::SetIdleAnimationDeviation& s) { _stored.idle_animation_deviation = s.value; },
                   },
                   command);
}

void HIDManager::execute_dsl_commands(const std::vector<dsl::DslOutputCommand>& commands) {
    namespace c = dsl::command;
    const auto& driver = _mouse.output_driver();
    for (const auto& command : commands)
        std::visit(Overloaded{
                       [&](const c::ButtonPress& b) {
                           if (driver) driver->button(b.button, io::InputDirection::Press);
                       },
                       [&](const c::ButtonRelease& b) {
                           if (driver) driver->button(b.button, io::InputDirection::Release);
                       },
                       [&](const c::KeyPress& k) {
                           if (driver) driver->key(k.key, io::InputDirection::Press);
                       },
                       [&](const c::KeyRelease& k) {
                           if (driver) driver->key(k.key, io::InputDirection::Release);
                       },
                       [&](const c::MoveMouse& m) {
                           if (m.dx != 0 || m.dy != 0) _mouse.step_pointer(static_cast<float>(m.dx), static_cast<float>(m.dy));
                       },
                       [&](const c::Scroll& s) {
                           if (driver && s.amount != 0)
                               driver->scroll(s.amount, s.axis == 0 ? io::ScrollAxis::Horizontal : io::ScrollAxis::Vertical);
                       },
                       [&](const c::AddForces& a) {
                           const std::string_view owner = a.name ? std::string_view(*a.name) : std::string_view();
                           const glm::vec3 anchor(a.anchor[0], a.anchor[1], a.anchor[2]);
                           namespace f = dsl::force;
                           for (const auto& primitive : a.forces)
                               std::visit(Overloaded{
                                              [&](const f::Spring& s) {
                                                  _forces.add_force_for(owner, Spring{anchor, s.stiffness, s.damping});
                                              },
                                              [&](const f::Drag& s) {
                                                  _forces.add_force_for(owner, StribeckDrag{std::nullopt, s.fc, s.fs_fc_ratio, s.vs,
                                                                                            diagonal(s.mask_x, s.mask_y, s.mask_z),
                                                                                            glm::vec3(0.0f)});
                                              },
                                              [&](const f::Rail& s) {
                                                  Rail r;
                                                  r.dimensions[0] = {s.axis_x, s.axis_y, s.axis_z};
                                                  r.count = 1;
                                                  r.position = anchor;
                                                  r.strength = s.strength;
                                                  _forces.add_force_for(owner, r);
                                              },
                                              [&](const f::Plane& s) {
                                                  const glm::vec3 n(s.normal_x, s.normal_y, s.normal_z);
                                                  _forces.add_force_for(owner, Plane{glm::dot(anchor, n), n, s.strength, s.damping});
                                              },
                                              [&](const f::StokesDrag& s) {
                                                  _forces.add_force_for(
                                                      owner, StokesDrag{s.coefficient, diagonal(s.mask_x, s.mask_y, s.mask_z)});
                                              },
                                              [&](const f::Pulse& s) {
                                                  _forces.add_force_for(
                                                      owner, Pulse{glm::vec3(s.direction_x, s.direction_y, s.direction_z),
                                                                   _c.clock->now(), s.amplitude, s.duration, s.velocity_scaled});
                                              },
                                          },
                                          primitive);
                       },
                       [&](const c::RemoveForces& r) {
                           if (r.name) _forces.clear_forces_for(*r.name);
                       },
                       [&](const c::Pulse& p) {
                           _forces.add_force_for(p.name ? std::string_view(*p.name) : std::string_view(),
                                                 Pulse{std::nullopt, _c.clock->now(), p.strength, p.duration, false});
                       },
                   },
                   command);
}

void RuntimeGestureLanguage::reload(std::vector<dsl::CompiledGesture> gestures,
                                    std::vector<dsl::DslOutputCommand>& commands) {
    auto ended = _runtime.reload(std::move(gestures));
    commands.insert(commands.end(), std::make_move_iterator(ended.begin()), std::make_move_iterator(ended.end()));
}

namespace {
std::string debug_quoted(const std::filesystem::path& p) {
    std::string out = "\"";
    for (const char ch : p.string()) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + "\"";
}
}  // namespace

Expected<std::vector<dsl::CompiledGesture>> load_gestures(const std::filesystem::path& directory) {
    auto loaded = dsl::compile_gesture_directory(directory);
    if (loaded.ok() && !loaded.gestures.empty()) {
        report(framework::LogLevel::Info, "[DSL] Loaded " + std::to_string(loaded.gestures.size()) + " gestures from " + debug_quoted(directory));
        return std::move(loaded.gestures);
    }
    if (!loaded.ok()) {
        report(framework::LogLevel::Warn, "[DSL] Failed to load gestures from " + debug_quoted(directory) + ", using built-in defaults:");
        for (const auto& m : loaded.messages) report(framework::LogLevel::Warn, "[DSL]   " + m);
    } else {
        report(framework::LogLevel::Info, "[DSL] No gestures found in " + debug_quoted(directory) + ", using built-in defaults");
    }
    auto built_in = dsl::compile_gesture_file(dsl::default_gestures_text());
    if (!built_in.ok()) {
        std::string joined;
        for (const auto& m : built_in.messages) joined += (joined.empty() ? "" : "; ") + m;
        return Expected<std::vector<dsl::CompiledGesture>>::failure("built-in default.json is invalid: " + joined);
    }
    return std::move(built_in.gestures);
}

Expected<std::unique_ptr<HIDManager>> make_hid_manager(Collaborators collaborators, const api::HIDSettings& settings,
                                                       const std::filesystem::path& gestures_directory) {
    auto gestures = load_gestures(gestures_directory);
    if (!gestures) return Expected<std::unique_ptr<HIDManager>>::failure(gestures.error());
    return std::make_unique<HIDManager>(std::move(collaborators),
                                        std::make_unique<RuntimeGestureLanguage>(std::move(*gestures)), settings);
}

std::string HIDManager::get_force_feedback_message(std::string_view device_id) {
    std::string out;
    out.reserve(160);
    write_force_feedback_message(out, device_id);
    return out;
}

void HIDManager::write_force_feedback_message(std::string& out, std::string_view device_id) {
    ForceInput in;
    in.mouse_position = {_mouse.position().first, _mouse.position().second};
    in.mouse_delta = in.mouse_position - glm::vec2(_mouse.previous_position().first, _mouse.previous_position().second);
    in.cursor_position = _frame.cursor_position;
    in.cursor_velocity = _frame.cursor_velocity;
    in.orientation = _frame.orientation;
    const glm::vec3 f = turn_about_z(_forces.get_total_force(in, _walls_active, _wall_gain), device_yaw());
    out.clear();
    _wire_format.write_cursor_force(out, device_id, f.x, f.y, f.z);
}

}  // namespace device_manager::hid::manager
