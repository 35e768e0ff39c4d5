#include "service/modules/torvik_ux/grip_hook.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <glm/geometric.hpp>

#include "core/log.hpp"
#include "core/setting_binding.hpp"
#include "service/engine/engine.hpp"
#include "service/events/event_gates.hpp"
#include "service/events/event_system.hpp"
#include "service/events/ux_events.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/modules/torvik_ux/pairing.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/sessions_manager.hpp"
#include "service/sessions/torvik3.hpp"
#include "service/settings/setting_defs.hpp"

using namespace korva;
using devices::sarn_grip;
using devices::torvik3;
using devices::wireless_sarn_grip;

namespace {

core::setting_value<bool> s_enabled{false};
core::setting_value<bool> s_use_hall_threshold{false};
core::setting_value<std::uint32_t> s_hall_trigger_threshold{17};
core::setting_value<std::uint32_t> s_hold_duration{30};
core::setting_value<float> s_movement_velocity_mps{0.2f};

const bool s_registered = [] {
    using service::settings::setting_def_of;
    core::bind_setting(setting_def_of("features/grip_hook/enabled"), s_enabled);
    core::bind_setting(setting_def_of("features/grip_hook/use_hall"), s_use_hall_threshold);
    core::bind_setting(setting_def_of("features/grip_hook/hall"), s_hall_trigger_threshold);
    core::bind_setting(setting_def_of("features/grip_hook/hold_duration"), s_hold_duration);
    core::bind_setting(setting_def_of("features/grip_hook/movement_velocity"),
                       s_movement_velocity_mps);
    return true;
}();

float upright_of(const glm::quat& q) { return 2.f * (q.y * q.z + q.w * q.x); }

bool hall_passes(std::uint8_t hall) { return hall >= s_hall_trigger_threshold.load(); }

bool force_or_position_control(std::uint32_t mode) { return mode == 2 || mode == 3; }

constexpr std::uint32_t k_position_control = 3;

}  // namespace

bool checking_stopper_activation(const glm::quat& q, float threshold) {
    return upright_of(q) >= threshold;
}

bool checking_stopper_deactivation(const glm::quat& q, float threshold) {
    return !checking_stopper_activation(q, threshold);
}

std::uint8_t scale_popup_level(double s) {
    const double level = std::round(s - 0.5);
    if (level > 5) return 5;
    if (!(level > 0)) return 1;  // NaN too
    return static_cast<std::uint8_t>(level);
}

grip_hook::grip_hook(service::service_context& context, service::devices_manager& devices,
                     service::pairing& pairings)
    : _context(context), _devices(devices), _pairings(pairings) {}

// --- per-grip tests

bool grip_hook::check_sarn_grip_activation(const std::shared_ptr<sarn_grip>& grip) const {
    const auto s = grip->get_state();
    return s.ready && s.button && hall_passes(s.hall) &&
           checking_stopper_activation(s.orientation, k_upright_threshold);
}

bool grip_hook::check_sarn_grip_deactivation(const std::shared_ptr<sarn_grip>& grip) const {
    const auto s = grip->get_state();
    if (!s.ready) return true;
    if (s_use_hall_threshold.load() && !hall_passes(s.hall)) return true;
    return checking_stopper_deactivation(s.orientation, k_upright_threshold);
}

bool grip_hook::check_wireless_sarn_grip_activation(
    const std::shared_ptr<wireless_sarn_grip>& grip) const {
    const auto s = grip->get_state();
    if (!s.ready || !s.buttons.c) return false;
    const auto threshold = s_hall_trigger_threshold.load();
    if (s_use_hall_threshold.load() && !hall_passes(s.hall)) {
        KORVA_TRACE("[grip_hook] activation blocked: hall={} < threshold={}", s.hall, threshold);
        return false;
    }
    const float v = upright_of(s.orientation);
    const bool upright = checking_stopper_activation(s.orientation, k_upright_threshold);
    KORVA_TRACE("[grip_hook] activation check: s_v_z={:.3f} threshold={:.3f} hall={} -> {}", v,
                k_upright_threshold, s.hall, upright ? "ACTIVATE" : "not yet");
    return upright;
}

