#pragma once

#include "core/patterns/observable.hpp"
#include "protocol/firmware/torvik3/protocol.hpp"

namespace korva::protocol {

// One event per message the arm sends and per request written to it, in this
// slot order. Received payloads refer to the client's receive records and
// sent ones to the bytes written: valid during the call only.
class torvik3_protocol_listener {
public:
    virtual void on_device_info_received(const torvik3_device_info_payload&) {}
    virtual void on_body_orientation_received(const torvik3_device_info_body_orientation_payload&) {}
    virtual void on_extended_device_id_received(const torvik3_device_extended_info_device_id_payload&) {}
    virtual void on_extended_firmware_version_received(const torvik3_device_extended_info_firmware_version_payload&) {}
    virtual void on_save_current_config_received(const torvik3_device_save_current_config_response_payload&) {}
    virtual void on_gravity_compensation_response_received(const torvik3_device_config_gravity_compensation_response_payload&) {}
    virtual void on_safety_config_response_received(const torvik3_device_config_safety_response_payload&) {}
    virtual void on_workspace_boundary_response_received(const torvik3_device_config_workspace_boundary_response_payload&) {}
    virtual void on_motor_driver_fault_response_received(const torvik3_device_config_motor_driver_fault_response_payload&) {}
    virtual void on_torque_scaling_response_received(const torvik3_device_config_torque_scaling_response_payload&) {}
    virtual void on_device_handedness_response_received(const torvik3_device_config_device_handedness_response_payload&) {}
    virtual void on_imu_orientation_response_received(const torvik3_device_config_imu_orientation_response_payload&) {}
    virtual void on_haptic_cue_response_received(const torvik3_device_config_haptic_cue_response_payload&) {}
    virtual void on_max_velocity_dampening_response_received(const torvik3_device_config_max_velocity_dampening_response_payload&) {}
    virtual void on_home_return_response_received(const torvik3_device_config_home_return_response_payload&) {}
    virtual void on_joints_state_received(const torvik3_joints_state_payload&) {}
    virtual void on_end_effector_state_received(const torvik3_end_effector_state_payload&) {}
    virtual void on_temperature_received(const torvik3_temperature_payload&) {}
    virtual void on_motor_current_received(const torvik3_motor_current_payload&) {}
    virtual void on_power_supply_received(const torvik3_power_supply_payload&) {}
    virtual void on_general_status_received(const torvik3_general_status_flag_payload&) {}
    virtual void on_fsm_status_received(const torvik3_fsm_status_payload&) {}
    virtual void on_calibration_status_received(const torvik3_calibration_status_payload&) {}
    virtual void on_motion_state_received(const torvik3_motion_state_payload&) {}
    virtual void on_state_notification_received(const torvik3_state_notification_payload&) {}
    virtual void on_safety_notification_received(const torvik3_safety_notification_payload&) {}
    virtual void on_data_notification_received(const torvik3_data_notification_payload&) {}
    virtual void on_command_not_recognized_code_received(const torvik3_command_not_recognized_payload&) {}
    virtual void on_wakeup_sent() {}
    virtual void on_body_orientation_request_sent() {}
    virtual void on_extended_device_id_request_sent() {}
    virtual void on_extended_firmware_version_request_sent() {}
    virtual void on_save_current_config_sent() {}
    virtual void on_read_gravity_compensation_config_sent(const torvik3_device_config_gravity_compensation_request_payload&) {}
    virtual void on_set_gravity_compensation_config_sent(const torvik3_device_config_gravity_compensation_request_payload&) {}
    virtual void on_read_torque_scaling_config_sent(const torvik3_device_config_torque_scaling_request_payload&) {}
    virtual void on_set_torque_scaling_config_sent(const torvik3_device_config_torque_scaling_request_payload&) {}
    virtual void on_read_device_handedness_config_sent(const torvik3_device_config_device_handedness_request_payload&) {}
    virtual void on_set_device_handedness_config_sent(const torvik3_device_config_device_handedness_request_payload&) {}
    virtual void on_read_imu_orientation_config_sent(const torvik3_device_config_imu_orientation_request_payload&) {}
    virtual void on_set_imu_orientation_config_sent(const torvik3_device_config_imu_orientation_request_payload&) {}
    virtual void on_read_haptic_cue_config_sent(const torvik3_device_config_haptic_cue_request_payload&) {}
    virtual void on_set_haptic_cue_config_sent(const torvik3_device_config_haptic_cue_request_payload&) {}
    virtual void on_read_max_velocity_dampening_config_sent(const torvik3_device_config_max_velocity_dampening_request_payload&) {}
    virtual void on_set_max_velocity_dampening_config_sent(const torvik3_device_config_max_velocity_dampening_request_payload&) {}
    virtual void on_read_home_return_config_sent(const torvik3_device_config_home_return_request_payload&) {}
    virtual void on_set_home_return_config_sent(const torvik3_device_config_home_return_request_payload&) {}
    virtual void on_pen_attached_response_received(const torvik3_device_config_pen_attached_response_payload&) {}
    virtual void on_read_pen_attached_config_sent(const torvik3_device_config_pen_attached_request_payload&) {}
    virtual void on_set_pen_attached_config_sent(const torvik3_device_config_pen_attached_request_payload&) {}
    virtual void on_joints_torque_sent(const torvik3_joints_torque_payload&) {}
    virtual void on_joints_angles_sent(const torvik3_joints_angles_payload&) {}
    virtual void on_end_effector_force_sent(const torvik3_end_effector_force_payload&) {}
    virtual void on_end_effector_position_sent(const torvik3_end_effector_position_payload&) {}
    virtual void on_temperature_request_sent() {}
    virtual void on_motor_current_request_sent() {}
    virtual void on_power_supply_request_sent() {}
    virtual void on_general_status_request_sent() {}
    virtual void on_fsm_status_request_sent() {}
    virtual void on_calibration_status_request_sent() {}
    virtual void on_motion_state_request_sent() {}

protected:
    ~torvik3_protocol_listener() = default;
};

class torvik3_protocol_observable : public core::patterns::observable<torvik3_protocol_listener> {};

}  // namespace korva::protocol
