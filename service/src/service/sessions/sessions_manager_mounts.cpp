// Arms reporting how they sit on their stand: sessions whose mount pivots on
// an arm follow its rotation, and every session holding an arm hears when a
// new arm object, a calibration or a drift in continuous mode moved it. Both
// passes and the announcement watch run on the main-loop thread only.

#include <algorithm>
#include <set>

#include "core/log.hpp"
#include "core/lasting.hpp"
#include "core/math/euler.hpp"
#include "devices/torvik3.hpp"
#include "service/events/event_gates.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/sessions/device_base.hpp"
#include "service/sessions/sessions_manager.hpp"

namespace korva::service::sessions {

namespace {

using devices::device_family;

constexpr float k_rad_to_deg = 57.29578f;
const core::lasting<std::string> k_mount_lane{std::string("config.mount")};

// The same object, also once it is gone: a weak reference never matches a
// newer object with the same id.
template <class T>
bool refers_to(const std::weak_ptr<T>& weak, const std::shared_ptr<T>& object) {
    return !weak.expired() && !weak.owner_before(object) && !object.owner_before(weak);
}

template <class Map, class Arms>
void erase_missing(Map& map, const Arms& arms) {
    std::erase_if(map, [&](const auto& entry) {
        return std::none_of(arms.begin(), arms.end(),
                            [&](const auto& arm) { return arm->device_id() == entry.first; });
    });
}

std::string type_name(const devices::torvik3& arm) {
    return std::string(devices::to_string(arm.get_type()));
}

}  // namespace

// ---- pivot following ----

bool sessions_manager::mount_pivot_version_moved(mount_pivot_state& state,
                                                 std::uint64_t version) noexcept {
    if (version == state.version) return false;
    state.version = version;
    return true;
}

bool sessions_manager::mount_pivot_flag_due(mount_pivot_state& state,
                                            std::uint64_t now_ms) noexcept {
    if (state.pending.empty()) return false;
    state.flag_window_ms = k_mount_pivot_flag_window_ms;
    if (state.last_flag_ms != 0 && now_ms - state.last_flag_ms <= state.flag_window_ms - 1) {
        ++state.suppressed_flags;
        return false;
    }
    state.last_flag_ms = now_ms;
    state.suppressed_flags = 0;
    return true;
}

void sessions_manager::mount_pivot_flush(mount_pivot_state& state) {
    const auto pending = std::move(state.pending);
    state.pending.clear();
    for (const auto& [id, weak] : pending)
        if (const auto s = weak.lock())
            s->flag_config_updated({*k_mount_lane, config_scope::session});
}

template <class Device>
void sessions_manager::mount_pivot_refresh(
    std::map<std::string, basic_mount_pivot_watch<Device>>& watches,
    const std::vector<std::shared_ptr<Device>>& arms) {
    for (const auto& arm : arms) {
        auto& watch = watches[arm->device_id()];
        if (refers_to(watch.device, arm)) continue;
        watch.device = arm;
        watch.version = mount_pivot_state::k_no_version;
    }
    for (auto it = watches.begin(); it != watches.end();) {
        const bool listed = std::any_of(arms.begin(), arms.end(),
                                        [&](const auto& arm) { return arm->device_id() == it->first; });
        if (listed) {
            ++it;
            continue;
        }
        // Sessions whose mount moved still hear of it when the arm goes.
        mount_pivot_flush(it->second);
        it = watches.erase(it);
    }
}

template void sessions_manager::mount_pivot_refresh<devices::torvik3>(
    std::map<std::string, basic_mount_pivot_watch<devices::torvik3>>&,
    const std::vector<std::shared_ptr<devices::torvik3>>&);

void sessions_manager::refresh_mount_pivot_watch(
    const std::vector<std::shared_ptr<devices::torvik3>>& arms) {
    mount_pivot_refresh(_pivot_watch, arms);
}

void sessions_manager::follow_mount_pivots() {
    const auto live = mount_pivot_count_token::s_live.load(std::memory_order_relaxed);
    std::optional<std::map<std::uint32_t, std::shared_ptr<session>>> sessions;
    for (auto& [id, watch] : _pivot_watch) {
        if (const auto arm = watch.device.lock()) {
            if (live == 0) {
                // A pivot set later follows only a later report.
                watch.version = arm->mount_reference_version();
            } else if (mount_pivot_version_moved(watch, arm->mount_reference_version())) {
                if (const auto rotation = arm->get_device_mount_rotation()) {
                    if (!sessions) sessions = get_sessions();
                    for (const auto& [sid, s] : *sessions)
                        if (s->follow_device_mount_pivot(id, *rotation, watch.version))
                            watch.pending.try_emplace(sid, s);
                }
            }
        }
        if (!watch.pending.empty() && mount_pivot_flag_due(watch, events::gate_now_ms()))
            mount_pivot_flush(watch);
    }
}

// ---- drift ----

bool sessions_manager::mount_drift_exceeds(const glm::quat& a, const glm::quat& b,
                                           float threshold_deg) noexcept {
    if (threshold_deg <= 0.f) return true;
    return core::math::angle_between(a, b) * k_rad_to_deg >= threshold_deg;
}

bool sessions_manager::mount_drift_advance(mount_drift_state& state, std::uint64_t version,
                                           const glm::quat& rotation, float threshold_deg) noexcept {
    if (version == state.version) return false;
    state.version = version;
    // Below the threshold the baseline stays, so slow drift adds up against it.
    if (!mount_drift_exceeds(state.baseline, rotation, threshold_deg)) return false;
    state.baseline = rotation;
    return true;
}

int sessions_manager::mount_instance_advance(std::map<std::string, mount_instance_state>& watches,
                                             const std::string& id,
                                             const std::shared_ptr<devices::torvik3>& arm,
                                             std::uint64_t reference_version,
                                             std::uint64_t recapture_version) {
    auto [it, inserted] = watches.try_emplace(id);
    auto& watch = it->second;
    if (inserted || !refers_to(watch.instance, arm)) {
        watch.instance = arm;
        watch.recapture_version = recapture_version;
        watch.announced = reference_version != 0;
        return watch.announced ? 1 : 0;
    }
    if (!watch.announced && reference_version != 0) {
        watch.announced = true;
        watch.recapture_version = recapture_version;
        return 1;
    }
    if (recapture_version == watch.recapture_version) return 0;
    watch.recapture_version = recapture_version;
    return 2;
}

void sessions_manager::poll_continuous_mount_drift(std::uint64_t now) {
    auto& gate = _drift_poll_gate;
    gate.window_ms = k_mount_drift_poll_ms;
    if (gate.last_poll_ms != 0 && now - gate.last_poll_ms < gate.window_ms) {
        ++gate.suppressed;
        return;
    }
    gate.last_poll_ms = now;
    gate.suppressed = 0;

    const float threshold = devices::mount_drift_threshold_deg();
    auto& arms = _drift_arms;
    _devices_manager.torvik3s(true, arms);
    refresh_mount_pivot_watch(arms);
    follow_config_announcements(arms);

    for (const auto& arm : arms) {
        const auto id = arm->device_id();
        const std::uint64_t reference = arm->mount_reference_version();
        const auto drift = _drift_watch.find(id);
        if (drift != _drift_watch.end() && drift->second.version == reference) continue;
        const int k = mount_instance_advance(_instance_watch, id, arm, reference,
                                             arm->mount_recapture_version());
        if (k == 1) {
            _drift_watch.erase(id);
            KORVA_DEBUG("[{} #{}] device mount rotation of a new device instance announced",
                        type_name(*arm), id);
            notify_sessions_of_config_change(device_family::torvik, id, *k_mount_lane,
                                             std::nullopt);
            continue;
        }
        const auto mode = arm->get_active_trigger_mode();
        if (mode && *mode == protocol::imu_orientation_trigger_mode::continuous) {
            const auto rotation = arm->get_device_mount_rotation();
            if (!rotation) continue;
            if (drift == _drift_watch.end()) {
                _drift_watch.emplace(id, mount_drift_state{reference, *rotation});
                KORVA_TRACE("[{} #{}] continuous mount drift baseline armed", type_name(*arm), id);
                continue;
            }
            const glm::quat before = drift->second.baseline;
            if (mount_drift_advance(drift->second, reference, *rotation, threshold)) {
                KORVA_DEBUG("[{} #{}] device mount rotation drifted: {:.2f} deg (threshold: {:.2f} deg)",
                            type_name(*arm), id,
                            core::math::angle_between(before, *rotation) * k_rad_to_deg, threshold);
                notify_sessions_of_config_change(device_family::torvik, id, *k_mount_lane,
                                                 std::nullopt);
            }
            continue;
        }
        _drift_watch.erase(id);
        if (k == 2) {
            KORVA_DEBUG("[{} #{}] device mount reference re-captured by a calibration",
                        type_name(*arm), id);
            notify_sessions_of_config_change(device_family::torvik, id, *k_mount_lane,
                                             std::nullopt);
        }
    }
    erase_missing(_drift_watch, arms);
    erase_missing(_instance_watch, arms);
    arms.clear();  // an unplugged arm must not live on until the next poll
}

// ---- configuration announcements ----

template <class Device>
void sessions_manager::config_announcement_pass(
    std::map<std::string, basic_config_announcement_watch<Device>>& watches,
    const std::vector<std::shared_ptr<Device>>& arms) const {
    std::optional<std::map<std::uint32_t, std::shared_ptr<session>>> sessions;
    for (const auto& arm : arms) {
        const auto id = arm->device_id();
        auto& watch = watches[id];
        if (!refers_to(watch.device, arm)) {
            watch.device = arm;
            watch.count = 0;
        }
        const std::uint64_t count = arm->config_announcements();
        if (count == watch.count) continue;
        watch.count = count;
        if (!sessions) sessions = get_sessions();
        for (const auto& [sid, s] : *sessions) {
            if (!s->has_device(device_family::torvik, id)) continue;
            KORVA_TRACE("[session #{}] full snapshot: torvik3 #{} announced a config change", sid, id);
            s->request_full_snapshot();
        }
    }
    erase_missing(watches, arms);
}

template void sessions_manager::config_announcement_pass<devices::torvik3>(
    std::map<std::string, basic_config_announcement_watch<devices::torvik3>>&,
    const std::vector<std::shared_ptr<devices::torvik3>>&) const;

void sessions_manager::follow_config_announcements(
    const std::vector<std::shared_ptr<devices::torvik3>>& arms) {
    config_announcement_pass(_announcement_watch, arms);
}

}  // namespace korva::service::sessions