bool grip_hook::check_wireless_sarn_grip_deactivation(
    const std::shared_ptr<wireless_sarn_grip>& grip) const {
    const auto s = grip->get_state();
    if (!s.ready) return true;
    if (s_use_hall_threshold.load() && !hall_passes(s.hall)) return true;
    const bool outside = checking_stopper_deactivation(s.orientation, k_upright_threshold);
    KORVA_TRACE("[grip_hook] deactivation check: s_v_z={:.3f} threshold={:.3f} -> {}",
                upright_of(s.orientation), k_upright_threshold,
                outside ? "outside cone" : "inside cone");
    return outside;
}

bool grip_hook::check_grip_activation_by_id(const std::string& grip_id) const {
    if (std::shared_ptr<wireless_sarn_grip> w; _devices.get_by_id(grip_id, w))
        return check_wireless_sarn_grip_activation(w);
    if (std::shared_ptr<sarn_grip> g; _devices.get_by_id(grip_id, g))
        return check_sarn_grip_activation(g);
    return false;
}

bool grip_hook::check_grip_deactivation_by_id(const std::string& grip_id) const {
    if (std::shared_ptr<wireless_sarn_grip> w; _devices.get_by_id(grip_id, w))
        return check_wireless_sarn_grip_deactivation(w);
    if (std::shared_ptr<sarn_grip> g; _devices.get_by_id(grip_id, g))
        return check_sarn_grip_deactivation(g);
    return true;
}

bool grip_hook::check_legacy_any_grip_activation() {
    _devices.sarn_grips(false, _wired);
    for (const auto& g : _wired)
        if (check_sarn_grip_activation(g)) return true;
    _devices.wireless_sarn_grips(false, _wireless);
    for (const auto& g : _wireless)
        if (check_wireless_sarn_grip_activation(g)) return true;
    return false;
}

bool grip_hook::check_legacy_all_grips_deactivated() {
    _devices.sarn_grips(false, _wired);
    for (const auto& g : _wired)
        if (!check_sarn_grip_deactivation(g)) return false;
    _devices.wireless_sarn_grips(false, _wireless);
    for (const auto& g : _wireless)
        if (!check_wireless_sarn_grip_deactivation(g)) return false;
    return true;
}

// --- decisions

void grip_hook::follow_arms() {
    // Read before the list: a device moving meanwhile leaves a stale epoch.
    const auto epoch = devices::device_base::s_lookup_epoch.load(std::memory_order_acquire);
    if (epoch == _arms_epoch) return;
    _devices.torvik3s(false, _arms);
    _arms_epoch = epoch;
}

bool grip_hook::check_activation() {
    follow_arms();
    bool engaged = false;
    for (const auto& arm : _arms) {
        if (arm->is_ready() && force_or_position_control(arm->get_motion_summary().mode)) {
            engaged = true;
            break;
        }
    }
    if (!engaged) return false;
    if (!_pairings.any()) return check_legacy_any_grip_activation();
    service::pairing::entry pair;
    for (const auto& arm : _arms)
        if (arm->is_ready() && _pairings.get_for_torvik(arm->device_id(), pair) &&
            check_grip_activation_by_id(pair.grip_id))
            return true;
    return false;
}

std::shared_ptr<torvik3> grip_hook::live_arm(const hold_target& target) const {
    auto arm = target.arm.lock();
    std::shared_ptr<torvik3> held;
    if (!arm || !_devices.get_by_id(target.arm_id, held) || held != arm) return nullptr;
    return arm;
}

