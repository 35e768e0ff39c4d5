#include "service/modules/torvik_ux/sarn_grip_notifier.hpp"

#include <algorithm>

#include "devices/torvik3.hpp"
#include "service/engine/engine.hpp"
#include "service/events/event_gates.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/modules/torvik_ux/pen_attached_service.hpp"

namespace korva::service {

sarn_grip_notifier::sarn_grip_notifier(const pairing& table)
    : sarn_grip_notifier(engine::get_instance()->devices(), table) {}

sarn_grip_notifier::sarn_grip_notifier(const devices_manager& devices, const pairing& table)
    : _devices(&devices), _pairing(&table) {}

bool sarn_grip_notifier::is_attached(std::string_view torvik_id) const {
    {
        std::lock_guard lock(_mutex);
        if (const auto it = _states.find(torvik_id); it != _states.end())
            return it->second.attached;
    }
    return compute_raw_attached_for(torvik_id);
}

bool sarn_grip_notifier::compute_raw_attached_for(std::string_view torvik_id) const {
    return pen_attached::is_attached(*_devices, *_pairing, torvik_id);
}

bool sarn_grip_notifier::apply_debounce_for(device_state& state, bool raw,
                                            std::uint64_t now_ms) const {
    if (raw) {
        state.detach_pending = false;
        if (state.attached) return false;
        state.attached = true;
        return true;
    }
    if (!state.attached) {
        state.detach_pending = false;
        return false;
    }
    if (!state.detach_pending) {
        state.detach_pending = true;
        state.detach_window_ms = pairing_settings_defaults.detach_debounce_ms.load();
        state.detach_since_ms = now_ms;
    }
    // The steady clock: "since" was set by this very detach, never left over.
    if (now_ms - state.detach_since_ms < state.detach_window_ms) return false;
    state.detach_since_ms = now_ms;
    state.attached = false;
    state.detach_pending = false;
    return true;
}

void sarn_grip_notifier::clear_notified_locked() {
    for (auto& [id, s] : _states) s.notified = false;
}

void sarn_grip_notifier::prune_stopped_devices() {
    std::erase_if(_states, [&](const auto& item) {
        return std::find(_ids.begin(), _ids.end(), item.first) == _ids.end();
    });
}

void sarn_grip_notifier::update() {
    if (!pairing_settings_defaults.enabled.load()) return;
    const auto now = events::gate_now_ms();
    _devices->torvik3s(false, _arms);
    _ids.clear();
    for (const auto& arm : _arms) _ids.push_back(arm->device_id());
    {
        std::lock_guard lock(_mutex);
        if (const auto revision = _pairing->revision(); revision != _seen_pairing_revision) {
            _seen_pairing_revision = revision;
            clear_notified_locked();
        }
        _heartbeat_ms = pairing_settings_defaults.heartbeat_ms.load();
        _heartbeat.interval_ms = _heartbeat_ms;
        if (_heartbeat.pass(now)) clear_notified_locked();
        prune_stopped_devices();
    }
    for (std::size_t i = 0; i < _arms.size(); ++i) {
        const auto& arm = _arms[i];
        const auto& id = _ids[i];
        if (!arm->is_ready() || arm->get_type() == devices::device_type::pellan) continue;
        const bool raw = compute_raw_attached_for(id);
        bool value = false;
        {
            std::lock_guard lock(_mutex);
            auto& entry = _states.try_emplace(id).first->second;
            if (apply_debounce_for(entry, raw, now)) entry.notified = false;
            if (entry.notified) continue;
            value = entry.attached;
        }
        arm->notify_sarn_grip_attached(value);
        std::lock_guard lock(_mutex);
        if (const auto it = _states.find(id); it != _states.end()) it->second.notified = true;
    }
    _arms.clear();
}

}  // namespace korva::service
