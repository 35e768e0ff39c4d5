// The arm's stored configuration and its configuration announcements.
#include <map>

#include "core/lasting.hpp"
#include "core/log.hpp"
#include "devices/torvik3.hpp"

namespace korva::devices {
namespace {

namespace p = protocol;

// Snapshots by device id, kept in memory for the life of the process.
std::mutex g_stored_config_mutex;
core::lasting<std::map<std::string, torvik3::stored_config>> g_stored_config_registry;

constexpr std::int64_t k_announcement_merge_ms = 1000;

// The announcement slot of a configuration subcode, or -1.
int slot_of(std::uint8_t subcode) {
    switch (subcode) {
        case p::torvik3_subcode::gravity_compensation: return 0;
        case p::torvik3_subcode::torque_scaling: return 1;
        case p::torvik3_subcode::device_handedness: return 2;
        case p::torvik3_subcode::imu_orientation: return 3;
        default: return -1;
    }
}

}  // namespace

torvik3::stored_config torvik3::get_stored_config() const {
    std::lock_guard lock(_state_mutex);
    return _stored_config;
}

void torvik3::clear_stored_config_registry_for_test() {
    std::lock_guard lock(g_stored_config_mutex);
    g_stored_config_registry->clear();
}

void torvik3::store_first_answer_locked(std::uint8_t subcode) {
    auto& c = _stored_config;
    const auto& s = _state;
    switch (subcode) {
        case p::torvik3_subcode::gravity_compensation:
            c.gravity_compensation = s.gravity_compensation_enabled;
            c.gravity_scaling_factor = s.gravity_compensation_scaling_factor;
            c.gravity_compensation_known = true;
            break;
        case p::torvik3_subcode::torque_scaling:
            c.torque_scaling = s.torque_scaling_enabled;
            c.torque_scaling_known = true;
            break;
        case p::torvik3_subcode::device_handedness:
            c.handedness = s.handedness;
            c.handedness_known = true;
            break;
        default: break;
    }
}

void torvik3::store_saved_config_locked() {
    const auto& s = _state;
    auto& c = _stored_config;
    if (s.torque_scaling_received) {
        c.torque_scaling = s.torque_scaling_enabled;
        c.torque_scaling_known = true;
    }
    if (s.gravity_compensation_received) {
        c.gravity_compensation = s.gravity_compensation_enabled;
        c.gravity_scaling_factor = s.gravity_compensation_scaling_factor;
        c.gravity_compensation_known = true;
    }
    if (s.handedness_received && s.handedness != torvik_handedness::unknown) {
        c.handedness = s.handedness;
        c.handedness_known = true;
    }
    c.origin = 2;
    _stored_config_resolved = true;
    if (s.device_id.empty()) return;
    std::lock_guard registry(g_stored_config_mutex);
    (*g_stored_config_registry)[s.device_id] = c;
}

void torvik3::resolve_stored_config_locked(bool power_cycled) {
    _stored_config_resolved = true;
    const auto& s = _state;
    if (power_cycled) {
        _stored_config.origin = 1;
        if (s.device_id.empty()) return;
        std::lock_guard registry(g_stored_config_mutex);
        (*g_stored_config_registry)[s.device_id] = _stored_config;
        return;
    }
    if (s.device_id.empty()) return;
    std::lock_guard registry(g_stored_config_mutex);
    const auto it = g_stored_config_registry->find(s.device_id);
    if (it != g_stored_config_registry->end()) {
        _stored_config = it->second;
        KORVA_DEBUG(
            "[{} #{}] no power cycle since the last attach: keeping the stored-config snapshot "
            "taken earlier in this run",
            s.type, s.device_id);
    } else {
        KORVA_WARNING(
            "[{} #{}] device was not power-cycled before this attach: config resets restore the "
            "values read at attach, which may differ from the ones stored on the device",
            s.type, s.device_id);
    }
}

void torvik3::reset_config_bookkeeping() {
    {
        std::lock_guard lock(_state_mutex);
        _stored_config = {};
        _stored_config_resolved = false;
        _announcements = {};
    }
    {
        std::lock_guard lock(_motor_driver_mutex);
        _md = {};
        _motor_driver_supported = true;
        ++_md_epoch;
    }
    _motor_driver_changed.notify_all();
    finish_all_waiters(2);
}

// ---- announcements

int torvik3::hold_config_announcement(const p::torvik3_data_notification_payload& notification) {
    const int slot = slot_of(notification.subcode);
    if (slot < 0) return 0;
    if (slot == 3 && !is_supported(p::capability::imu_orientation)) return 0;
    std::lock_guard lock(_state_mutex);
    auto& a = _announcements[static_cast<std::size_t>(slot)];
    const auto t = now_ms();
    if (a.held) {
        a.notification.flags |= notification.flags;
        if (t - a.last_read_ms < k_announcement_merge_ms) return 2;
    } else {
        a.notification = notification;
        a.held = true;
    }
    a.last_read_ms = t;
    return 1;
}

bool torvik3::reread_config(std::uint8_t subcode) {
    const int slot = slot_of(subcode);
    if (slot < 0) return false;
    if (slot == 3) return request_imu_orientation(true);
    std::lock_guard command(_command_mutex);
    stamp_last_request();
    if (slot == 0) _client.send_gravity_compensation_request();
    if (slot == 1) _client.send_torque_scaling_request();
    if (slot == 2) _client.send_device_handedness_request();
    return true;
}

void torvik3::refresh_config_after_device_change(std::uint8_t subcode) {
    if (reread_config(subcode))
        KORVA_DEBUG("[{} #{}] device config 0x{:02X} changed - re-read requested", get_type(),
                    device_id(), subcode);
}

void torvik3::release_config_announcement(std::uint8_t subcode) {
    const int slot = slot_of(subcode);
    if (slot < 0) return;
    p::torvik3_data_notification_payload held;
    device_type type;
    std::string id;
    {
        std::lock_guard lock(_state_mutex);
        auto& a = _announcements[static_cast<std::size_t>(slot)];
        if (!a.held) return;
        a.held = false;
        held = a.notification;
        type = _state.type;
        id = _state.device_id;
    }
    ++_config_announcements;
    notify_all(&device_update_listener::on_data_notification, type, id, held);
}

void torvik3::retry_unanswered_config_rereads() {
    std::array<std::uint8_t, 4> due{};
    std::size_t count = 0;
    {
        std::lock_guard lock(_state_mutex);
        const auto t = now_ms();
        for (auto& a : _announcements) {
            if (!a.held || t - a.last_read_ms < k_announcement_merge_ms) continue;
            a.last_read_ms = t;
            due[count++] = a.notification.subcode;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        KORVA_DEBUG("[{} #{}] device config 0x{:02X} re-read unanswered - reading again",
                    get_type(), device_id(), due[i]);
        reread_config(due[i]);
    }
}

}  // namespace korva::devices