// With pairings, only the grips of the held arms still here and paired
// decide; none left holds the lock no longer than the debounce.
bool grip_hook::check_deactivation() {
    if (!_pairings.any()) return check_legacy_all_grips_deactivated();
    service::pairing::entry pair;
    for (const auto& target : _hold_targets) {
        const auto arm = live_arm(target);
        if (!arm || arm->spoofing() || !_pairings.get_for_torvik(target.arm_id, pair)) continue;
        if (!check_grip_deactivation_by_id(pair.grip_id)) return false;
    }
    return true;
}

bool grip_hook::check_movement_deactivation() {
    const float limit = s_movement_velocity_mps.load();
    for (const auto& target : _hold_targets) {
        const auto arm = live_arm(target);
        if (!arm || arm->spoofing()) continue;
        if (target.kind == 1) {
            const glm::vec3 v = arm->get_cursor_velocity_output();
            const float speed2 = glm::dot(v, v);
            KORVA_TRACE("[grip_hook] velocity: {:.4f} m/s (threshold {:.4f})", std::sqrt(speed2),
                        limit);
            if (speed2 > limit * limit) {
                KORVA_TRACE("[grip_hook] movement unlock: v={:.4f} m/s", std::sqrt(speed2));
                return true;
            }
        } else {
            // The arm reports radians per second.
            const auto w = arm->get_motion_summary().angular_velocity;
            const float fastest =
                std::max({std::abs(w.a0), std::abs(w.a1), std::abs(w.a2)}) * 180.f /
                std::numbers::pi_v<float>;
            KORVA_TRACE("[grip_hook] angular velocity: {:.2f} deg/s (threshold {:.1f})", fastest,
                        k_angular_velocity_deg_s);
            if (fastest > k_angular_velocity_deg_s) {
                KORVA_TRACE("[grip_hook] movement unlock: angular v={:.2f} deg/s", fastest);
                return true;
            }
        }
    }
    return false;
}

// --- the hold

void grip_hook::capture_hold_targets() {
    _hold_targets.clear();
    const auto snapshot = _devices.get_ready_devices_snapshot(false);
    for (const auto& [id, state] : snapshot.torvik3_states) {
        std::shared_ptr<torvik3> arm;
        if (!_devices.get_by_id(id, arm)) {
            KORVA_WARNING("Could not find torvik3 with ID {}", id);
            continue;
        }
        hold_target t;
        t.arm_id = id;
        t.arm = arm;
        if (state.control_domain == 2) {
            t.kind = 2;
            t.setpoint = {state.angular_position.a0, state.angular_position.a1,
                          state.angular_position.a2};
        } else {
            t.setpoint = state.cursor_position;
        }
        _hold_targets.push_back(std::move(t));
    }
}

void grip_hook::hold_positions() {
    // A gone arm is no target: its replacement is captured at the next lock.
    std::erase_if(_hold_targets, [&](const hold_target& t) { return !live_arm(t); });
    for (const auto& target : _hold_targets) {
        const auto arm = target.arm.lock();
        if (!arm || arm->spoofing()) continue;
        if (target.kind == 2)
            arm->send_joints_angles(
                core::math::angles3(target.setpoint.x, target.setpoint.y, target.setpoint.z));
        else
            arm->send_end_effector_position(target.setpoint);
    }
}

void grip_hook::lock() {
    capture_hold_targets();
    _context.client_commands_enabled.store(false);
    _locked = true;
    _debounce_active = false;
    _debounce_start_ms = 0;
    KORVA_INFO("[Start] Locking torvik3s in place");
}

void grip_hook::unlock() {
    _debounce_start_ms = 0;
    _locked = false;
    _debounce_active = false;
    for (const auto& target : _hold_targets)
        if (const auto arm = live_arm(target); arm && !arm->spoofing()) arm->send_wakeup_to_idle();
    _context.client_commands_enabled.store(true);
    KORVA_INFO("[Stop] Locking torvik3s in place");
}

void grip_hook::start() {
    _started = true;
    KORVA_INFO("--- starting the sarn grip stopper extension");
}

void grip_hook::stop() {
    _started = false;
    unlock();
    KORVA_INFO("--- stopping the sarn grip stopper extension");
}

