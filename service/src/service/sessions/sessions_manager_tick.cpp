// The periodic side of the manager: the tick, binding ready devices into the
// sessions, the force gates of arms nobody drives, and the grace period of
// closed sessions.

#include <algorithm>
#include <utility>

#include "core/log.hpp"
#include "devices/sarn_grip.hpp"
#include "devices/torvik3.hpp"
#include "devices/wireless_sarn_grip.hpp"
#include "service/events/event_gates.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/sessions/commands_processor.hpp"
#include "service/sessions/sessions_manager.hpp"
#include "service/sessions/torvik3.hpp"

namespace korva::service::sessions {

namespace {

using devices::device_family;

}  // namespace

void sessions_manager::set_peer(sessions_manager* peer) noexcept {
    _peer.store(peer);
}

bool sessions_manager::_holds_arm_locked(const std::string& arm_id, std::uint32_t except) const {
    const auto it = _arm_holders.find(arm_id);
    if (it == _arm_holders.end()) return false;
    std::uint32_t holders = it->second;
    if (const auto s = _sessions.find(except);
        s != _sessions.end() && s->second->has_device(device_family::torvik, arm_id))
        --holders;
    return holders > 0;
}

bool sessions_manager::arm_held_by_live_session(const std::string& arm_id,
                                                std::uint32_t except) const {
    {
        std::lock_guard lock(_mutex);
        if (_holds_arm_locked(arm_id, except)) return true;
    }
    const auto* peer = _peer.load();
    if (peer == nullptr) return false;
    std::lock_guard lock(peer->_mutex);
    return peer->_holds_arm_locked(arm_id, except);
}

std::shared_ptr<session_command_buffer> sessions_manager::get_command_buffer(
    std::uint32_t session_id) const {
    std::lock_guard lock(_mutex);
    const auto it = _session_buffers.find(session_id);
    return it == _session_buffers.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<devices::torvik3>> sessions_manager::arms_released_by(
    const session& closing) const {
    std::vector<std::shared_ptr<devices::torvik3>> released;
    const auto held = closing.devices.snapshot();
    for (const auto& view : held->arms) {
        std::shared_ptr<devices::torvik3> arm;
        if (!_devices_manager.get_by_id(view->device_id(), arm) || !arm->is_ready()) continue;
        if (arm_held_by_live_session(view->device_id(), closing.id())) continue;
        released.push_back(std::move(arm));
    }
    return released;
}

void sessions_manager::on_main_loop_tick() {
    // One reading for the whole tick, however many sessions it replays.
    const std::uint64_t now = events::gate_now_ms();
    dispatch_session_events();
    dispatch_config_notices();
    poll_continuous_mount_drift(now);
    follow_mount_pivots();
    replay_session_buffers(now);
    hold_closing_sessions(now);
}

void sessions_manager::replay_session_buffers(std::uint64_t now) {
    auto& pairs = _replay_pairs;
    pairs.clear();
    {
        std::lock_guard lock(_replay_mutex);
        pairs.swap(_replay_list);
    }
    if (pairs.empty()) return;
    // Only buffers listed since the last tick can be out of order.
    const auto by_id = [](const auto& a, const auto& b) { return a.first->id() < b.first->id(); };
    if (!std::is_sorted(pairs.begin(), pairs.end(), by_id))
        std::sort(pairs.begin(), pairs.end(), by_id);
    // What still holds something stays listed; a buffer emptied here is
    // listed again by the next message that gives it something to hold.
    std::size_t kept = 0;
    for (auto& pair : pairs) {
        if (pair.second->retired.load(std::memory_order_relaxed)) continue;
        if (processor().reapply_latest_commands(pair.first, pair.second, now))
            pairs[kept++] = std::move(pair);
    }
    pairs.resize(kept);
    std::lock_guard lock(_replay_mutex);
    // Those listed meanwhile come after the kept ones.
    _replay_list.insert(_replay_list.begin(), std::make_move_iterator(pairs.begin()),
                        std::make_move_iterator(pairs.end()));
    pairs.clear();
}

void sessions_manager::hold_closing_sessions(std::uint64_t now) {
    // The arms still in a grace period that no session of this manager holds.
    auto& holding = _grace_holds;
    holding.clear();
    {
        std::lock_guard lock(_mutex);
        if (_closing_sessions.empty() && _grace_arms.empty()) return;
        while (!_closing_sessions.empty() &&
               now - _closing_sessions.front().closed_at > k_closing_grace_ms) {
            const auto& s = _closing_sessions.front().session;
            s->set_manager(nullptr);
            KORVA_TRACE("[session #{}] destroyed", s->id());
            _closing_sessions.pop_front();
        }
        for (auto it = _grace_arms.begin(); it != _grace_arms.end();) {
            // A stalled main loop may first come round after the grace: the
            // client's own last commands left with its buffer, and the arm
            // idled on the last force it was sent.
            auto& grace = it->second;
            const bool expired = now - grace.closed_at > k_closing_grace_ms;
            if (expired && grace.held) {
                it = _grace_arms.erase(it);
                continue;
            }
            grace.held = true;
            if (!_holds_arm_locked(it->first, 0)) holding.push_back(it->first);
            if (expired)
                it = _grace_arms.erase(it);
            else
                ++it;
        }
    }
    // Outside the mutex: whether a session of the other manager holds an arm
    // takes that manager's mutex, and two managers are never locked at once.
    const auto* peer = _peer.load();
    for (const auto& id : holding) {
        if (peer != nullptr) {
            std::lock_guard lock(peer->_mutex);
            if (peer->_holds_arm_locked(id, 0)) continue;
        }
        std::shared_ptr<devices::torvik3> arm;
        if (!_devices_manager.get_by_id(id, arm)) continue;
        arm->get_state(false, _grace_state);
        const auto& state = _grace_state;
        if (state.control_domain == 1 && state.mode == 3)
            arm->send_end_effector_position(state.cursor_position);
        else
            arm->add_end_effector_force({0.f, 0.f, 0.f});
    }
    holding.clear();
}

void sessions_manager::update() {
    std::lock_guard lock(_mutex);
    for (const auto& [id, s] : _sessions) update_devices(s, true);
    reconcile_force_gates();
}

void sessions_manager::update_devices(const std::shared_ptr<session>& s, bool request_full) {
    if (!s->is_alive()) {
        KORVA_DEBUG("[session #{}] session is not running: skipping devices update", s->id());
        return;
    }
    const std::uint32_t sid = s->id();
    bool changed = false;
    {
        std::lock_guard session_lock(s->mutex());
        for (const auto& arm : _devices_manager.torvik3s(true)) {
            const auto id = arm->device_id();
            if (s->has_device(device_family::torvik, id)) {
                if (!s->rebind_device(arm)) continue;
                KORVA_INFO("[session #{}] torvik3 #{} rebound to its new instance", sid, id);
            } else {
                auto& drive = _drive_states[id];
                if (!drive) drive = std::make_shared<device_drive_state>();
                s->register_device(arm, drive);
                ++_arm_holders[id];
                KORVA_INFO("[session #{}] torvik3 #{} added", sid, id);
            }
            changed = true;
        }
        for (const auto& grip : _devices_manager.sarn_grips(true)) {
            const auto id = grip->device_id();
            if (!s->has_device(device_family::sarn_grip, id)) {
                s->register_device(grip);
                KORVA_INFO("[session #{}] sarn_grip #{} added", sid, id);
            } else if (s->rebind_device(grip)) {
                KORVA_INFO("[session #{}] sarn_grip #{} rebound to its new instance", sid, id);
            } else {
                continue;
            }
            changed = true;
        }
        for (const auto& grip : _devices_manager.wireless_sarn_grips(true)) {
            const auto id = grip->device_id();
            if (!s->has_device(device_family::sarn_grip, id)) {
                s->register_device(grip);
                KORVA_INFO("[session #{}] wireless_sarn_grip #{} added", sid, id);
            } else if (s->rebind_device(grip)) {
                KORVA_INFO("[session #{}] wireless_sarn_grip #{} rebound to its new instance", sid,
                           id);
            } else {
                continue;
            }
            changed = true;
        }
    }
    if (request_full && changed) s->request_full_snapshot();
}

void sessions_manager::reconcile_force_gates() {
    // The drive lock's own clock: steady, and the one tests move.
    const std::uint64_t now = events::gate_now_ms();
    for (const auto& arm : _devices_manager.torvik3s(true)) {
        const auto id = arm->device_id();
        const auto it = _drive_states.find(id);
        if (it == _drive_states.end()) continue;
        auto& drive = *it->second;
        std::uint32_t owner = 0;
        {
            std::lock_guard lock(drive.mutex);
            if (drive.owner_session != 0 && !torvik3::drive_lock_expired_no_lock(drive, now))
                owner = drive.owner_session;
        }
        std::shared_ptr<torvik3> view;
        if (owner != 0) {
            if (const auto s = _sessions.find(owner); s != _sessions.end() && s->second->is_alive()) {
                std::lock_guard session_lock(s->second->mutex());
                view = s->second->devices.get<torvik3>(id);
            }
        }
        std::lock_guard lock(drive.mutex);
        if (drive.owner_session != 0 && !torvik3::drive_lock_expired_no_lock(drive, now)) {
            if (view && drive.owner_session == owner) view->apply_force_gate_no_lock(*arm);
            continue;
        }
        const std::uint64_t tag = arm->get_force_gate_tag();
        // A tag of no session here: its session closed and its disconnect
        // put the default back; 0: the default is in place already.
        const bool never_set = tag == ~std::uint64_t{0};
        if (!never_set && std::none_of(_sessions.begin(), _sessions.end(),
                                       [tag](const auto& e) { return e.second->token() == tag; }))
            continue;
        if (arm->set_force_gate_gain_if_tagged(tag, session::default_force_gate_gain(), 0))
            KORVA_DEBUG("[torvik3 #{}] force gate: {:.2f} (default, no session drives it)", id,
                        arm->get_force_gate_gain());
    }
}

}  // namespace korva::service::sessions
