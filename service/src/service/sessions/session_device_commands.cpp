// A batch's device commands carried out on the session's views, the
// session's control-rate gate and its unregistered-device classifier.

#include <string>
#include <type_traits>

#include "core/log.hpp"
#include "devices/torvik3.hpp"
#include "protocol/capability.hpp"
#include "service/engine/engine.hpp"
#include "service/events/event_gates.hpp"
#include "service/events/event_system.hpp"
#include "service/events/rate_events.hpp"
#include "service/sessions/sarn_grip.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/torvik3.hpp"

namespace korva::service::sessions {

namespace {

using commands::body_orientation_trigger_mode;
using devices::device_family;

// The commands that drive the arm, whose stream the rate gate measures.
bool is_control(commands::torvik_command_type type) noexcept {
    using T = commands::torvik_command_type;
    return type == T::set_cursor_position || type == T::set_cursor_force ||
           type == T::set_angular_position || type == T::set_angular_torques;
}

bool gives_transform(const commands::command& c) noexcept {
    return c.transform || c.position || c.rotation || c.scale;
}

// The view's mount with the command's parts put over it.
core::transform mount_from(const device_base& view, const commands::command& c,
                           config_scope scope) {
    core::transform t = view.get_mount_transform(space::application, scope);
    if (c.transform) t = *c.transform;
    if (c.position) t.position = *c.position;
    if (c.rotation) t.rotation = *c.rotation;
    if (c.scale) t.scale = *c.scale;
    return t;
}

core::transform workspace_from(const device_base& view, const commands::command& c) {
    core::transform t = view.get_workspace_transform(space::application);
    if (c.position) t.position = *c.position;
    if (c.rotation) t.rotation = *c.rotation;
    if (c.scale) t.scale = *c.scale;
    return t;
}

// Client-fed ids: one line a second per session and family.
template <class View>
std::shared_ptr<View> view_or_warn(const session& s, core::time_gate& gate,
                                   const std::string& device_id) {
    auto view = s.devices.get<View>(device_id);
    if (!view && gate.pass(events::gate_now_ms()))
        KORVA_WARNING("[session #{}] {} #{} not found: skipping command", s.id(),
                      std::is_same_v<View, torvik3> ? "torvik3" : "sarn_grip", device_id);
    return view;
}

// Entries of devices without a view leave the map, reported as when applied.
// An empty list names nothing and stays: a reused batch keeps its storage.
template <class View, class Map>
void erase_unheld(const session& s, core::time_gate& gate, Map& map) {
    std::erase_if(map, [&](const auto& e) {
        return !e.second.empty() && !view_or_warn<View>(s, gate, e.first);
    });
}

template <class Command>
bool should_run(const session& s, const Command& command) {
    if (!s.is_alive()) {
        KORVA_WARNING("[session #{}] session is not running: skipping command", s.id());
        return false;
    }
    return (command.flags & commands::no_execute) == 0;
}

}  // namespace

void session::process_command(const std::string& device_id, const commands::torvik_command& command) {
    if (!should_run(*this, command)) return;
    std::lock_guard lock(_mutex);
    _process_command_locked(device_id, command);
}

void session::process_command(const std::string& device_id,
                              const commands::sarn_grip_command& command) {
    if (!should_run(*this, command)) return;
    std::lock_guard lock(_mutex);
    _process_command_locked(device_id, command);
}

void session::process_command(const std::string& device_id,
                              const commands::wireless_sarn_grip_command& command) {
    if (!should_run(*this, command)) return;
    std::lock_guard lock(_mutex);
    _process_command_locked(device_id, command);
}

void session::drop_unheld_devices(commands::system_commands& batch) {
    std::lock_guard lock(_mutex);
    erase_unheld<torvik3>(*this, _unknown_arm_warning, batch.torvik_commands);
    erase_unheld<torvik3>(*this, _unknown_arm_warning, batch.torvik_extra_commands);
    erase_unheld<sarn_grip>(*this, _unknown_grip_warning, batch.sarn_grip_commands);
    erase_unheld<sarn_grip>(*this, _unknown_grip_warning, batch.sarn_grip_extra_commands);
    erase_unheld<sarn_grip>(*this, _unknown_grip_warning, batch.wireless_sarn_grip_commands);
    erase_unheld<sarn_grip>(*this, _unknown_grip_warning,
                            batch.wireless_sarn_grip_extra_commands);
}

void session::_process_command_locked(const std::string& device_id,
                                      const commands::torvik_command& c) {
    using T = commands::torvik_command_type;
    const auto view = view_or_warn<torvik3>(*this, _unknown_arm_warning, device_id);
    if (!view) return;
    {
        // The idle animation moves a spoofing arm; nothing of the client's may.
        std::shared_ptr<const devices::torvik3> arm;
        if (view->try_get_device(arm) && arm->spoofing()) return;
    }
    if (is_control(c.type) && low_device_rate_gate(device_id, device_family::torvik)) return;

    switch (c.type) {
    case T::unknown:
        _warn_unknown_command_type(false);
        break;
    case T::configure_preset:
        if (!c.preset) break;
        view->apply_preset(*c.preset, false);
        flag_config_updated_no_lock({"config.preset", config_scope::session});
        break;
    case T::configure_basis:
        if (!c.basis || !accepts_basis_no_lock(*c.basis)) break;
        view->set_basis(*c.basis);
        flag_config_updated_no_lock({"config.basis", config_scope::session});
        break;
    case T::configure_mount: {
        const auto scope = c.scope.value_or(config_scope::session);
        bool session_mount_flagged = false;
        if (gives_transform(c)) {
            const auto t = mount_from(*view, c, scope);
            std::optional<body_orientation_trigger_mode> mode;
            if (scope == config_scope::device) mode = view->get_active_trigger_mode();
            if (view->set_mount_transform(t, space::application, scope, false)) {
                flag_config_updated_no_lock({"config.mount", scope});
                session_mount_flagged = scope == config_scope::session;
                if (scope == config_scope::device) {
                    _notify_peers_of_device_config_change(device_family::torvik, device_id,
                                                          "config.mount");
                    // A frozen mount is the orientation; any other mode moves it.
                    if (mode != body_orientation_trigger_mode::freeze) {
                        flag_config_updated_no_lock({"config.body_orientation", config_scope::device});
                        _notify_peers_of_device_config_change(device_family::torvik, device_id,
                                                              "config.body_orientation");
                    }
                }
            }
        }
        bool pivot_changed = false;
        if (c.pivot)
            pivot_changed = view->set_mount_pivot(*c.pivot, space::application);
        else if (c.clear_pivot)
            pivot_changed = view->clear_mount_pivot();
        if (pivot_changed && !session_mount_flagged)
            flag_config_updated_no_lock({"config.mount", config_scope::session});
        break;
    }
    case T::configure_body_orientation: {
        if (!c.trigger_mode) break;
        const auto mode = *c.trigger_mode;
        const auto needed = mode == body_orientation_trigger_mode::continuous
                                ? protocol::capability::imu_orientation_continuous
                                : protocol::capability::imu_orientation;
        std::string reason;
        if (!view->check_supported(needed, reason)) {
            KORVA_WARNING("[session #{}] configure.body_orientation rejected : {}", _id, reason);
            break;
        }
        const bool accepted = view->set_imu_orientation_trigger_mode(mode);
        flag_config_updated_no_lock({"config.body_orientation", config_scope::device});
        _notify_peers_of_device_config_change(device_family::torvik, device_id,
                                              "config.body_orientation");
        if (accepted && mode == body_orientation_trigger_mode::freeze) {
            flag_config_updated_no_lock({"config.mount", config_scope::device});
            _notify_peers_of_device_config_change(device_family::torvik, device_id, "config.mount");
        }
        break;
    }
    case T::configure_force_gate:
        if (c.gain) view->set_force_gate_gain(*c.gain);
        break;
    case T::configure_force_scale:
        if (c.gain) view->set_force_scale(*c.gain, c.scope.value_or(config_scope::session));
        break;
    case T::set_transform: {
        if (!c.position && !c.rotation && !c.scale && !c.pivot) break;
        const auto t = workspace_from(*view, c);
        if (c.pivot) {
            const auto converted =
                view->convert_transform(t, space::application, space::workspace, conversion_scope::full);
            view->set_workspace_transform_around(converted, *c.pivot, space::application);
        } else {
            view->set_workspace_transform(t, true, space::application);
        }
        break;
    }
    case T::set_cursor_position:
        if (c.position) view->send_cursor_position(*c.position, space::application);
        break;
    case T::set_cursor_force:
        if (c.vector) view->add_cursor_force(*c.vector, space::application);
        break;
    case T::set_angular_position:
        if (c.angles) view->send_joints_angles(*c.angles);
        break;
    case T::set_angular_torques:
        if (c.torques) view->add_joints_torques(*c.torques);
        break;
    case T::directional_damping:
        if (c.vector) view->add_directional_damping(*c.vector, space::device);
        break;
    case T::uniform_damping:
        if (c.scalar) view->add_uniform_damping(*c.scalar);
        break;
    case T::probe_position:
        view->probe_positional_information();
        break;
    }
}

namespace {

// What both grip kinds share; the caller holds the session mutex.
template <class Command>
bool apply_grip_common(session& s, sarn_grip& view, const Command& c) {
    using T = decltype(c.type);
    switch (c.type) {
    case T::configure_preset:
        if (!c.preset) return true;
        view.apply_preset(*c.preset, false);
        s.flag_config_updated_no_lock({"config.preset", config_scope::session});
        return true;
    case T::configure_basis:
        if (!c.basis || !s.accepts_basis_no_lock(*c.basis)) return true;
        view.set_basis(*c.basis);
        s.flag_config_updated_no_lock({"config.basis", config_scope::session});
        return true;
    case T::configure_mount: {
        if (!gives_transform(c)) return true;
        const auto scope = c.scope.value_or(config_scope::session);
        const bool written =
            view.set_mount_transform(mount_from(view, c, scope), space::application, scope, false);
        if (written && scope == config_scope::session)
            s.flag_config_updated_no_lock({"config.mount", config_scope::session});
        return true;
    }
    case T::set_transform:
        if (c.position || c.rotation || c.scale)
            view.set_workspace_transform(workspace_from(view, c), true, space::application);
        return true;
    default:
        return false;
    }
}

}  // namespace

void session::_process_command_locked(const std::string& device_id,
                                      const commands::sarn_grip_command& c) {
    const auto view = view_or_warn<sarn_grip>(*this, _unknown_grip_warning, device_id);
    if (!view) return;
    if (c.type == commands::sarn_grip_command_type::unknown) {
        _warn_unknown_command_type(false);
        return;
    }
    // A probe counts only in the processor's classification of the batch.
    apply_grip_common(*this, *view, c);
}

void session::_process_command_locked(const std::string& device_id,
                                      const commands::wireless_sarn_grip_command& c) {
    using T = commands::wireless_sarn_grip_command_type;
    const auto view = view_or_warn<sarn_grip>(*this, _unknown_grip_warning, device_id);
    if (!view) return;
    if (c.type == T::unknown) {
        _warn_unknown_command_type(true);
        return;
    }
    if (apply_grip_common(*this, *view, c)) return;
    if (c.type == T::set_extension_data && c.extension_data)
        view->set_next_extension_data(*c.extension_data);
}

namespace {

// The view's device as `held` found it, while no device list changed since
// and the same devices manager serves; else looked up again through the view.
std::shared_ptr<devices::torvik3> held_device(held_arm& held) {
    // Read before the look-up: a device moving meanwhile leaves a stale epoch.
    const auto epoch = devices::device_base::s_lookup_epoch.load(std::memory_order_acquire);
    auto* e = engine::get_instance();
    const void* manager = e ? &e->devices() : nullptr;
    std::shared_ptr<devices::torvik3> device;
    if (held.device_epoch == epoch && held.device_manager == manager) {
        if (!held.device_found) return device;
        if ((device = held.device.lock())) return device;
    }
    held.device_found = held.view->try_get_device(device);
    held.device = device;
    held.device_epoch = epoch;
    held.device_manager = manager;
    return device;
}

}  // namespace

void session::_process_held_command_locked(held_arm& held, const std::string& device_id,
                                           const commands::torvik_command& c,
                                           std::uint64_t now_ms) {
    using T = commands::torvik_command_type;
    if (!is_control(c.type)) return _process_command_locked(device_id, c);
    // Read before the look-up, as the device's epoch is.
    const auto version = devices.version();
    if (held.owner != this || held.device_id != &device_id || held.devices_version != version) {
        held.owner = this;
        held.device_id = &device_id;
        held.devices_version = version;
        held.view = devices.get<torvik3>(device_id);
        held.rate = &_rate_gates.record_of(device_id);
        held.device_epoch = 0;
    }
    if (!held.view) {
        if (_unknown_arm_warning.pass(now_ms))
            KORVA_WARNING("[session #{}] torvik3 #{} not found: skipping command", _id, device_id);
        return;
    }
    const auto device = held_device(held);
    // The idle animation moves a spoofing arm; nothing of the client's may.
    if (device && device->spoofing()) return;
    if (low_device_rate_gate(*held.rate, device_id, device_family::torvik, now_ms)) return;
    const torvik3::held_drive drive{now_ms, device.get()};
    auto& view = *held.view;
    switch (c.type) {
    case T::set_cursor_position:
        if (c.position) view.send_cursor_position(*c.position, space::application, drive);
        break;
    case T::set_cursor_force:
        if (c.vector) view.add_cursor_force(*c.vector, space::application, drive);
        break;
    case T::set_angular_position:
        if (c.angles) view.send_joints_angles(*c.angles, drive);
        break;
    case T::set_angular_torques:
        if (c.torques) view.add_joints_torques(*c.torques, drive);
        break;
    default: break;
    }
}

// ---- control rate and unregistered devices ----

bool session::low_device_rate_gate(const std::string& device_id, devices::device_family family) {
    return low_device_rate_gate(_rate_gates.record_of(device_id), device_id, family,
                                events::gate_now_ms());
}

bool session::low_device_rate_gate(control_rate_gates::record& record, const std::string& device_id,
                                   devices::device_family family, std::uint64_t now_ms) {
    const std::uint32_t min_rate = g_settings.min_simulation_rate_hz.load();
    const std::uint32_t low = min_rate + session_settings::low_rate_band_hz;
    const auto v = control_rate_gates::measure(record, now_ms, min_rate, low);
    using report = control_rate_verdict::report;
    if (v.event == report::critical) {
        const events::event<events::sim_critical_rate_data> e{
            fmt::format("Control rate below safety limit ({}Hz). Commands will be stopped after {} "
                        "slow hits if rate doesn\u2019t recover.",
                        min_rate, v.needed),
            {std::to_string(_id), _info.profile, family, device_id, v.rate_hz}};
        KORVA_PUBLISH_EVENT(e);
    } else if (v.event == report::low) {
        const events::event<events::sim_low_control_rate_data> e{
            fmt::format("Low control rate approaching safety limit ({}Hz). Please communicate at "
                        "higher frequency.",
                        low),
            {std::to_string(_id), _info.profile, family, device_id, v.rate_hz}};
        KORVA_PUBLISH_EVENT(e);
    }
    return v.refuse;
}

unregistered_miss session::classify_unregistered_miss_at(std::uint64_t now_ms,
                                                         devices::device_type type,
                                                         const std::string& device_id,
                                                         std::uint32_t& count) const {
    return _misses.classify(now_ms, type, device_id, count);
}

unregistered_miss session::classify_unregistered_miss(devices::device_type type,
                                                      const std::string& device_id,
                                                      std::uint32_t& count) const {
    return _misses.classify(events::gate_now_ms(), type, device_id, count);
}

}  // namespace korva::service::sessions
