// What the arm does with the messages it receives.
#include <algorithm>
#include <cmath>

#include "core/log.hpp"
#include "core/math/format.hpp"
#include "core/utils.hpp"
#include "devices/setting_defs.hpp"
#include "devices/torvik3.hpp"

namespace korva::devices {
namespace {

namespace p = protocol;

std::string hex16(const std::uint8_t (&bytes)[16]) {
    std::array<std::uint8_t, 16> a;
    std::copy(std::begin(bytes), std::end(bytes), a.begin());
    return core::hash(a);
}

// The reported FSM state as (mode, control domain).
std::pair<std::uint32_t, std::uint32_t> mode_of_fsm_state(std::uint8_t code) {
    switch (code) {
        case 64:
        case 71:
        case 72: return {1, 0};
        case 65:
        case 66: return {4, 0};
        case 67: return {2, 2};
        case 68: return {3, 2};
        case 69: return {2, 1};
        case 70: return {3, 1};
        case 112: return {5, 0};
        case 160: return {6, 0};
        default: return {0, 0};
    }
}

}  // namespace

bool torvik3::compensation_applies_locked() const noexcept {
    return imu_frame_compensation_applies(settings::imu_frame_compensation_mode.load(),
                                          _state.type, _state.imu_orientation_protocol);
}

void torvik3::on_device_info_received(const p::torvik3_device_info_payload& info) {
    {
        std::lock_guard lock(_state_mutex);
        auto& s = _state;
        const auto id = fmt::format("{:04X}", unsigned{info.id});
        // One arm per link: a second identity on it is noise, not a new arm.
        if (s.info_received && (id != s.device_id || info.model != s.model)) {
            KORVA_WARNING(
                "[{} #{}] device info for another arm (#{} model {}) on port({}): ignored",
                s.type, s.device_id, id, info.model, _port);
            return;
        }
        s.info_received = true;
        if (s.device_id != id) {
            s.device_id = id;
            touch_lookup_epoch();
        }
        s.model = info.model;
        publish_motion_locked();
        s.firmware_version = {info.fw_major, info.fw_minor};
        s.uuid = hex16(info.uuid);
        switch (info.model) {
            case 4: break;
            case 5: set_type_locked(1); break;
            case 6: set_type_locked(2); break;
            default: set_type_locked(0); break;
        }
        update_ready();
    }
    flush_ready_edge();
}

void torvik3::on_body_orientation_received(
    const p::torvik3_device_info_body_orientation_payload& payload) {
    const p::quat_wxyz q{payload.orientation[0], payload.orientation[1], payload.orientation[2],
                         payload.orientation[3]};
    bool publish = false;
    {
        std::lock_guard lock(_state_mutex);
        auto& s = _state;
        if (!imu_orientation_valid(q)) {
            if (!s.body_orientation_received) {
                s.body_orientation = glm::quat(1.f, 0.f, 0.f, 0.f);
            } else if (!_orientation_warning_logged) {
                _orientation_warning_logged = true;
                KORVA_WARNING(
                    "[{} #{}] 0x0C returned no orientation data (IMU warm-up or fault); holding "
                    "the previous orientation {}. Reported once per device.",
                    s.type, s.device_id, s.body_orientation);
            }
        } else {
            s.body_orientation_received = true;
            const glm::quat sensor(q[0], q[1], q[2], q[3]);
            const glm::quat host =
                compensation_applies_locked() ? imu_sensor_to_host(sensor, s.handedness) : sensor;
            publish = s.mount_reference_present && s.active_trigger_mode == 2 &&
                      host != s.body_orientation;
            s.body_orientation = host;
            KORVA_TRACE("[{} #{}] body orientation: {}", s.type, s.device_id, s.body_orientation);
            update_ready();
        }
    }
    if (publish) publish_mount_reference_change();
    flush_ready_edge();
}

void torvik3::on_extended_device_id_received(
    const p::torvik3_device_extended_info_device_id_payload& payload) {
    {
        std::lock_guard lock(_state_mutex);
        _state.extended_device_id_received = true;
        _state.extended_device_id = hex16(payload.id);
        KORVA_TRACE("[{} #{}] extended device id: {}", _state.type, _state.device_id,
                    _state.extended_device_id);
        update_ready();
    }
    flush_ready_edge();
}

void torvik3::on_extended_firmware_version_received(
    const p::torvik3_device_extended_info_firmware_version_payload& payload) {
    {
        std::lock_guard lock(_state_mutex);
        _state.extended_firmware_version_received = true;
        _state.extended_firmware_version = hex16(payload.version);
        KORVA_TRACE("[{} #{}] extended firmware version: {}", _state.type, _state.device_id,
                    _state.extended_firmware_version);
        update_ready();
    }
    flush_ready_edge();
}

void torvik3::on_end_effector_state_received(const p::torvik3_end_effector_state_payload& payload) {
    const auto at = now();
    std::lock_guard lock(_state_mutex);
    auto& s = _state;
    s.cursor_position = {payload.position[0], payload.position[1], payload.position[2]};
    s.cursor_position_received = true;
    publish_motion_locked();
    glm::vec3 v{payload.velocity[0], payload.velocity[1], payload.velocity[2]};
    filter_out_invalid_velocity(v);
    const glm::vec3 raw = v;
    auto& lp = _gate.velocity_lp;
    const float dt = lp.has_sample ? filters::clamped_dt(lp.last_sample, at) : 0.001f;
    lp.apply_cursor_velocity_lp(v, at);
    s.cursor_velocity = v;
    _cursor_velocity.store(v);
    _gate.damper.update(raw, _gate.gate_force_magnitude, dt, _gate.floor, _gate.alternative_floor,
                        _gate.engage_gain);
    _gate.applied_gain = _gate.damper.gain;
}

void torvik3::on_joints_state_received(const p::torvik3_joints_state_payload& payload) {
    std::lock_guard lock(_state_mutex);
    _state.angular_position = {payload.angles[0], payload.angles[1], payload.angles[2]};
    _state.angular_velocity = {payload.velocities[0], payload.velocities[1],
                               payload.velocities[2]};
    filter_out_invalid_velocity(_state.angular_velocity);
    publish_motion_locked();
}

void torvik3::on_motion_state_received(const p::torvik3_motion_state_payload& payload) {
    const auto at = now();
    std::lock_guard lock(_state_mutex);
    auto& s = _state;
    const auto& m = payload;
    s.angular_position = {m.joint_angles[0], m.joint_angles[1], m.joint_angles[2]};
    s.angular_velocity = {m.joint_velocities[0], m.joint_velocities[1], m.joint_velocities[2]};
    filter_out_invalid_velocity(s.angular_velocity);
    s.cursor_position = {m.end_effector_position[0], m.end_effector_position[1],
                         m.end_effector_position[2]};
    s.cursor_position_received = true;
    publish_motion_locked();
    glm::vec3 v{m.end_effector_velocity[0], m.end_effector_velocity[1],
                m.end_effector_velocity[2]};
    filter_out_invalid_velocity(v);
    _gate.velocity_lp.apply_cursor_velocity_lp(v, at);
    s.cursor_velocity = v;
    _cursor_velocity.store(v);
}

void torvik3::on_power_supply_received(const p::torvik3_power_supply_payload& payload) {
    std::lock_guard lock(_state_mutex);
    _state.power_supply = p::is_powered(payload);
}

void torvik3::on_calibration_status_received(const p::torvik3_calibration_status_payload& payload) {
    bool became_calibrated;
    {
        std::lock_guard lock(_state_mutex);
        const bool was = _state.calibrated;
        _state.calibrated = payload.calibrated != 0;
        became_calibrated = !was && _state.calibrated;
        KORVA_TRACE("[{} #{}] calibration status: {}", _state.type, _state.device_id,
                    _state.calibrated);
        // Still calibrated at attach: not power-cycled since.
        if (!stored_config_resolved_locked()) resolve_stored_config_locked(!_state.calibrated);
    }
    if (became_calibrated) refresh_imu_orientation_after_calibration();
}

void torvik3::on_save_current_config_received(
    const p::torvik3_device_save_current_config_response_payload& payload) {
    std::lock_guard lock(_state_mutex);
    store_saved_config_locked();
    KORVA_INFO("[{} #{}] config saved to device ({} parameter(s) changed)", _state.type,
               _state.device_id, payload.changed);
}

void torvik3::on_state_notification_received(const p::torvik3_state_notification_payload& payload) {
    device_type type;
    std::string id;
    {
        std::lock_guard lock(_state_mutex);
        if (payload.id == 17) {
            const auto [mode, domain] = mode_of_fsm_state(payload.data[0]);
            _state.mode = mode;
            _state.control_domain = domain;
            _state.fsm_state = payload.data[0];
            publish_motion_locked();
        }
        type = _state.type;
        id = _state.device_id;
    }
    notify_all(&device_update_listener::on_state_notification, type, id, payload);
}

void torvik3::on_safety_notification_received(
    const p::torvik3_safety_notification_payload& payload) {
    const auto type = get_type();
    const auto id = device_id();
    notify_all(&device_update_listener::on_safety_notification, type, id, payload);
    if (payload.id == 24) arm_motor_driver_refresh();
}

void torvik3::on_data_notification_received(const p::torvik3_data_notification_payload& payload) {
    if (payload.id == 'C') refresh_imu_orientation_after_calibration();
    if (payload.id == 'D') {
        const int verdict = hold_config_announcement(payload);
        if (verdict == 2) return;
        refresh_config_after_device_change(payload.subcode);
        if (verdict != 0) return;
        ++_config_announcements;
    }
    const auto type = get_type();
    const auto id = device_id();
    notify_all(&device_update_listener::on_data_notification, type, id, payload);
}

void torvik3::on_command_not_recognized_code_received(
    const p::torvik3_command_not_recognized_payload& payload) {
    bool motor_driver = false;
    {
        std::lock_guard lock(_state_mutex);
        auto& s = _state;
        if (payload.count != 2) {
            KORVA_DEBUG("[{} #{}] command header(0x{:02X}) not recognized.", s.type, s.device_id,
                        payload.header);
        } else {
            KORVA_DEBUG("[{} #{}] command header(0x{:02X}) subcode(0x{:02X}) not recognized.",
                        s.type, s.device_id, payload.header, payload.subcode);
            if (payload.header == p::torvik3_header::config) {
                switch (payload.subcode) {
                    case 233:
                        KORVA_DEBUG("[{} #{}] 'pen_attached' config not supported: skipping...",
                                    s.type, s.device_id);
                        s.sarn_grip_attached_sent = true;
                        s.pen_attached_supported = false;
                        update_ready();
                        break;
                    case 231:
                        KORVA_DEBUG("[{} #{}] 'home_return' config not supported: skipping...",
                                    s.type, s.device_id);
                        s.home_return_enabled = false;
                        s.home_return_received = true;
                        s.home_return_supported = false;
                        update_ready();
                        break;
                    // Refused like a write the arm answers with a status.
                    case 237:
                    case 238: settle_safety_write_locked(false); break;
                    case 215:
                    case 216:
                        KORVA_DEBUG("[{} #{}] 'motor_driver' config not supported: skipping...",
                                    s.type, s.device_id);
                        s.motor_driver_state_known = false;
                        motor_driver = true;
                        break;
                    default: break;
                }
            }
        }
    }
    if (motor_driver) on_motor_driver_refused();
    flush_ready_edge();
}

}  // namespace korva::devices
