#include "service/modules/torvik_ux/calibration_notifier.hpp"

#include <concurrentqueue/concurrentqueue.h>

#include "core/log.hpp"
#include "core/setting_binding.hpp"
#include "devices/sarn_grip.hpp"
#include "devices/torvik3.hpp"
#include "devices/wireless_sarn_grip.hpp"
#include "service/engine/engine.hpp"
#include "service/events/event_gates.hpp"
#include "service/events/event_system.hpp"
#include "service/events/firmware_events.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/modules/torvik_ux/pairing.hpp"
#include "service/modules/torvik_ux/pen_attached_service.hpp"
#include "service/settings/setting_defs.hpp"

namespace korva::service {

namespace {

using devices::wireless_sarn_grip;

core::setting_value<float> s_pellan_dock_heading_deg{180.0f};

const bool s_registered = [] {
    core::bind_setting(settings::setting_def_of("devices/*torvik/inkwell/dock_heading_deg"),
                       s_pellan_dock_heading_deg);
    return true;
}();

// Seconds of the events' steady clock.
double now_s() { return static_cast<double>(events::gate_now_ms()) * 1e-3; }

const events::calibration_failure& classify_failure_reason(const devices_manager& devices,
                                                           const pairing& table,
                                                           const std::string& torvik_id) {
    if (const auto pair = table.get_for_torvik(torvik_id)) {
        std::shared_ptr<wireless_sarn_grip> wireless;
        if (devices.get_by_id(pair->grip_id, wireless)) {
            const auto s = wireless->get_state();
            if (!s.ready) return events::k_pen_not_connected;
            return s.awake ? events::k_pen_not_attached : events::k_pen_asleep;
        }
        std::shared_ptr<devices::sarn_grip> wired;
        if (devices.get_by_id(pair->grip_id, wired))
            return wired->get_state().ready ? events::k_pen_not_attached
                                            : events::k_pen_not_connected;
        return events::k_pen_not_connected;
    }
    bool any_ready_wireless = false;
    for (const auto& grip : devices.wireless_sarn_grips(false)) {
        const auto s = grip->get_state();
        if (s.ready && s.awake) return events::k_pen_not_attached;
        any_ready_wireless |= s.ready;
    }
    for (const auto& grip : devices.sarn_grips(false))
        if (grip->get_state().ready) return events::k_pen_not_attached;
    return any_ready_wireless ? events::k_pen_asleep : events::k_pen_not_connected;
}

std::string_view failure_reason_text(wireless_sarn_grip::heading_failure failure) {
    switch (failure) {
        case wireless_sarn_grip::heading_failure::firmware_error: return "firmware_error";
        case wireless_sarn_grip::heading_failure::response_lost: return "response_lost";
        case wireless_sarn_grip::heading_failure::overwritten: return "overwritten";
        default: return "unknown";
    }
}

}  // namespace

struct calibration_notifier::queue {
    moodycamel::ConcurrentQueue<pending_calibration> items;
};

calibration_notifier::calibration_notifier(const pairing& table, const devices_manager& devices)
    : _pairing(table), _devices(devices), _pending_calibrations(std::make_unique<queue>()) {}

calibration_notifier::calibration_notifier(const pairing& table)
    : calibration_notifier(table, engine::get_instance()->devices()) {}

calibration_notifier::~calibration_notifier() = default;

void calibration_notifier::on_state_notification(
    devices::device_type type, const std::string& id,
    const protocol::torvik3_state_notification_payload& p) {
    const auto code = p.id;
    const bool recorded = code == 0x01;
    const bool locked = code == 0x0A || (code == 0x12 && p.data[0] >= 0x70);
    if (recorded || locked) _pending_calibrations->items.enqueue({id, type, locked});
}

void calibration_notifier::on_data_notification(
    devices::device_type type, const std::string& id,
    const protocol::torvik3_data_notification_payload& p) {
    if (p.id == 0x43) _pending_calibrations->items.enqueue({id, type, false});
}

bool calibration_notifier::compute_pen_attached_for(const std::string& torvik_id) const {
    return pen_attached::is_attached(_devices, _pairing, torvik_id);
}

void calibration_notifier::update() {
    _devices.torvik3s(false, _arms);
    for (const auto& arm : _arms) {
        auto id = arm->device_id();
        if (id.empty()) continue;
        const auto serial = arm->instance_serial();
        const auto it = _registered_serials.find(id);
        if (it != _registered_serials.end() && it->second >= serial) continue;
        arm->add_listener(shared_from_this());
        _calibration_locked.erase(id);
        KORVA_DEBUG("[calibration_notifier] registered on torvik3 #{}", id);
        _registered_serials.insert_or_assign(std::move(id), serial);
    }
    pending_calibration calibration;
    while (_pending_calibrations->items.try_dequeue(calibration)) process(calibration);
    retry_pending_dock_headings();
    for (const auto& arm : _arms) {
        if (!arm->is_ready() || arm->get_type() != devices::device_type::pellan) continue;
        const auto id = arm->device_id();
        const bool locked = !compute_pen_attached_for(id);
        const auto [it, fresh] = _calibration_locked.try_emplace(id, locked);
        if (!fresh && it->second == locked) continue;
        it->second = locked;
        arm->set_calibration_locked(locked);
        KORVA_DEBUG("[calibration_notifier] Pellan #{}: calibration_locked = {}", id, locked);
    }
    _arms.clear();
}

void calibration_notifier::process(const pending_calibration& calibration) {
    if (calibration.type != devices::device_type::pellan) return;
    const auto& id = calibration.device_id;
    const auto pair = _pairing.get_for_torvik(id);
    if (pen_attached::is_global_force_attached() || (pair && pair->force_attached)) {
        if (calibration.blocked)
            KORVA_DEBUG(
                "[calibration_notifier] blocked notification suppressed by force_attached on "
                "device({})",
                id);
        else
            send_dock_headings(id);
        return;
    }
    if (const auto it = _calibration_locked.find(id); it != _calibration_locked.end() && it->second)
        return publish_failure(id, true);
    if (!compute_pen_attached_for(id)) return publish_failure(id, false);
    if (calibration.blocked) return publish_failure(id, true);
    send_dock_headings(id);
}

void calibration_notifier::send_dock_headings(const std::string& torvik_id) {
    const float heading = s_pellan_dock_heading_deg.load();
    if (const auto pair = _pairing.get_for_torvik(torvik_id)) {
        std::shared_ptr<wireless_sarn_grip> grip;
        if (_devices.get_by_id(pair->grip_id, grip) && grip->is_ready()) {
            KORVA_INFO(
                "[calibration_notifier] pen attached - sending heading to paired WSG #{} from "
                "device({})",
                pair->grip_id, torvik_id);
            return send_dock_heading(grip, heading, false);
        }
    }
    if (_pairing.any()) {
        KORVA_DEBUG("[calibration_notifier] device({}) has no paired WSG - heading broadcast skipped",
                    torvik_id);
        return;
    }
    KORVA_INFO("[calibration_notifier] pen attached - sending heading to all WSGs from device({})",
               torvik_id);
    for (const auto& grip : _devices.wireless_sarn_grips(false))
        if (grip->is_ready()) send_dock_heading(grip, heading, false);
}

void calibration_notifier::send_dock_heading(const std::shared_ptr<wireless_sarn_grip>& grip,
                                             float heading_deg, bool retry) {
    const double now = now_s();
    const auto seq =
        grip->send_handle_heading(heading_deg, wireless_sarn_grip::heading_send_policy::unchecked);
    const auto grip_id = grip->get_state().device_id;
    if (!seq) {
        KORVA_DEBUG("[calibration_notifier][{}] dock heading set not staged; nothing to track",
                    grip_id);
        return;
    }
    auto& entry = _pending_dock_headings[grip_id];
    entry.heading_deg = heading_deg;
    entry.seq = *seq;
    entry.last_sent_s = now;
    if (!retry || entry.first_sent_s < 0) {
        entry.first_sent_s = now;
        entry.attempts = 1;
    } else {
        ++entry.attempts;
    }
}

void calibration_notifier::retry_pending_dock_headings() {
    const double now = now_s();
    for (auto it = _pending_dock_headings.begin(); it != _pending_dock_headings.end();) {
        const auto& [grip_id, entry] = *it;
        std::shared_ptr<wireless_sarn_grip> grip;
        if (!_devices.get_by_id(grip_id, grip)) {
            KORVA_DEBUG(
                "[calibration_notifier][{}] dock heading set abandoned after {} attempt(s): grip "
                "no longer present, seq='{}'",
                grip_id, entry.attempts, entry.seq);
            it = _pending_dock_headings.erase(it);
            continue;
        }
        const auto ack = grip->heading_ack_for(entry.seq);
        if (!ack.resolved) {
            ++it;
            continue;
        }
        if (ack.applied) {
            grip->cancel_published_yaw_transition();
            KORVA_DEBUG("[calibration_notifier][{}] dock heading set applied: seq='{}' attempt='{}'",
                        grip_id, entry.seq, entry.attempts);
            it = _pending_dock_headings.erase(it);
            continue;
        }
        const auto reason = failure_reason_text(ack.failure);
        if (now - entry.first_sent_s > k_give_up_s) {
            const auto s = grip->get_state();
            KORVA_WARNING(
                "[calibration_notifier][{}] dock heading set gave up after {} attempt(s) in "
                "{:.0f}s: last_reason='{}' error_code='{}' seq='{}' gyro='{:.1f}dps' "
                "gyro_gate='<={:.0f}dps' hall='{}' awake='{}' - the pen's heading was not "
                "corrected by the dock",
                grip_id, entry.attempts, k_give_up_s, reason, ack.error_code, entry.seq,
                s.angular_rate_dps, k_retry_gyro_max_dps, s.hall, s.awake);
            it = _pending_dock_headings.erase(it);
            continue;
        }
        if (now - entry.last_sent_s < k_retry_interval_s) {
            ++it;
            continue;
        }
        const auto s = grip->get_state();
        if (s.angular_rate_dps <= k_retry_gyro_max_dps) {
            KORVA_INFO(
                "[calibration_notifier][{}] dock heading set attempt {} not applied, retrying: "
                "reason='{}' error_code='{}' seq='{}' gyro='{:.1f}dps' gyro_gate='<={:.0f}dps' "
                "hall='{}' awake='{}' elapsed='{:.1f}s'",
                grip_id, entry.attempts, reason, ack.error_code, entry.seq, s.angular_rate_dps,
                k_retry_gyro_max_dps, s.hall, s.awake, now - entry.first_sent_s);
            send_dock_heading(grip, entry.heading_deg, true);
        }
        ++it;
    }
}

void calibration_notifier::publish_failure(const std::string& torvik_id, bool with_message) const {
    auto e = events::calibration_failed_event(torvik_id,
                                              classify_failure_reason(_devices, _pairing, torvik_id));
    if (!with_message) e.message.clear();
    KORVA_PUBLISH_EVENT(e);
}

}  // namespace korva::service
