#include "service/sessions/torvik3.hpp"

#include <algorithm>
#include <cmath>

#include "core/log.hpp"
#include "core/math/format.hpp"
#include "core/setting_binding.hpp"
#include "devices/torvik3.hpp"
#include "service/engine/engine.hpp"
#include "service/settings/setting_defs.hpp"
#include "service/sessions/session.hpp"

namespace korva::service::settings {

namespace {

const bool s_registered = [] {
    using core::bind_setting;
    bind_setting(setting_def_of("devices/*torvik/control_timeout_ms"), DEVICE_DRIVE_TIMEOUT_MS);
    bind_setting(setting_def_of("devices/*torvik/filters/force_scale/gain"), s_force_scale);
    bind_setting(setting_def_of("devices/*torvik/filters/force_scale/session_default"),
                 s_session_force_scale_default);
    bind_setting(setting_def_of("devices/*torvik/filters/force_scale/handback_timeout_ms"),
                 s_force_scale_handback_ms);
    return true;
}();

}  // namespace

}  // namespace korva::service::settings

namespace korva::service::sessions {
namespace {

using protocol::capability;

constexpr glm::vec3 k_zero{0.f};

bool finite(float v) noexcept { return std::isfinite(v); }
bool finite(const glm::vec3& v) noexcept {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}
bool finite(const core::math::angles3& a) noexcept {
    return std::isfinite(a.a0) && std::isfinite(a.a1) && std::isfinite(a.a2);
}

core::math::angles3 scaled(const core::math::angles3& a, float g, float s, float o) noexcept {
    return {a.a0 * g * s * o, a.a1 * g * s * o, a.a2 * g * s * o};
}

std::uint64_t now_ms() noexcept { return events::gate_now_ms(); }

std::uint64_t drive_timeout_ms(const device_drive_state& state) noexcept {
    return state.handback_session != 0 ? settings::s_force_scale_handback_ms.load()
                                       : settings::DEVICE_DRIVE_TIMEOUT_MS.load();
}

// The session default, kept in the force scale's range whatever the setting holds.
float session_default_force_scale() noexcept {
    const float x = settings::s_session_force_scale_default.load();
    if (!std::isfinite(x)) return 1.0f;
    return std::clamp(x, 0.0f, torvik3::k_max_force_scale);
}

}  // namespace

torvik3::torvik3(const std::shared_ptr<devices::torvik3>& device, std::uint32_t session)
    : device_base(session, device->device_id(), device->get_type(),
                  device_config_preset_name::device_defaults),
      _handedness(device->get_state(false).handedness) {
    apply_preset(device_config_preset_name::device_defaults, true);
}

torvik3::torvik3(std::uint32_t session, std::string id, devices::device_type type,
                 devices::torvik_handedness handedness, device_config_preset_name preset)
    : device_base(session, std::move(id), type, preset), _handedness(handedness) {
    apply_preset(preset, true);
}

torvik3::torvik3(std::uint32_t session, std::string id, devices::device_type type,
                 devices::torvik_handedness handedness, const device_config& config)
    : device_base(session, std::move(id), type, device_config_preset_name::custom),
      _handedness(handedness) {
    copy_config(config);
}

torvik3::~torvik3() { _drive_state.reset(); }

// --- registration

void torvik3::bind_drive_state(std::shared_ptr<device_drive_state> state) {
    _drive_state = std::move(state);
}

std::shared_ptr<device_drive_state> torvik3::get_drive_state() const { return _drive_state; }

void torvik3::set_force_gate_tag(std::uint64_t tag) {
    if (!_drive_state) {
        _force_gate_tag = tag;
        return;
    }
    std::lock_guard lock(_drive_state->mutex);
    _force_gate_tag = tag;
}

// --- drive lock

bool torvik3::drive_lock_expired_no_lock(const device_drive_state& state, std::uint64_t now) {
    // Unsigned: a stamp ahead of the clock reads as a long gap, never a lock for good.
    return now - state.last_drive_ms >= drive_timeout_ms(state);
}

bool torvik3::is_driven_no_lock(device_drive_state& state, std::uint64_t now) {
    if (state.owner_session == 0 || state.owner_session == session_id() ||
        drive_lock_expired_no_lock(state, now)) {
        if (_was_blocked) unlock_no_lock(state);
        return false;
    }
    _was_blocked = true;
    return true;
}

void torvik3::unlock_no_lock(device_drive_state& state) {
    const auto holder = state.owner_session;
    state.owner_session = 0;
    state.handback_session = 0;
    _was_blocked = false;
    KORVA_DEBUG("{}unlocked by session #{}", log_prefix(), holder);
}

bool torvik3::is_driven() {
    if (!_drive_state) return false;
    std::lock_guard lock(_drive_state->mutex);
    return is_driven_no_lock(*_drive_state, now_ms());
}

template <class Find>
devices::torvik3* torvik3::drive_at(std::uint64_t now, Find find) {
    if (!_drive_state) return nullptr;  // never registered: nothing to arbitrate with
    auto& state = *_drive_state;
    std::lock_guard lock(state.mutex);
    if (is_driven_no_lock(state, now)) {
        send_device_busy_event_no_lock(state, now);
        return nullptr;
    }
    if (state.owner_session != session_id()) {
        state.owner_session = session_id();
        KORVA_DEBUG("{}locked by session #{}", log_prefix(), session_id());
    }
    if (state.handback_session == session_id()) state.handback_session = 0;
    state.last_drive_ms = now;
    if (auto* device = find()) {
        if (_device_missing) {
            _device_missing = false;
            _missing_gate = events::event_gate(k_missing_warn_interval_ms);
            KORVA_INFO("{}device found again", log_prefix());
        }
        apply_force_gate_no_lock(*device);
        return device;
    }
    const auto suppressed = _missing_gate.gate.suppressed;
    if (_missing_gate.pass(now)) {
        if (_device_missing)
            KORVA_WARNING("{}device still not found (x{} since the last warning)", log_prefix(),
                          suppressed);
        else
            KORVA_WARNING("{}device not found", log_prefix());
    }
    _device_missing = true;
    return nullptr;
}

bool torvik3::try_drive_device(std::shared_ptr<devices::torvik3>& out) {
    out.reset();
    return drive_at(now_ms(), [&]() -> devices::torvik3* {
               return try_get_device(out) ? out.get() : nullptr;
           }) != nullptr;
}

devices::torvik3* torvik3::drive(const held_drive* held, std::shared_ptr<devices::torvik3>& keep) {
    if (held) return drive_at(held->now_ms, [held] { return held->device; });
    return try_drive_device(keep) ? keep.get() : nullptr;
}

void torvik3::send_device_busy_event() {
    if (!_drive_state) return;
    std::lock_guard lock(_drive_state->mutex);
    send_device_busy_event_no_lock(*_drive_state, now_ms());
}

void torvik3::send_device_busy_event_no_lock(device_drive_state& state, std::uint64_t now) {
    sessions::send_device_busy_event(events::event_bus::instance(), state.busy, device_type(),
                                     device_id(), state.owner_session, session_id(), now);
}

void torvik3::release_if_owned() {
    if (!_drive_state) return;
    auto& state = *_drive_state;
    std::lock_guard lock(state.mutex);
    if (state.owner_session != session_id()) return;
    state.last_drive_ms = 0;
    state.owner_session = 0;
    state.handback_session = session_id();
    _was_blocked = false;
    std::shared_ptr<devices::torvik3> device;
    const auto tag = _force_gate_tag.load();
    if (tag != 0 && try_get_device(device))
        device->set_force_gate_gain_if_tagged(tag, session::default_force_gate_gain(), 0);
    KORVA_DEBUG("{}released drive lock (force_scale=0)", log_prefix());
}

// --- forces and motion

void torvik3::warn_non_finite(const char* what) {
    std::lock_guard lock(_non_finite_mutex);
    if (_non_finite_gate.pass(now_ms()))
        KORVA_WARNING("{}{} rejected: not finite", log_prefix(), what);
}

template <class Value, class Send>
bool torvik3::drive_with_force(const Value& value, const char* what, const char* missing_line,
                               Send send, const held_drive* held) {
    const float s = _force_scale.load();
    if (!(s > 0.f)) {
        release_if_owned();
        return false;
    }
    const float o = _force_scale_overlay.load();
    const float g = settings::s_force_scale.load();
    const auto out = value(g, s, o);
    // Checked before the lock is taken: a refused value must not take the arm.
    if (!finite(out)) {
        warn_non_finite(what);
        return false;
    }
    std::shared_ptr<devices::torvik3> keep;
    auto* device = drive(held, keep);
    if (!device) {
        KORVA_TRACE("{}{}", log_prefix(), missing_line);
        return false;
    }
    send(*device, out);
    return true;
}

bool torvik3::add_cursor_force(const glm::vec3& force, space s) {
    return drive_with_force(
        [&](float g, float scale, float o) {
            return convert_vector(force, s, space::device, conversion_scope::full) * g * scale * o;
        },
        "cursor force", "device not found, skipping cursor force addition",
        [](devices::torvik3& d, const glm::vec3& f) { d.add_end_effector_force(f); });
}

bool torvik3::add_cursor_force(const glm::vec3& force, space s, const held_drive& held) {
    return drive_with_force(
        [&](float g, float scale, float o) {
            return convert_vector(force, s, space::device, conversion_scope::full) * g * scale * o;
        },
        "cursor force", "device not found, skipping cursor force addition",
        [](devices::torvik3& d, const glm::vec3& f) { d.add_end_effector_force(f); }, &held);
}

bool torvik3::add_module_force(const glm::vec3& force, space s) {
    glm::vec3 added;
    return add_module_force(force, s, added);
}

bool torvik3::add_module_force(const glm::vec3& force, space s, glm::vec3& added) {
    added = glm::vec3(0.f);
    return drive_with_force(
        [&](float g, float scale, float o) {
            return convert_vector(force, s, space::device, conversion_scope::full) * g * scale * o;
        },
        "module force", "device not found, skipping module force addition",
        [&added](devices::torvik3& d, const glm::vec3& f) {
            d.add_module_force(f);
            added = f;
        });
}

bool torvik3::add_joints_torques(const angles3& torques) { return add_joints_torques(torques, nullptr); }
bool torvik3::add_joints_torques(const angles3& torques, const held_drive& held) {
    return add_joints_torques(torques, &held);
}
bool torvik3::add_joints_torques(const angles3& torques, const held_drive* held) {
    return drive_with_force(
        [&](float g, float scale, float o) { return scaled(torques, g, scale, o); },
        "joints torques", "device not found, skipping joints torques addition",
        [](devices::torvik3& d, const angles3& t) { d.add_joints_torques(t); }, held);
}

bool torvik3::send_cursor_position(const glm::vec3& position, space s) {
    return send_cursor_position(position, s, nullptr);
}
bool torvik3::send_cursor_position(const glm::vec3& position, space s, const held_drive& held) {
    return send_cursor_position(position, s, &held);
}
bool torvik3::send_cursor_position(const glm::vec3& position, space s, const held_drive* held) {
    const auto p = convert_point(position, s, space::device, conversion_scope::full);
    if (!finite(p)) {
        warn_non_finite("cursor position");
        return false;
    }
    std::shared_ptr<devices::torvik3> keep;
    auto* device = drive(held, keep);
    if (!device) return false;
    device->send_end_effector_position(p);
    return true;
}

bool torvik3::send_joints_angles(const angles3& angles) { return send_joints_angles(angles, nullptr); }
bool torvik3::send_joints_angles(const angles3& angles, const held_drive& held) {
    return send_joints_angles(angles, &held);
}
bool torvik3::send_joints_angles(const angles3& angles, const held_drive* held) {
    if (!finite(angles)) {
        warn_non_finite("joints angles");
        return false;
    }
    std::shared_ptr<devices::torvik3> keep;
    auto* device = drive(held, keep);
    if (!device) {
        KORVA_TRACE("{}device not found, skip sending joints angles", log_prefix());
        return false;
    }
    device->send_joints_angles(angles);
    return true;
}

template <class Value, class Send>
bool torvik3::dampen(const char* what, const char* missing_line, Value value, Send send) {
    std::shared_ptr<devices::torvik3> device;
    if (!try_get_device(device)) {
        KORVA_TRACE("{}{}", log_prefix(), missing_line);
        return false;
    }
    if (!device->is_supported(capability::damping_channels)) {
        emit_device_protocol_unsupported(device_family(), device_id(),
                                         capability::damping_channels);
        return false;
    }
    const float s = _force_scale.load();
    const float o = _force_scale_overlay.load();
    if (!(s > 0.f) || !(o > 0.f)) return true;
    const auto d = value(s, o);
    if (!finite(d)) {
        warn_non_finite(what);
        return false;
    }
    send(*device, d);
    return true;
}

bool torvik3::add_directional_damping(const glm::vec3& damping, space s) {
    return dampen(
        "directional damping", "device not found, skipping directional damping addition",
        [&](float scale, float o) {
            return convert_vector(damping, s, space::device, conversion_scope::full) * scale * o;
        },
        [](devices::torvik3& d, const glm::vec3& v) { d.add_directional_damping(v); });
}

bool torvik3::add_uniform_damping(float damping) {
    return dampen(
        "uniform damping", "device not found, skipping uniform damping addition",
        [&](float scale, float o) { return damping * scale * o; },
        [](devices::torvik3& d, float v) { d.add_uniform_damping(v); });
}

bool torvik3::probe_positional_information() {
    std::shared_ptr<devices::torvik3> device;
    if (!try_get_device(device)) {
        KORVA_TRACE("{}device not found, skipping positional information probe", log_prefix());
        return false;
    }
    device->probe_positional_information();
    return true;
}

// --- getters

template <class T, class Read>
T torvik3::read_or(T none, Read read) const {
    std::shared_ptr<const devices::torvik3> device;
    if (!try_get_device(device)) {
        KORVA_TRACE("{}device not found, returning {}", log_prefix(), none);
        return none;
    }
    return read(*device);
}

glm::vec3 torvik3::get_cursor_position(space s) const {
    return read_or(k_zero, [&](const devices::torvik3& d) {
        const auto p = motion_locked_point(d.get_cursor_position_output());
        return convert_point(p, space::device, s, conversion_scope::full);
    });
}

glm::vec3 torvik3::get_cursor_velocity(space s) const {
    return read_or(k_zero, [&](const devices::torvik3& d) {
        const auto v = motion_locked_vector(d.get_cursor_velocity_output());
        auto out = convert_vector(v, space::device, s, conversion_scope::full);
        if (s == space::workspace || s == space::application) {
            const auto moving = get_workspace_transform_velocity(space::workspace).position;
            out += convert_vector(moving, space::workspace, s, conversion_scope::full);
        }
        return out;
    });
}

torvik3::angles3 torvik3::get_joints_angles() const {
    return read_or(angles3{},
                   [](const devices::torvik3& d) { return d.get_state(false).angular_position; });
}

torvik3::angles3 torvik3::get_joints_velocities() const {
    return read_or(angles3{},
                   [](const devices::torvik3& d) { return d.get_state(false).angular_velocity; });
}

glm::vec3 torvik3::get_current_cursor_force(space s) const {
    return read_or(k_zero, [&](const devices::torvik3& d) {
        return convert_vector(d.get_current_cursor_force_output(), space::device, s,
                              conversion_scope::full);
    });
}

glm::vec3 torvik3::get_current_cursor_position(space s) const {
    return read_or(k_zero, [&](const devices::torvik3& d) {
        return convert_point(d.get_state(false).current_cursor_position, space::device, s,
                             conversion_scope::full);
    });
}

torvik3::angles3 torvik3::get_current_joints_torques() const {
    return read_or(angles3{}, [](const devices::torvik3& d) {
        return angles3(d.get_state(false).current_joints_torques);
    });
}

glm::vec3 torvik3::get_directional_damping(space s) const {
    return read_or(k_zero, [&](const devices::torvik3& d) {
        return convert_vector(d.get_state(false).directional_damping, space::device, s,
                              conversion_scope::full);
    });
}

float torvik3::get_uniform_damping() const {
    return read_or(0.0f,
                   [](const devices::torvik3& d) { return d.get_state(false).uniform_damping; });
}

glm::vec3 torvik3::get_cursor_offset(space s) const {
    const auto mount = get_session_mount();
    if (!mount) return k_zero;
    return convert_point(mount->position, space::mount, s, conversion_scope::full);
}

// --- arm-only operations

std::optional<bool> torvik3::is_calibrated() const {
    std::shared_ptr<const devices::torvik3> device;
    if (!try_get_device(device)) return std::nullopt;
    return device->get_state(false).calibrated;
}

std::optional<commands::body_orientation_trigger_mode> torvik3::get_active_trigger_mode() const {
    using mode = commands::body_orientation_trigger_mode;
    std::shared_ptr<const devices::torvik3> device;
    if (!try_get_device(device)) return std::nullopt;
    const auto active = device->get_active_trigger_mode();
    if (!active) return std::nullopt;
    switch (static_cast<std::uint8_t>(*active)) {
        case 0: return mode::freeze;
        case 1: return mode::inkwell;
        case 2: return mode::continuous;
        default: return std::nullopt;
    }
}

bool torvik3::set_imu_orientation_trigger_mode(commands::body_orientation_trigger_mode mode) {
    using device_mode = protocol::imu_orientation_trigger_mode;
    std::shared_ptr<devices::torvik3> device;
    if (!try_get_device(device)) return false;
    const auto m = mode == commands::body_orientation_trigger_mode::inkwell ? device_mode::inkwell
                   : mode == commands::body_orientation_trigger_mode::continuous
                       ? device_mode::continuous
                       : device_mode::freeze;
    return device->set_imu_orientation_trigger_mode(m);
}

bool torvik3::request_mount_reference_refresh() {
    std::shared_ptr<devices::torvik3> device;
    if (!try_get_device(device)) return false;
    return device->request_mount_reference_refresh();
}

// --- force gate

float torvik3::resolved_force_gate_gain() const {
    std::lock_guard lock(geometry_mutex);
    return force_gate_gain.value_or(session::default_force_gate_gain());
}

float torvik3::get_force_gate_gain() const {
    if (!_drive_state) return resolved_force_gate_gain();
    std::lock_guard lock(_drive_state->mutex);
    return resolved_force_gate_gain();
}

bool torvik3::set_force_gate_gain(float gain) {
    // NaN would pass the clamp; the device refuses it anyway.
    if (std::isnan(gain)) {
        KORVA_WARNING("{}force gate rejected: not finite", log_prefix());
        return false;
    }
    gain = std::clamp(gain, 0.0f, 1.0f);
    {
        std::lock_guard lock(geometry_mutex);
        force_gate_gain = gain;
    }
    if (!_drive_state) return true;
    auto& state = *_drive_state;
    std::lock_guard lock(state.mutex);
    const auto tag = _force_gate_tag.load();
    std::shared_ptr<devices::torvik3> device;
    if (tag != 0 && try_get_device(device)) {
        if (state.owner_session == session_id() && !drive_lock_expired_no_lock(state, now_ms()))
            device->set_force_gate_gain(gain, tag);
        else
            device->set_force_gate_gain_if_tagged(tag, gain, tag);
    }
    KORVA_DEBUG("{}force gate set: {:.2f}", log_prefix(), gain);
    return true;
}

bool torvik3::reset_force_gate() {
    {
        std::lock_guard lock(geometry_mutex);
        force_gate_gain.reset();
    }
    if (!_drive_state) return true;
    std::lock_guard lock(_drive_state->mutex);
    const auto tag = _force_gate_tag.load();
    std::shared_ptr<devices::torvik3> device;
    if (tag != 0 && try_get_device(device))
        device->set_force_gate_gain_if_tagged(tag, session::default_force_gate_gain(), tag);
    KORVA_DEBUG("{}force gate reset to the default", log_prefix());
    return true;
}

void torvik3::apply_force_gate_no_lock(devices::torvik3& device) {
    const auto tag = _force_gate_tag.load();
    if (tag == 0 || device.get_force_gate_tag() == tag) return;
    device.set_force_gate_gain(resolved_force_gate_gain(), tag);
    KORVA_DEBUG("{}force gate: {:.2f} (drive lock)", log_prefix(), device.get_force_gate_gain());
}

void torvik3::retire_force_gate() {
    if (!_drive_state) {
        _force_gate_tag = 0;
        return;
    }
    std::lock_guard lock(_drive_state->mutex);
    _force_gate_tag = 0;
}

// --- force scale

float torvik3::get_force_scale(config_scope scope) const {
    if (scope == config_scope::session) return _force_scale.load();
    std::shared_ptr<const devices::torvik3> device;
    return try_get_device(device) ? device->get_force_scale() : 0.0f;
}

bool torvik3::set_force_scale(float scale, config_scope scope) {
    // NaN would pass the release test below and turn every force into NaN.
    if (!std::isfinite(scale)) {
        KORVA_WARNING("{}force_scale rejected: not finite", log_prefix());
        return false;
    }
    scale = std::clamp(scale, 0.0f, k_max_force_scale);
    if (scope == config_scope::device) {
        std::shared_ptr<devices::torvik3> device;
        if (!try_get_device(device)) {
            KORVA_TRACE("{}device not found, skipping device force_scale change", log_prefix());
            return false;
        }
        device->set_force_scale(scale);
        KORVA_DEBUG("{}device force_scale set to {:.3f}", log_prefix(), scale);
        return true;
    }
    _force_scale = scale;
    KORVA_DEBUG("{}session force_scale set to {:.3f}", log_prefix(), scale);
    return true;
}

bool torvik3::reset_force_scale(config_scope scope) {
    if (scope == config_scope::device) return set_force_scale(1.0f, config_scope::device);
    const float scale = session_default_force_scale();
    _force_scale = scale;
    KORVA_DEBUG("{}session force_scale reset to default {:.3f}", log_prefix(), scale);
    return true;
}

void torvik3::set_force_scale_overlay(float factor) {
    if (!std::isfinite(factor)) factor = 1.0f;
    if (factor < 0.0f) factor = 0.0f;
    _force_scale_overlay = factor;
    KORVA_DEBUG("{}force_scale overlay set to {:.3f}", log_prefix(), factor);
}

void torvik3::recover_force_scale_if_borrower_left(std::uint32_t closing) {
    if (_force_scale.load() > 0.0f || !_drive_state) return;
    auto& state = *_drive_state;
    std::lock_guard lock(state.mutex);
    if (state.handback_session != session_id() || state.owner_session != closing) return;
    state.owner_session = 0;
    state.handback_session = 0;
    _was_blocked = false;
    _force_scale = session_default_force_scale();
    KORVA_INFO("{}force_scale restored to default (borrower #{} disconnected)", log_prefix(),
               closing);
}

// --- safety

bool torvik3::get_safety_config(devices::safety_config_writable& out) const {
    std::shared_ptr<const devices::torvik3> device;
    if (!try_get_device(device)) {
        KORVA_TRACE("{}device not found, skipping safety config read", log_prefix());
        return false;
    }
    out = device->get_safety_config();
    return true;
}

bool torvik3::set_safety_config(const devices::safety_config_writable& config) {
    std::shared_ptr<devices::torvik3> device;
    if (!try_get_device(device)) {
        KORVA_TRACE("{}device not found, skipping safety config change", log_prefix());
        return false;
    }
    std::string reason;
    if (!device->check_supported(capability::safety_configuration, reason)) {
        emit_device_protocol_unsupported(device_family(), device_id(),
                                         capability::safety_configuration);
        KORVA_WARNING("{}safety config rejected : {}", log_prefix(), reason);
        return false;
    }
    const bool ok = device->set_safety_config(config);
    if (ok) KORVA_INFO("{}session-scoped safety config applied", log_prefix());
    return ok;
}

bool torvik3::restore_safety_baseline() {
    std::shared_ptr<devices::torvik3> device;
    if (!try_get_device(device)) return false;
    if (device->restore_safety_baseline())
        KORVA_INFO("{}safety config restored to device-global baseline", log_prefix());
    return true;
}

// --- device-backed overrides

device_config_preset torvik3::get_default_preset() const {
    return get_config_preset(device_config_preset_name::device_defaults, device_type(),
                             _handedness);
}

bool torvik3::get_preset(device_config_preset_name name, device_config_preset& out) const {
    return try_get_config_preset(name, device_type(), _handedness, out);
}

bool torvik3::has_device_mount_storage() const {
    std::shared_ptr<const devices::torvik3> device;
    return try_get_device(device) && device->is_supported(capability::imu_orientation);
}

bool torvik3::store_mount_to_device(const core::transform& t, space s) {
    std::shared_ptr<devices::torvik3> device;
    if (!try_get_device(device)) return false;
    if (!device->is_supported(capability::imu_orientation)) {
        emit_device_protocol_unsupported(device_family(), device_id(), capability::imu_orientation);
        return false;
    }
    // Only the rotation lives on the arm; position and scale stay with the session.
    core::transform rotation_only;
    rotation_only.rotation = t.rotation;
    const auto m =
        convert_transform(rotation_only, s, space::mount, conversion_scope::without_workspace);
    const bool ok = device->set_body_orientation(m.rotation);
    if (ok)
        KORVA_INFO("{}mount orientation stored to device (rotation:{})", log_prefix(),
                   m.rotation);
    return ok;
}

std::optional<core::transform> torvik3::load_mount_from_device(space s) const {
    std::shared_ptr<const devices::torvik3> device;
    if (!try_get_device(device)) return std::nullopt;
    const auto rotation = device->get_device_mount_rotation();
    if (!rotation) return std::nullopt;
    core::transform out;
    out.rotation =
        convert_rotation(*rotation, space::mount, s, conversion_scope::without_workspace);
    return out;
}

glm::quat torvik3::load_device_mount_rotation() const {
    return try_load_device_mount_rotation().value_or(glm::quat(1.f, 0.f, 0.f, 0.f));
}

std::optional<glm::quat> torvik3::try_load_device_mount_rotation() const {
    std::shared_ptr<const devices::torvik3> device;
    if (!try_get_device(device)) return std::nullopt;
    return device->get_device_mount_rotation();
}

std::uint64_t torvik3::device_mount_rotation_version() const {
    std::shared_ptr<const devices::torvik3> device;
    return try_get_device(device) ? device->mount_reference_version() : 0;
}

std::shared_ptr<devices::device_base> torvik3::resolve_device_base() const {
    std::shared_ptr<const devices::torvik3> device;
    if (!try_get_device(device)) return nullptr;
    return std::const_pointer_cast<devices::torvik3>(device);
}

std::optional<glm::vec3> torvik3::motion_lock_raw_point() const {
    std::shared_ptr<const devices::torvik3> device;
    if (!try_get_device(device)) return std::nullopt;
    return device->get_cursor_position_output();
}

}  // namespace korva::service::sessions
