#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "protocol/capability.hpp"
#include "protocol/firmware_message.hpp"

namespace korva::protocol {

// Wire format of the Torvik3-family arms (Torvik3, Torvik3X, Pellan): one to
// four code bytes, then a payload whose size the codes fix. Unframed: no
// length (bar the state notification's), no start byte, no checksum. Packed,
// little-endian, IEEE-754 single floats; quaternions travel w, x, y, z.
// Float members are plain arrays: std::array's members would be called on a
// misaligned object.

namespace torvik3_header {
inline constexpr std::uint8_t wakeup = 10;
inline constexpr std::uint8_t device_info = 11;
inline constexpr std::uint8_t body_orientation = 12;
inline constexpr std::uint8_t extended_info = 13;
inline constexpr std::uint8_t config = 14;
inline constexpr std::uint8_t joints_torque = 26;
inline constexpr std::uint8_t joints_state = 27;
inline constexpr std::uint8_t joints_angles = 28;
inline constexpr std::uint8_t end_effector_force = 42;
inline constexpr std::uint8_t end_effector_state = 43;
inline constexpr std::uint8_t end_effector_position = 44;
inline constexpr std::uint8_t haptic_channels_control = 45;
inline constexpr std::uint8_t temperature = 170;
inline constexpr std::uint8_t motor_current = 171;
inline constexpr std::uint8_t power_supply = 172;
inline constexpr std::uint8_t device_status = 173;
inline constexpr std::uint8_t motion_state = 174;
inline constexpr std::uint8_t state_notification = 186;
inline constexpr std::uint8_t safety_notification = 187;
inline constexpr std::uint8_t data_notification = 188;
inline constexpr std::uint8_t command_not_recognized = 234;
}  // namespace torvik3_header

namespace torvik3_subcode {
inline constexpr std::uint8_t general_status = 1;
inline constexpr std::uint8_t fsm_status = 2;
inline constexpr std::uint8_t calibration_status = 3;
inline constexpr std::uint8_t device_id = 209;
inline constexpr std::uint8_t firmware_version = 210;
inline constexpr std::uint8_t workspace_boundary_get = 211;
inline constexpr std::uint8_t workspace_boundary_set = 212;
inline constexpr std::uint8_t workspace_boundary_reset = 213;
inline constexpr std::uint8_t motor_driver_fault_query = 215;
inline constexpr std::uint8_t motor_driver_fault_release = 216;
inline constexpr std::uint8_t save_current = 224;
inline constexpr std::uint8_t gravity_compensation = 225;
inline constexpr std::uint8_t torque_scaling = 226;
inline constexpr std::uint8_t device_handedness = 227;
inline constexpr std::uint8_t imu_orientation = 228;
inline constexpr std::uint8_t haptic_cue = 229;
inline constexpr std::uint8_t max_velocity_dampening = 230;
inline constexpr std::uint8_t home_return = 231;
inline constexpr std::uint8_t pen_attached = 233;
inline constexpr std::uint8_t safety_get = 236;
inline constexpr std::uint8_t safety_set = 237;
inline constexpr std::uint8_t safety_reset = 238;
}  // namespace torvik3_subcode

inline constexpr std::uint8_t config_disabled = 0x00;
inline constexpr std::uint8_t config_enabled = 0x01;
inline constexpr std::uint8_t left_handed_device = 0x00;
inline constexpr std::uint8_t right_handed_device = 0x01;

// The first firmware that answers the motion-state request during force control.
inline constexpr fw_version torvik3_motion_state_poll_min{7, 5};

enum class imu_orientation_trigger_mode : std::uint8_t { freeze = 0, inkwell = 1, continuous = 2 };

// Force channel tags of message 45.
inline constexpr std::uint8_t k_force_channel = 42;
inline constexpr std::uint8_t k_per_axis_damping_channel = 208;
inline constexpr std::uint8_t k_uniform_damping_channel = 209;

#pragma pack(push, 1)

struct torvik3_device_info_payload {
    std::uint16_t id = 0;
    std::uint8_t model = 0;
    std::uint8_t fw_major = 0;
    std::uint8_t fw_minor = 0;
    std::uint8_t uuid[16] = {};
};

struct torvik3_device_info_body_orientation_payload {
    float orientation[4] = {};  // w, x, y, z
};

struct torvik3_device_extended_info_device_id_payload {
    std::uint8_t length = 0;  // always 16; receivers ignore it
    std::uint8_t id[16] = {};
};

struct torvik3_device_extended_info_firmware_version_payload {
    std::uint8_t length = 0;
    std::uint8_t version[16] = {};
};

struct torvik3_device_save_current_config_response_payload {
    std::uint8_t changed = 0;  // parameters the save changed
};

struct torvik3_device_config_gravity_compensation_request_payload {
    std::uint8_t enabled = 0;
    float scaling_factor = 0.0f;
};
struct torvik3_device_config_gravity_compensation_response_payload {
    std::uint8_t enabled = 0;
    float scaling_factor = 0.0f;
};

// One-byte settings, the same layout both ways.
struct torvik3_device_config_torque_scaling_request_payload {
    std::uint8_t value = 0;
};
struct torvik3_device_config_torque_scaling_response_payload {
    std::uint8_t value = 0;
};
struct torvik3_device_config_device_handedness_request_payload {
    std::uint8_t value = 0;
};
struct torvik3_device_config_device_handedness_response_payload {
    std::uint8_t value = 0;
};
struct torvik3_device_config_haptic_cue_request_payload {
    std::uint8_t value = 0;
};
struct torvik3_device_config_haptic_cue_response_payload {
    std::uint8_t value = 0;
};
struct torvik3_device_config_max_velocity_dampening_request_payload {
    std::uint8_t value = 0;
};
struct torvik3_device_config_max_velocity_dampening_response_payload {
    std::uint8_t value = 0;
};
struct torvik3_device_config_home_return_request_payload {
    std::uint8_t value = 0;
};
struct torvik3_device_config_home_return_response_payload {
    std::uint8_t value = 0;
};
struct torvik3_device_config_pen_attached_request_payload {
    std::uint8_t value = 0;
};
struct torvik3_device_config_pen_attached_response_payload {
    std::uint8_t value = 0;
};

struct torvik3_device_config_imu_orientation_request_payload {
    std::uint8_t trigger_mode = 0;
    float orientation[4] = {};   // w, x, y, z
    float acceleration[3] = {};  // m/s2
};

struct torvik3_device_config_imu_orientation_response_payload {
    std::uint8_t protocol = 0;
    std::uint8_t trigger_mode = 0;
    float orientation[4] = {};   // w, x, y, z
    float acceleration[3] = {};  // m/s2
};

struct torvik3_device_config_safety_set_payload {
    // bit 0 stationary preload, bit 1 workspace boundary, bit 2 automatic
    // gravity compensation, bit 3 workspace auto-scaling; bits 4-7 reserved
    std::uint8_t feature_flags = 0;
    float risk_total_threshold = 0.0f;
    float high_velocity_threshold = 0.0f;
    float held_slip_threshold = 0.0f;
    float held_static_velocity_threshold = 0.0f;
};

struct torvik3_device_config_safety_response_payload {
    // 0 accepted, 1 safety disabled, 3 not calibrated, else rejected
    std::uint8_t status = 0;
    torvik3_device_config_safety_set_payload config;
};

struct torvik3_device_config_workspace_boundary_set_payload {
    std::uint8_t enable = 0;
    float box[3] = {};           // passed through from the caller's box
    float half_extents[3] = {};  // m
    float band_width = 0.0f;     // m
    float damping_gain = 0.0f;   // kd
};

struct torvik3_device_config_workspace_boundary_response_payload {
    std::uint8_t status = 0;  // 0 accepted
    torvik3_device_config_workspace_boundary_set_payload config;
};

struct torvik3_device_config_motor_driver_fault_response_payload {
    std::uint8_t status = 0;
    std::uint8_t hold_mask = 0;  // bit n: driver n held
    std::uint8_t error_codes[3] = {};
};

struct torvik3_joints_torque_payload {
    float torques[3] = {};
};
struct torvik3_joints_angles_payload {
    float angles[3] = {};
};
struct torvik3_end_effector_force_payload {
    float force[3] = {};
};
struct torvik3_end_effector_position_payload {
    float position[3] = {};
};

struct torvik3_joints_state_payload {
    float angles[3] = {};
    float velocities[3] = {};
};

struct torvik3_end_effector_state_payload {
    float position[3] = {};
    float velocity[3] = {};
};

struct torvik3_motion_state_request_payload {
    std::uint8_t format = 1;
};

struct torvik3_motion_state_payload {
    std::uint8_t format = 0;
    float joint_angles[3] = {};
    float joint_velocities[3] = {};
    float end_effector_position[3] = {};
    float end_effector_velocity[3] = {};
};

// Message 45, per-axis damping.
struct torvik3_force_and_damping_channel_payload {
    std::uint8_t count = 26;  // bytes that follow
    std::uint8_t force_tag = k_force_channel;
    float force[3] = {};
    std::uint8_t damping_tag = k_per_axis_damping_channel;
    float damping[3] = {};
};

// Message 45, one damping value for every axis.
struct torvik3_force_and_damping_scalar_payload {
    std::uint8_t count = 18;
    std::uint8_t force_tag = k_force_channel;
    float force[3] = {};
    std::uint8_t damping_tag = k_uniform_damping_channel;
    float damping = 0.0f;
};

struct torvik3_temperature_payload {
    float temperature = 0.0f;
};

struct torvik3_motor_current_payload {
    float currents[3] = {};
};

struct torvik3_power_supply_payload {
    std::uint8_t powered = 0;
};

struct torvik3_general_status_flag_payload {
    std::uint8_t flags[3] = {};
};

struct torvik3_fsm_status_payload {
    std::uint8_t status[2] = {};
};

struct torvik3_calibration_status_payload {
    std::uint8_t calibrated = 0;
    std::uint8_t detail = 0;
};

// What the host keeps of a state notification; the wire carries `length`
// bytes after the length byte, of which only the first two are kept.
struct torvik3_state_notification_payload {
    std::uint8_t id = 0;
    std::uint8_t length = 0;
    std::uint8_t data[2] = {};
};

struct torvik3_safety_notification_payload {
    std::uint8_t id = 0;
    std::uint8_t data[3] = {};
};

struct torvik3_data_notification_payload {
    std::uint8_t id = 0;  // 67 inkwell calibrated, 68 configuration changed
    std::uint8_t data = 0;
    std::uint8_t flags = 0;
    std::uint8_t subcode = 0;  // for 68: the setting that changed
};

struct torvik3_command_not_recognized_payload {
    std::uint8_t count = 0;  // code bytes echoed: 2 when a subcode follows
    std::uint8_t header = 0;
    std::uint8_t subcode = 0;
};

#pragma pack(pop)

static_assert(sizeof(torvik3_device_info_payload) == 21);
static_assert(sizeof(torvik3_device_info_body_orientation_payload) == 16);
static_assert(sizeof(torvik3_device_extended_info_device_id_payload) == 17);
static_assert(sizeof(torvik3_device_extended_info_firmware_version_payload) == 17);
static_assert(sizeof(torvik3_device_save_current_config_response_payload) == 1);
static_assert(sizeof(torvik3_device_config_gravity_compensation_request_payload) == 5);
static_assert(sizeof(torvik3_device_config_gravity_compensation_response_payload) == 5);
static_assert(sizeof(torvik3_device_config_torque_scaling_request_payload) == 1);
static_assert(sizeof(torvik3_device_config_device_handedness_request_payload) == 1);
static_assert(sizeof(torvik3_device_config_haptic_cue_request_payload) == 1);
static_assert(sizeof(torvik3_device_config_max_velocity_dampening_request_payload) == 1);
static_assert(sizeof(torvik3_device_config_home_return_request_payload) == 1);
static_assert(sizeof(torvik3_device_config_pen_attached_request_payload) == 1);
static_assert(sizeof(torvik3_device_config_imu_orientation_request_payload) == 29);
static_assert(sizeof(torvik3_device_config_imu_orientation_response_payload) == 30);
static_assert(sizeof(torvik3_device_config_safety_set_payload) == 17);
static_assert(sizeof(torvik3_device_config_safety_response_payload) == 18);
static_assert(sizeof(torvik3_device_config_workspace_boundary_set_payload) == 33);
static_assert(sizeof(torvik3_device_config_workspace_boundary_response_payload) == 34);
static_assert(sizeof(torvik3_device_config_motor_driver_fault_response_payload) == 5);
static_assert(sizeof(torvik3_joints_torque_payload) == 12);
static_assert(sizeof(torvik3_joints_angles_payload) == 12);
static_assert(sizeof(torvik3_end_effector_force_payload) == 12);
static_assert(sizeof(torvik3_end_effector_position_payload) == 12);
static_assert(sizeof(torvik3_joints_state_payload) == 24);
static_assert(sizeof(torvik3_end_effector_state_payload) == 24);
static_assert(sizeof(torvik3_motion_state_request_payload) == 1);
static_assert(sizeof(torvik3_motion_state_payload) == 49);
static_assert(sizeof(torvik3_force_and_damping_channel_payload) == 27);
static_assert(sizeof(torvik3_force_and_damping_scalar_payload) == 19);
static_assert(sizeof(torvik3_temperature_payload) == 4);
static_assert(sizeof(torvik3_motor_current_payload) == 12);
static_assert(sizeof(torvik3_power_supply_payload) == 1);
static_assert(sizeof(torvik3_general_status_flag_payload) == 3);
static_assert(sizeof(torvik3_fsm_status_payload) == 2);
static_assert(sizeof(torvik3_calibration_status_payload) == 2);
static_assert(sizeof(torvik3_state_notification_payload) == 4);
static_assert(sizeof(torvik3_safety_notification_payload) == 4);
static_assert(sizeof(torvik3_data_notification_payload) == 4);
static_assert(sizeof(torvik3_command_not_recognized_payload) == 3);

// Outgoing message types, in the request queue's order.
template <std::uint8_t... C>
using t3_out = outgoing_firmware_message_without_payload<C...>;
template <class P, std::uint8_t... C>
using t3_out_with = outgoing_firmware_message_with_payload<P, C...>;

using torvik3_wakeup_message = t3_out<10>;
using torvik3_body_orientation_request_message = t3_out<12>;
using torvik3_extended_device_id_request_message = t3_out<13, 209>;
using torvik3_extended_firmware_version_request_message = t3_out<13, 210>;
using torvik3_save_current_config_message = t3_out<14, 224>;
using torvik3_read_gravity_compensation_message =
    t3_out_with<torvik3_device_config_gravity_compensation_request_payload, 14, 225, 0>;
using torvik3_set_gravity_compensation_message =
    t3_out_with<torvik3_device_config_gravity_compensation_request_payload, 14, 225, 1>;
using torvik3_read_safety_config_message = t3_out<14, 236, 0>;
using torvik3_set_safety_config_message =
    t3_out_with<torvik3_device_config_safety_set_payload, 14, 237, 1>;
using torvik3_reset_safety_config_message = t3_out<14, 238, 1>;
using torvik3_read_workspace_boundary_message = t3_out<14, 211, 0>;
using torvik3_set_workspace_boundary_message =
    t3_out_with<torvik3_device_config_workspace_boundary_set_payload, 14, 212, 1>;
using torvik3_reset_workspace_boundary_message = t3_out<14, 213, 1>;
using torvik3_query_motor_driver_fault_message = t3_out<14, 215, 0>;
using torvik3_release_motor_driver_fault_message = t3_out<14, 216, 1>;
using torvik3_read_torque_scaling_message =
    t3_out_with<torvik3_device_config_torque_scaling_request_payload, 14, 226, 0>;
using torvik3_set_torque_scaling_message =
    t3_out_with<torvik3_device_config_torque_scaling_request_payload, 14, 226, 1>;
using torvik3_read_device_handedness_message =
    t3_out_with<torvik3_device_config_device_handedness_request_payload, 14, 227, 0>;
using torvik3_set_device_handedness_message =
    t3_out_with<torvik3_device_config_device_handedness_request_payload, 14, 227, 1>;
using torvik3_read_imu_orientation_message =
    t3_out_with<torvik3_device_config_imu_orientation_request_payload, 14, 228, 1, 0>;
using torvik3_set_imu_orientation_message =
    t3_out_with<torvik3_device_config_imu_orientation_request_payload, 14, 228, 1, 1>;
using torvik3_read_haptic_cue_message =
    t3_out_with<torvik3_device_config_haptic_cue_request_payload, 14, 229, 0>;
using torvik3_set_haptic_cue_message =
    t3_out_with<torvik3_device_config_haptic_cue_request_payload, 14, 229, 1>;
using torvik3_read_max_velocity_dampening_message =
    t3_out_with<torvik3_device_config_max_velocity_dampening_request_payload, 14, 230, 0>;
using torvik3_set_max_velocity_dampening_message =
    t3_out_with<torvik3_device_config_max_velocity_dampening_request_payload, 14, 230, 1>;
using torvik3_read_home_return_message =
    t3_out_with<torvik3_device_config_home_return_request_payload, 14, 231, 0>;
using torvik3_set_home_return_message =
    t3_out_with<torvik3_device_config_home_return_request_payload, 14, 231, 1>;
using torvik3_read_pen_attached_message =
    t3_out_with<torvik3_device_config_pen_attached_request_payload, 14, 233, 0>;
using torvik3_set_pen_attached_message =
    t3_out_with<torvik3_device_config_pen_attached_request_payload, 14, 233, 1>;
using torvik3_joints_torque_message = t3_out_with<torvik3_joints_torque_payload, 26>;
using torvik3_joints_angles_message = t3_out_with<torvik3_joints_angles_payload, 28>;
using torvik3_end_effector_force_message = t3_out_with<torvik3_end_effector_force_payload, 42>;
using torvik3_end_effector_position_message =
    t3_out_with<torvik3_end_effector_position_payload, 44>;
using torvik3_temperature_request_message = t3_out<170>;
using torvik3_motor_current_request_message = t3_out<171>;
using torvik3_power_supply_request_message = t3_out<172>;
using torvik3_general_status_request_message = t3_out<173, 1>;
using torvik3_fsm_status_request_message = t3_out<173, 2>;
using torvik3_calibration_status_request_message = t3_out<173, 3>;
using torvik3_motion_state_request_message =
    t3_out_with<torvik3_motion_state_request_payload, 174>;
using torvik3_force_and_damping_channel_message =
    t3_out_with<torvik3_force_and_damping_channel_payload, 45>;
// Written in place of the channel form; never queued.
using torvik3_force_and_damping_scalar_message =
    t3_out_with<torvik3_force_and_damping_scalar_payload, 45>;

static_assert(sizeof(torvik3_set_imu_orientation_message) == 33);
static_assert(sizeof(torvik3_force_and_damping_channel_message) == 28);
static_assert(sizeof(torvik3_force_and_damping_scalar_message) == 20);
static_assert(sizeof(torvik3_set_workspace_boundary_message) == 36);
static_assert(sizeof(torvik3_set_safety_config_message) == 20);
static_assert(sizeof(torvik3_read_gravity_compensation_message) == 8);

// Incoming records; a record shared by several subcodes carries one of them.
template <class P, std::uint8_t... C>
using t3_in = incoming_firmware_message_with_payload<P, C...>;

using torvik3_device_info_message = t3_in<torvik3_device_info_payload, 11>;
using torvik3_body_orientation_message = t3_in<torvik3_device_info_body_orientation_payload, 12>;
using torvik3_extended_device_id_message =
    t3_in<torvik3_device_extended_info_device_id_payload, 13, 209>;
using torvik3_extended_firmware_version_message =
    t3_in<torvik3_device_extended_info_firmware_version_payload, 13, 210>;
using torvik3_save_current_config_response_message =
    t3_in<torvik3_device_save_current_config_response_payload, 14, 224>;
using torvik3_gravity_compensation_response_message =
    t3_in<torvik3_device_config_gravity_compensation_response_payload, 14, 225>;
using torvik3_safety_config_response_message =
    t3_in<torvik3_device_config_safety_response_payload, 14, 237>;
using torvik3_workspace_boundary_response_message =
    t3_in<torvik3_device_config_workspace_boundary_response_payload, 14, 212>;
using torvik3_motor_driver_fault_response_message =
    t3_in<torvik3_device_config_motor_driver_fault_response_payload, 14, 215>;
using torvik3_torque_scaling_response_message =
    t3_in<torvik3_device_config_torque_scaling_response_payload, 14, 226>;
using torvik3_device_handedness_response_message =
    t3_in<torvik3_device_config_device_handedness_response_payload, 14, 227>;
using torvik3_imu_orientation_response_message =
    t3_in<torvik3_device_config_imu_orientation_response_payload, 14, 228>;
using torvik3_haptic_cue_response_message =
    t3_in<torvik3_device_config_haptic_cue_response_payload, 14, 229>;
using torvik3_max_velocity_dampening_response_message =
    t3_in<torvik3_device_config_max_velocity_dampening_response_payload, 14, 230>;
using torvik3_home_return_response_message =
    t3_in<torvik3_device_config_home_return_response_payload, 14, 231>;
using torvik3_pen_attached_response_message =
    t3_in<torvik3_device_config_pen_attached_response_payload, 14, 233>;
using torvik3_joints_state_message = t3_in<torvik3_joints_state_payload, 27>;
using torvik3_end_effector_state_message = t3_in<torvik3_end_effector_state_payload, 43>;
using torvik3_temperature_message = t3_in<torvik3_temperature_payload, 170>;
using torvik3_motor_current_message = t3_in<torvik3_motor_current_payload, 171>;
using torvik3_power_supply_message = t3_in<torvik3_power_supply_payload, 172>;
using torvik3_general_status_message = t3_in<torvik3_general_status_flag_payload, 173, 1>;
using torvik3_fsm_status_message = t3_in<torvik3_fsm_status_payload, 173, 2>;
using torvik3_calibration_status_message = t3_in<torvik3_calibration_status_payload, 173, 3>;
using torvik3_motion_state_message = t3_in<torvik3_motion_state_payload, 174>;
using torvik3_state_notification_message = t3_in<torvik3_state_notification_payload, 186>;
using torvik3_safety_notification_message = t3_in<torvik3_safety_notification_payload, 187>;
using torvik3_data_notification_message = t3_in<torvik3_data_notification_payload, 188>;
using torvik3_command_not_recognized_message = t3_in<torvik3_command_not_recognized_payload, 234>;

// Names and conversions.
std::string_view torvik3_code_name(std::uint8_t header, std::uint8_t subcode);
std::string_view torvik3_fsm_state_name(std::uint8_t state);
std::string_view torvik3_motor_driver_error_name(std::uint8_t error);
std::uint8_t torvik3_legacy_fsm_state_id_to_v2(std::uint8_t old_state);

// Checks: false with a WARNING naming what the value is instead.
bool is_torvik3_header_valid(std::uint8_t value);
bool is_torvik3_subcode_valid(std::uint8_t value);
bool is_torvik3_subsubcode_valid(std::uint8_t value);
bool is_torvik3_codes_valid(std::span<const std::uint8_t> codes);

// Builders: an out-of-range value is logged and sent as given.
using float3 = std::array<float, 3>;
using quat_wxyz = std::array<float, 4>;

torvik3_device_info_payload create_torvik3_device_info_payload(
    std::uint16_t id, std::uint8_t model, std::uint8_t major, std::uint8_t minor,
    const std::array<std::uint8_t, 16>& uuid);
torvik3_device_info_body_orientation_payload create_torvik3_device_info_body_orientation_payload(
    const quat_wxyz& q);
torvik3_device_extended_info_device_id_payload
create_torvik3_device_extended_info_device_id_payload(const std::array<std::uint8_t, 16>& id);
torvik3_device_extended_info_firmware_version_payload
create_torvik3_device_extended_info_firmware_version_payload(
    const std::array<std::uint8_t, 16>& version);
torvik3_device_save_current_config_response_payload
create_torvik3_device_save_current_config_response_payload(std::uint8_t count);
torvik3_device_config_gravity_compensation_request_payload
create_torvik3_device_config_gravity_compensation_request_payload(std::uint8_t enabled,
                                                                  float scaling_factor);
torvik3_device_config_gravity_compensation_response_payload
create_torvik3_device_config_gravity_compensation_response_payload(std::uint8_t enabled,
                                                                   float scaling_factor);
torvik3_device_config_torque_scaling_request_payload
create_torvik3_device_config_torque_scaling_request_payload(std::uint8_t value);
torvik3_device_config_torque_scaling_response_payload
create_torvik3_device_config_torque_scaling_response_payload(std::uint8_t value);
torvik3_device_config_device_handedness_request_payload
create_torvik3_device_config_device_handedness_request_payload(std::uint8_t value);
torvik3_device_config_device_handedness_response_payload
create_torvik3_device_config_device_handedness_response_payload(std::uint8_t value);
torvik3_device_config_haptic_cue_request_payload
create_torvik3_device_config_haptic_cue_request_payload(std::uint8_t value);
torvik3_device_config_haptic_cue_response_payload
create_torvik3_device_config_haptic_cue_response_payload(std::uint8_t value);
torvik3_device_config_max_velocity_dampening_request_payload
create_torvik3_device_config_max_velocity_dampening_request_payload(std::uint8_t value);
torvik3_device_config_max_velocity_dampening_response_payload
create_torvik3_device_config_max_velocity_dampening_response_payload(std::uint8_t value);
torvik3_device_config_home_return_request_payload
create_torvik3_device_config_home_return_request_payload(std::uint8_t value);
torvik3_device_config_home_return_response_payload
create_torvik3_device_config_home_return_response_payload(std::uint8_t value);
torvik3_device_config_pen_attached_request_payload
create_torvik3_device_config_pen_attached_request_payload(std::uint8_t value);
torvik3_device_config_pen_attached_response_payload
create_torvik3_device_config_pen_attached_response_payload(std::uint8_t value);
torvik3_device_config_imu_orientation_request_payload
create_torvik3_device_config_imu_orientation_request_payload(imu_orientation_trigger_mode mode,
                                                             const quat_wxyz& q,
                                                             const float3& acceleration);
torvik3_device_config_imu_orientation_response_payload
create_torvik3_device_config_imu_orientation_response_payload(imu_orientation_trigger_mode mode,
                                                              const quat_wxyz& q,
                                                              const float3& acceleration);
torvik3_device_config_safety_set_payload create_torvik3_device_config_safety_set_payload(
    const torvik3_device_config_safety_set_payload& config);
torvik3_joints_torque_payload create_torvik3_joints_torque_payload(const float3& torques);
torvik3_joints_angles_payload create_torvik3_joints_angles_payload(const float3& angles);
torvik3_end_effector_force_payload create_torvik3_end_effector_force_payload(const float3& force);
torvik3_end_effector_position_payload create_torvik3_end_effector_position_payload(
    const float3& position);
torvik3_motor_current_payload create_torvik3_motor_current_payload(const float3& currents);
torvik3_joints_state_payload create_torvik3_joints_state_payload(const float3& angles,
                                                                 const float3& velocities);
torvik3_end_effector_state_payload create_torvik3_end_effector_state_payload(
    const float3& position, const float3& velocity);
torvik3_motion_state_payload create_torvik3_motion_state_payload(const float3& joint_angles,
                                                                 const float3& joint_velocities,
                                                                 const float3& position,
                                                                 const float3& velocity);
torvik3_temperature_payload create_torvik3_temperature_payload(float temperature);
torvik3_power_supply_payload create_torvik3_power_supply_payload(std::uint8_t powered);
torvik3_general_status_flag_payload create_torvik3_general_status_flag_payload(std::uint8_t a,
                                                                               std::uint8_t b,
                                                                               std::uint8_t c);
torvik3_fsm_status_payload create_torvik3_fsm_status_payload(std::uint8_t a, std::uint8_t b);
torvik3_calibration_status_payload create_torvik3_calibration_status_payload(std::uint8_t a,
                                                                             std::uint8_t b);

// Payload predicates.
bool is_body_orientation_quaternion_valid(const quat_wxyz& q);
bool is_end_effector_state_valid(const torvik3_end_effector_state_payload& state);
bool is_powered(const torvik3_power_supply_payload& power);

}  // namespace korva::protocol