void grip_hook::update() {
    const std::uint64_t hold_ms = s_hold_duration.load();
    if (!s_enabled.load()) {
        if (_started) stop();
        return;
    }
    if (!_started) start();
    if (!_locked) {
        if (check_activation()) {
            lock();
            check_scale_popup_trigger();
        }
        return;
    }
    hold_positions();
    if (check_movement_deactivation()) {
        KORVA_INFO("[grip_hook] unlock: velocity threshold exceeded");
        return unlock();
    }
    if (!check_deactivation()) {
        if (_debounce_active) KORVA_TRACE("[grip_hook] back in cone — debounce reset");
        _debounce_active = false;
        _debounce_start_ms = 0;
        return check_scale_popup_trigger();
    }
    const std::uint64_t now = service::events::gate_now_ms();
    if (!_debounce_active) {
        _debounce_active = true;
        _debounce_start_ms = now;
        KORVA_TRACE("[grip_hook] deactivation started — debounce {}ms", hold_ms);
    }
    const std::uint64_t elapsed = now - _debounce_start_ms;
    KORVA_TRACE("[grip_hook] waiting to unlock: {}ms / {}ms", elapsed, hold_ms);
    if (elapsed <= hold_ms) return check_scale_popup_trigger();
    KORVA_INFO("[grip_hook] unlock: orientation left cone");
    unlock();
}

// --- scale popup

std::uint8_t grip_hook::scale_level_of(const std::string& arm_id) {
    auto* const engine = service::engine::get_instance();
    auto* const manager = engine ? engine->sessions_v3_1() : nullptr;
    if (!manager) return 1;
    for (const auto& [id, session] : manager->get_sessions()) {
        if (!session->is_alive() || !session->has_device(devices::device_family::torvik, arm_id))
            continue;
        const auto view = session->devices.get<service::sessions::torvik3>(arm_id);
        if (!view) continue;
        const double s = view->get_mount_transform(service::sessions::space::mount,
                                                   service::sessions::config_scope::session)
                             .scale.x;
        return scale_popup_level(s);
    }
    return 1;
}

void grip_hook::check_scale_popup_trigger() {
    const std::uint64_t now = service::events::gate_now_ms();
    if (now < _next_scale_check_ms) return;
    const auto snapshot = _devices.get_ready_devices_snapshot(false);
    for (const auto& [grip_id, listed] : snapshot.wireless_sarn_grip_states) {
        std::shared_ptr<wireless_sarn_grip> grip;
        if (!_devices.get_by_id(grip_id, grip)) continue;
        const auto buttons = grip->get_state().buttons;
        auto& was_a = _previous_button_a[grip_id];
        auto& was_b = _previous_button_b[grip_id];
        const bool rise_a = buttons.a && !was_a;
        const bool rise_b = buttons.b && !was_b;
        was_a = buttons.a;
        was_b = buttons.b;
        if (!rise_a && !rise_b) continue;
        std::string arm_id;
        if (const auto pair = _pairings.get_for_grip(grip_id))
            arm_id = pair->torvik_id;
        else if (!snapshot.torvik3_states.empty())
            arm_id = snapshot.torvik3_states.begin()->first;
        const auto arm = snapshot.torvik3_states.find(arm_id);
        if (arm == snapshot.torvik3_states.end() || arm->second.mode != k_position_control)
            continue;
        const std::uint8_t level = scale_level_of(arm_id);
        const std::string trigger = rise_a ? "button_a" : "button_b";
        KORVA_INFO("[grip_hook] scale-popup trigger: grip={} torvik={} scale={} trigger={}",
                   grip_id, arm_id, level, trigger);
        service::events::event<service::events::scale_popup_event_data> e{
            "Scale popup triggered",
            {devices::device_family::torvik, arm_id, grip_id, level, trigger}};
        e.level = service::events::event_level::info;
        KORVA_PUBLISH_EVENT(e);
        _next_scale_check_ms = now + k_scale_popup_cooldown_ms;
        return;
    }
}
