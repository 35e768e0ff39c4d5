// Configuration requests of the arm and the answers to them.
#include <cmath>
#include <stdexcept>

#include "core/log.hpp"
#include "devices/setting_defs.hpp"
#include "devices/torvik3.hpp"

namespace korva::devices {
namespace {

namespace p = protocol;

constexpr std::array<device_type, 3> subtype_type_mapping{device_type::torvik3,
                                                          device_type::torvik3x,
                                                          device_type::pellan};

// A switch byte other than 0 or 1 is no answer: the previous value stays.
void read_switch(bool& value, std::uint8_t byte) {
    if (byte <= 1) value = byte == 1;
}

}  // namespace

device_type torvik3::set_type(subtype type) {
    std::lock_guard lock(_state_mutex);
    return set_type_locked(type);
}

device_type torvik3::set_type_locked(subtype type) {
    if (type >= subtype_type_mapping.size())
        throw std::out_of_range(fmt::format("torvik3 subtype {} has no device type", type));
    const auto t = subtype_type_mapping[type];
    _type = t;
    _state.type = t;
    return t;
}

void torvik3::set_gravity_compensation(const gravity_compensation_value& value) {
    KORVA_INFO("[{} #{}] setting gravity compensation to {} with scaling factor {}...",
               get_type(), device_id(), value.enabled, value.scaling_factor);
    std::lock_guard command(_command_mutex);
    stamp_last_request();
    _client.set_gravity_compensation(value.enabled, value.scaling_factor);
}

void torvik3::set_torque_scaling(bool enabled) {
    KORVA_INFO("[{} #{}] setting torque scaling to {}...", get_type(), device_id(), enabled);
    std::lock_guard command(_command_mutex);
    stamp_last_request();
    _client.set_torque_scaling(enabled);
}

void torvik3::set_right_handed() {
    KORVA_INFO("[{} #{}] setting right handed...", get_type(), device_id());
    std::lock_guard command(_command_mutex);
    stamp_last_request();
    _client.set_device_right_handed();
}

void torvik3::set_left_handed() {
    KORVA_INFO("[{} #{}] setting left handed...", get_type(), device_id());
    std::lock_guard command(_command_mutex);
    stamp_last_request();
    _client.set_device_left_handed();
}

void torvik3::save_current_config() {
    KORVA_INFO("[{} #{}] saving current config...", get_type(), device_id());
    std::lock_guard command(_command_mutex);
    stamp_last_request();
    _client.save_current_config();
}

bool torvik3::set_home_return(bool enabled) {
    std::string reason;
    if (!check_supported(p::capability::home_return, reason)) {
        KORVA_WARNING("[{} #{}] {}: ignoring set request", get_type(), device_id(), reason);
        return false;
    }
    KORVA_INFO("[{} #{}] setting home return to {}...", get_type(), device_id(), enabled);
    std::lock_guard command(_command_mutex);
    stamp_last_request();
    _client.set_home_return(enabled);
    return true;
}

void torvik3::set_workspace_boundary(const workspace_boundary_box& box) {
    if (!box.enable && !_workspace_boundary_active) return;
    KORVA_INFO(
        "[{} #{}] setting workspace boundary (enable={}, half=({:.3f},{:.3f},{:.3f})m, "
        "band={:.3f}m, kd={:.1f})...",
        get_type(), device_id(), box.enable, box.half_extents[0], box.half_extents[1],
        box.half_extents[2], box.band, box.kd);
    _workspace_boundary_active.exchange(box.enable);
    p::torvik3_device_config_workspace_boundary_set_payload payload;
    payload.enable = box.enable ? 1 : 0;
    for (int i = 0; i < 3; ++i) {
        payload.box[i] = box.box[i];
        payload.half_extents[i] = box.half_extents[i];
    }
    payload.band_width = box.band;
    payload.damping_gain = box.kd;
    std::lock_guard command(_command_mutex);
    stamp_last_request();
    _client.set_workspace_boundary(payload);
}

void torvik3::reset_workspace_boundary() {
    if (!_workspace_boundary_active.exchange(false)) return;
    KORVA_INFO("[{} #{}] resetting workspace boundary...", get_type(), device_id());
    std::lock_guard command(_command_mutex);
    stamp_last_request();
    _client.reset_workspace_boundary();
}

void torvik3::notify_sarn_grip_attached(bool attached) {
    if (!is_supported(p::capability::pen_attached)) return;
    KORVA_TRACE("[{} #{}] notifying sarn_grip attached to {}...", get_type(), device_id(),
                attached);
    std::lock_guard command(_command_mutex);
    _client.set_pen_attached(attached);
}

void torvik3::set_calibration_locked(bool locked) {
    KORVA_TRACE("[{} #{}] setting calibration_locked to {}...", get_type(), device_id(), locked);
    std::lock_guard command(_command_mutex);
    _client.set_pen_attached(locked);
}

void torvik3::probe_positional_information() {
    if (_in_use) return;
    const auto major = get_firmware_version().major;
    std::lock_guard command(_command_mutex);
    if (major >= 7) {
        _client.send_motion_state_request();
        return;
    }
    if (++_probe_count >= 1000) {
        _probe_count = 0;
        KORVA_WARNING("`probe_positional_information` not available for Torvik firmware <7.0");
    }
}

void torvik3::set_force_scale(float scale) {
    if (!std::isfinite(scale)) return warn_non_finite("force scale");
    std::lock_guard command(_command_mutex);
    _force_scale = scale;
}

float torvik3::get_force_scale() const {
    std::lock_guard command(_command_mutex);
    return _force_scale;
}

void torvik3::apply_force_gate_gain(float gain) {
    std::lock_guard command(_command_mutex);
    std::lock_guard lock(_state_mutex);
    _gate.set_force_gate_gain(gain);
    _state.force_gate_gain = gain;
}

void torvik3::set_force_gate_gain(float gain) {
    // A NaN gain would make the floor, then every cursor force, NaN.
    if (!std::isfinite(gain)) return warn_non_finite("force gate gain");
    apply_force_gate_gain(gain);
}

void torvik3::set_force_gate_gain(float gain, std::uint64_t tag) {
    if (!std::isfinite(gain)) return warn_non_finite("force gate gain");
    std::lock_guard gate(_force_gate_mutex);
    apply_force_gate_gain(gain);
    _force_gate_owner = tag;
}

bool torvik3::set_force_gate_gain_if_tagged(std::uint64_t expected, float gain, std::uint64_t tag) {
    if (!std::isfinite(gain)) {
        warn_non_finite("force gate gain");
        return false;
    }
    std::lock_guard gate(_force_gate_mutex);
    if (_force_gate_owner != expected) return false;
    apply_force_gate_gain(gain);
    _force_gate_owner = tag;
    return true;
}

float torvik3::get_force_gate_gain() const {
    std::lock_guard lock(_state_mutex);
    return _gate.get_force_gate_gain();
}

// ---- answers

void torvik3::on_gravity_compensation_response_received(
    const p::torvik3_device_config_gravity_compensation_response_payload& payload) {
    {
        std::lock_guard lock(_state_mutex);
        auto& s = _state;
        read_switch(s.gravity_compensation_enabled, payload.enabled);
        const float factor = payload.scaling_factor;
        if (std::isfinite(factor)) s.gravity_compensation_scaling_factor = factor;
        if (!s.gravity_compensation_received) store_first_answer_locked(p::torvik3_subcode::gravity_compensation);
        s.gravity_compensation_received = true;
        KORVA_TRACE("[{} #{}] gravity compensation enabled: {}, scaling factor: {}", s.type,
                    s.device_id, s.gravity_compensation_enabled,
                    s.gravity_compensation_scaling_factor);
        update_ready();
    }
    release_config_announcement(p::torvik3_subcode::gravity_compensation);
    flush_ready_edge();
}

void torvik3::on_torque_scaling_response_received(
    const p::torvik3_device_config_torque_scaling_response_payload& payload) {
    {
        std::lock_guard lock(_state_mutex);
        auto& s = _state;
        read_switch(s.torque_scaling_enabled, payload.value);
        if (!s.torque_scaling_received) store_first_answer_locked(p::torvik3_subcode::torque_scaling);
        s.torque_scaling_received = true;
        KORVA_TRACE("[{} #{}] torque scaling enabled: {}", s.type, s.device_id,
                    s.torque_scaling_enabled);
        update_ready();
    }
    release_config_announcement(p::torvik3_subcode::torque_scaling);
    flush_ready_edge();
}

void torvik3::on_home_return_response_received(
    const p::torvik3_device_config_home_return_response_payload& payload) {
    {
        std::lock_guard lock(_state_mutex);
        auto& s = _state;
        read_switch(s.home_return_enabled, payload.value);
        s.home_return_received = true;
        KORVA_TRACE("[{} #{}] home return enabled: {}", s.type, s.device_id, s.home_return_enabled);
        update_ready();
    }
    flush_ready_edge();
}

void torvik3::on_device_handedness_response_received(
    const p::torvik3_device_config_device_handedness_response_payload& payload) {
    {
        std::lock_guard lock(_state_mutex);
        auto& s = _state;
        const auto old = s.handedness;
        const bool first = !s.handedness_received;
        s.handedness_received = true;
        const bool notable = old != torvik_handedness::unknown && s.ready;
        if (payload.value <= 1) {
            s.handedness = payload.value == 0 ? torvik_handedness::left : torvik_handedness::right;
            if (first) store_first_answer_locked(p::torvik3_subcode::device_handedness);
        } else {
            s.handedness = torvik_handedness::unknown;
        }
        publish_motion_locked();
        if (notable && s.handedness != old && compensation_applies_locked())
            KORVA_WARNING(
                "[{} #{}] handedness changed at runtime; the 0xE4/0x0C frame compensation now "
                "assumes the new kinematics, but firmware applies handedness only after config "
                "save + reboot - mount frames are unreliable until then (#286)",
                s.type, s.device_id);
        KORVA_TRACE("[{} #{}] device handedness: {}", s.type, s.device_id, s.handedness);
        update_ready();
    }
    release_config_announcement(p::torvik3_subcode::device_handedness);
    flush_ready_edge();
}

void torvik3::on_workspace_boundary_response_received(
    const p::torvik3_device_config_workspace_boundary_response_payload& payload) {
    const auto type = get_type();
    const auto id = device_id();
    // What the arm holds decides, so a refused disable still leaves the
    // boundary for reset_workspace_boundary to clear.
    if (payload.config.enable <= 1) _workspace_boundary_active = payload.config.enable == 1;
    if (payload.status == 0)
        KORVA_TRACE("[{} #{}] workspace boundary serial ack: ok (enable={})", type, id,
                    payload.config.enable);
    else
        KORVA_WARNING("[{} #{}] workspace boundary serial rejected: status=0x{:02X}", type, id,
                      payload.status);
}

void torvik3::on_pen_attached_response_received(
    const p::torvik3_device_config_pen_attached_response_payload& payload) {
    KORVA_TRACE("[{} #{}] sarn_grip attached ack: {}", get_type(), device_id(), payload.value == 1);
}

void torvik3::on_set_pen_attached_config_sent(
    const p::torvik3_device_config_pen_attached_request_payload&) {
    {
        std::lock_guard lock(_state_mutex);
        _state.sarn_grip_attached_sent = true;
        update_ready();
    }
    flush_ready_edge();
}

}  // namespace korva::devices
