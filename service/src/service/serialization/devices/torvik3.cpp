#include "service/serialization/devices/torvik3.hpp"

#include "protocol/firmware/torvik3/protocol.hpp"

namespace korva::serialization::torvik3 {

namespace {

void fill_state(const device_state& s, v3_1::state& out, const serial_options& options) {
    out.angular_position = s.angular_position;
    out.angular_velocity = s.angular_velocity;
    out.body_orientation = quaternion::from(s.body_orientation);
    out.body_orientation.prepare_euler_output(options);
    out.cursor_position = s.cursor_position;
    out.cursor_velocity = s.cursor_velocity;
    out.current_cursor_force = s.current_cursor_force;
    out.current_cursor_position = s.current_cursor_position;
    out.current_angular_torques = core::math::angles3(s.current_joints_torques);
    out.current_angular_position = core::math::angles3(s.current_joints_angles);
    out.mode = old_mode_of(s.control_domain);
    out.control_domain = static_cast<control_domain>(s.control_domain);
    out.control_mode = static_cast<control_mode>(s.mode);
    if (options.experimental.enabled)
        out.fsm_state = protocol::torvik3_fsm_state_name(s.fsm_state);
    else
        out.fsm_state.reset();
}

void fill_status(const device_state& s, v3_1::status& out, const serial_options& options) {
    out.calibrated = s.calibrated;
    out.in_use = s.in_use;
    out.power_supply = s.power_supply;
    out.ready = s.ready;
    out.started = s.started;
    if (options.experimental.enabled && s.motor_driver_state_known)
        out.safety = to_status_safety(s, options);
    else
        out.safety.reset();
}

}  // namespace

v3_0::old_control_mode old_mode_of(std::uint32_t domain) noexcept {
    switch (domain) {
        case 1: return v3_0::old_control_mode::position;
        case 2: return v3_0::old_control_mode::angular;
        default: return v3_0::old_control_mode::idle;
    }
}

std::array<v3_1::motor_driver_port, 3> v3_1::to_motor_driver_ports(
    const ::korva::devices::motor_driver_state& md) {
    std::array<motor_driver_port, 3> ports{};
    for (std::size_t i = 0; i < ports.size(); ++i) {
        ports[i].port = static_cast<std::int32_t>(i + 1);
        ports[i].held = md.held[i];
        ports[i].error_code = md.error_codes[i];
        ports[i].error = protocol::torvik3_motor_driver_error_name(md.error_codes[i]);
    }
    return ports;
}

v3_1::status_safety to_status_safety(const device_state& s, const serial_options&) {
    v3_1::status_safety out;
    out.motor_driver.emplace().ports = v3_1::to_motor_driver_ports(s.motor_driver);
    return out;
}

std::uint8_t map_safety_notif(std::uint8_t code) noexcept {
    return code >= 2 && code <= 5 ? static_cast<std::uint8_t>(code - 1) : 0;
}

void to_serializable(const device_state& s, v3_1::full& out, const serial_options& options) {
    out.device_id = s.device_id;
    auto& c = out.config;
    c.type = s.type;
    c.device_info.major_version = s.firmware_version.major;
    c.device_info.minor_version = s.firmware_version.minor;
    c.device_info.id = s.device_id;
    c.device_info.device_type = s.model;
    c.device_info.uuid = s.uuid;
    c.port = s.port;
    c.extended_device_id = s.extended_device_id;
    c.extended_firmware_version = s.extended_firmware_version;
    c.gravity_compensation = {s.gravity_compensation_enabled, s.gravity_compensation_scaling_factor};
    c.handedness = s.handedness;
    // Arms stream over USB only: their state keeps no mode.
    c.streaming_mode = streaming_mode::usb;
    c.torque_scaling.enabled = s.torque_scaling_enabled;
    c.home_return.enabled = s.home_return_enabled;
    if (options.experimental.enabled)
        c.safety = s.safety_config;
    else
        c.safety.reset();
    c.filters.force_gate.gain = s.force_gate_gain;
    c.filters.damping.scalar = s.uniform_damping;
    fill_state(s, out.state, options);
    fill_status(s, out.status, options);
}

void to_serializable(const device_state& s, v3_1::streaming& out, const serial_options& options) {
    out.device_id = s.device_id;
    fill_state(s, out.state, options);
    fill_status(s, out.status, options);
}

void to_serializable(const device_state& s, v3_0::full& out) {
    out.device_id = s.device_id;
    auto& c = out.config;
    c.type = s.type;
    c.device_info.firmware_version = s.firmware_version.minor;
    c.device_info.hardware_version = s.firmware_version.major;
    c.device_info.major_version = s.firmware_version.major;
    c.device_info.minor_version = s.firmware_version.minor;
    c.device_info.id = s.device_id;
    c.device_info.model = s.model;
    c.device_info.device_type = s.model;
    c.device_info.uuid = s.uuid;
    c.extended_device_id = s.extended_device_id;
    c.extended_firmware_version = s.extended_firmware_version;
    c.gravity_compensation = {s.gravity_compensation_enabled, s.gravity_compensation_scaling_factor};
    c.handedness = s.handedness;
    c.torque_scaling.enabled = s.torque_scaling_enabled;

    auto& st = out.state;
    st.angular_position = s.angular_position;
    st.angular_velocity = s.angular_velocity;
    st.body_orientation = s.body_orientation;
    st.calibrated = s.calibrated;
    st.cursor_position = s.cursor_position;
    st.cursor_velocity = s.cursor_velocity;
    st.in_use = s.in_use;
    st.mode = old_mode_of(s.control_domain);
    st.control_domain = static_cast<control_domain>(s.control_domain);
    st.control_mode = static_cast<control_mode>(s.mode);
    st.power_supply = s.power_supply;
    st.ready = s.ready;
    st.started = s.started;

    auto& init = out.status.initialization_received;
    init.body_orientation = s.body_orientation_received;
    init.device_handedness = s.handedness_received;
    init.device_info = s.info_received;
    init.extended_device_id = s.extended_device_id_received;
    init.extended_firmware_version = s.extended_firmware_version_received;
    init.gravity_compensation = s.gravity_compensation_received;
    init.torque_scaling = s.torque_scaling_received;
    out.status.port = s.port;
}

}  // namespace korva::serialization::torvik3
