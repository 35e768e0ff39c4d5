// The yaw alignment module's session face: the "calibrate_yaw_alignment"
// command and the "yaw_alignment" configure entry of grips, the status record
// and what grip records of snapshots carry.
//
// Nothing here calls a session or the event bus while the module mutex is
// held: the tick holds it while it calls into sessions.

#include "core/client_reports.hpp"
#include "core/json_read_reported.hpp"
#include "core/json_serializer.hpp"
#include "core/lasting.hpp"
#include "core/log.hpp"
#include "devices/wireless_sarn_grip.hpp"
#include "protocol/capability.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/modules/yaw_alignment/yaw_alignment_module.hpp"
#include "service/sessions/device_base.hpp"
#include "service/sessions/session.hpp"

namespace korva::modules::yaw_alignment {

namespace {

constexpr std::string_view k_lane = "yaw_alignment";
// The snapshot member, kept so that a contribution builds no key text.
const core::lasting<std::string> k_member{std::string(k_lane)};

bool is_grip(devices::device_family family) {
    return family == devices::device_family::sarn_grip;
}

double age_of(double now_s, double stored_s) { return stored_s == -1.0 ? -1.0 : now_s - stored_s; }

}  // namespace

bool yaw_alignment_module::can_handle_command(devices::device_family family, std::string_view name,
                                              int& code) {
    if (!is_grip(family) || name != "calibrate_yaw_alignment") return false;
    code = k_calibrate_code;
    return true;
}

bool yaw_alignment_module::can_handle_configure(devices::device_family family,
                                                std::string_view name, int& code) {
    if (!is_grip(family) || name != "yaw_alignment") return false;
    code = k_configure_code;
    return true;
}

std::optional<std::uint32_t> yaw_alignment_module::pass_report(
    const service::sessions::session& session, report kind) {
    return _reports->gates.pass(session, kind, static_cast<std::uint64_t>(_now() / 1'000'000));
}

void yaw_alignment_module::handle_command(const session_ptr& session, devices::device_family,
                                          std::string_view device_id, int, std::string_view) {
    if (!session->get_serial_options().preview.enabled) {
        if (const auto held = pass_report(*session, report::calibrate_stage_disabled))
            KORVA_WARNING("[yaw_alignment][{}] calibrate ignored: the yaw_alignment stage is not "
                          "enabled for this session{}",
                          device_id, core::suppressed_suffix(*held));
        return;
    }
    if (calibrate(device_id)) {
        session->flag_config_updated({std::string(k_lane)});
        return;
    }
    if (const auto held = pass_report(*session, report::no_estimate))
        KORVA_WARNING("[yaw_alignment][{}] calibrate ignored: no finite estimate yet{}", device_id,
                      core::suppressed_suffix(*held));
}

void yaw_alignment_module::handle_configure(const session_ptr& session, devices::device_family,
                                            std::string_view device_id, int,
                                            std::string_view payload) {
    if (!session->get_serial_options().preview.enabled) {
        if (const auto held = pass_report(*session, report::configure_stage_disabled))
            KORVA_WARNING("[yaw_alignment][{}] configure ignored: the yaw_alignment stage is not "
                          "enabled for this session{}",
                          device_id, core::suppressed_suffix(*held));
        return;
    }
    // An unreadable payload is logged by the serializer; what was read before
    // the error still applies.
    yaw_alignment_config_patch patch;
    serialization::deserialize_gated(
        payload, patch, [&] { return pass_report(*session, report::unreadable); });
    if (patch.enabled.value_or(false)) {
        std::shared_ptr<devices::wireless_sarn_grip> grip;
        if (!_devices.get_by_id(std::string(device_id), grip)) {
            if (const auto held = pass_report(*session, report::grip_not_found))
                KORVA_WARNING("[session #{}][yaw_alignment][{}] configure ignored: grip not "
                              "found{}",
                              session->id(), device_id, core::suppressed_suffix(*held));
            return;
        }
        std::string reason;
        if (!grip->check_supported(protocol::capability::grip_heading_set, reason)) {
            if (const auto held = pass_report(*session, report::refused)) {
                KORVA_WARNING("[session #{}][yaw_alignment][{}] configure refused, nothing "
                              "applied: {}{}",
                              session->id(), device_id, reason, core::suppressed_suffix(*held));
                service::sessions::emit_device_protocol_unsupported(
                    devices::device_family::sarn_grip, device_id,
                    protocol::capability::grip_heading_set);
            }
            return;
        }
    }
    if (!apply_config(device_id, patch)) {
        if (const auto held = pass_report(*session, report::no_state))
            KORVA_WARNING("[yaw_alignment][{}] configure ignored: no yaw alignment state for this "
                          "grip{}",
                          device_id, core::suppressed_suffix(*held));
        return;
    }
    session->flag_config_updated({std::string(k_lane)});
}

yaw_alignment_status yaw_alignment_module::build_status_locked(const device_entry& e) const {
    const auto s = settings_snapshot::take();
    const double now_s = static_cast<double>(_now()) * 1e-9;
    const auto& m = e.measurement;
    yaw_alignment_status out;
    out.state = e.ready && e.gates.cooldown && e.gates.still ? "armed" : "observing";
    out.drift_deg = m.drift_deg;
    out.confidence = m.confidence;
    out.observability = m.observability;
    out.excitation = m.excitation;
    out.ground_truth = e.ground_truth;
    out.gates = e.gates;
    out.last_correction = e.last_correction;
    out.has_ready_correction = e.ready;
    out.ready_correction_deg = e.ready_drift_deg;
    out.ready_correction_age_s = age_of(now_s, e.ready_s);
    out.last_attempt_age_s = age_of(now_s, e.last_attempt_s);
    out.gyro_dps = e.gyro_dps;
    out.still_gyro_dps_max = s.still_gyro_dps_max;
    out.last_ack_status = e.last_ack_status;
    out.last_ack_age_s = age_of(now_s, e.last_ack_s);
    out.persist_hold_s = s.feed_hz > 0.0f ? e.persist_count / static_cast<double>(s.feed_hz) : 0.0;
    out.since_applied_s = age_of(now_s, e.last_applied_s);
    out.since_button_release_s = age_of(now_s, e.button_active_s);
    out.buttons = e.buttons;
    out.button_presses = e.button_presses;
    out.thresholds = {s.excitation_min,   s.obs_min,          s.confidence_min,
                      s.deadband_deg,     170.0f,             s.persist_seconds,
                      s.cooldown_seconds, s.still_gyro_dps_max, s.button_release_hold_s};
    out.mount_yaw_deg = e.mount_yaw_deg;
    out.velocity_frame = e.velocity_frame;
    out.absolute_deg = m.absolute_deg;
    out.win_seconds = s.win_seconds;
    out.window_span_s = static_cast<float>(e.estimator.window_span_s());
    e.estimator.recent(60, now_s, out.fit_samples);
    return out;
}

void yaw_alignment_module::refresh_status_locked(device_entry& e) const {
    serialization::serializer<serialization::format::json>::serialize(build_status_locked(e),
                                                                      e.status_json);
    e.status_dirty = false;
}

std::optional<yaw_alignment_status> yaw_alignment_module::get_status(
    std::string_view grip_id) const {
    std::lock_guard lock(_mutex);
    const auto it = _entries.find(grip_id);
    if (it == _entries.end()) return std::nullopt;
    return build_status_locked(it->second);
}

void yaw_alignment_module::contribute(const service::sessions::session& session,
                                      devices::device_family family, std::string_view device_id,
                                      extra_map& status, extra_map* config) {
    if (!is_grip(family)) return;
    const auto options = session.get_serial_options();
    if (!options.preview.enabled) return;
    const bool with_status = options.experimental.enabled;
    if (config == nullptr && !with_status) return;
    std::lock_guard lock(_mutex);
    const auto it = _entries.find(device_id);
    if (it == _entries.end()) return;
    device_entry& e = it->second;
    if (config != nullptr)
        serialization::serializer<serialization::format::json>::serialize(
            e.config, (*config)[*k_member].str);
    if (!with_status) return;
    if (e.status_dirty) refresh_status_locked(e);
    status[*k_member].str = e.status_json;
}

void yaw_alignment_module::contribute_device_full_payload(
    const service::sessions::session& session, devices::device_family family,
    std::string_view device_id, extra_map&, extra_map& status, extra_map& config) {
    contribute(session, family, device_id, status, &config);
}

void yaw_alignment_module::contribute_device_streaming_payload(
    const service::sessions::session& session, devices::device_family family,
    std::string_view device_id, extra_map&, extra_map& status) {
    contribute(session, family, device_id, status, nullptr);
}

}  // namespace korva::modules::yaw_alignment
