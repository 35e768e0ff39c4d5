#include "protocol/firmware/torvik3/protocol.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/log.hpp"

namespace korva::protocol {
namespace {

enum class code_class : std::uint8_t { none, header, subcode, subsubcode };

// 0 is only a sub-subcode, 1 a sub-subcode and a subcode; every check asks
// for one class, so these are the classes a byte belongs to.
struct code_table {
    std::array<bool, 256> header{};
    std::array<bool, 256> subcode{};

    constexpr code_table() {
        for (int h : {10, 11, 12, 13, 14, 26, 27, 28, 42, 43, 44, 170, 171, 172, 173, 174, 186, 187,
                      188, 234})
            header[h] = true;
        for (int s : {1, 2, 3, 209, 210, 211, 212, 213, 215, 216, 224, 225, 226, 227, 228, 229, 230,
                      231, 233, 236, 237, 238})
            subcode[s] = true;
    }
};
constexpr code_table k_codes;

constexpr bool is_subsubcode(std::uint8_t v) { return v <= 1; }

constexpr bool has_subcode(std::uint8_t header) {
    return header == torvik3_header::extended_info || header == torvik3_header::config ||
           header == torvik3_header::device_status;
}

// Subcodes each header takes in a two-byte sequence.
constexpr bool pair_valid(std::uint8_t header, std::uint8_t subcode) {
    switch (header) {
        case torvik3_header::extended_info: return subcode == 209 || subcode == 210;
        case torvik3_header::device_status: return subcode >= 1 && subcode <= 3;
        case torvik3_header::config:
            return (subcode >= 211 && subcode <= 213) || subcode == 215 || subcode == 216 ||
                   (subcode >= 224 && subcode <= 231) || subcode == 233 ||
                   (subcode >= 236 && subcode <= 238);
        default: return false;
    }
}

constexpr std::string_view k_not_any = "the value(0x{:02X}) is not a header, subcode or a subsubcode";

// A setting byte above 1 is sent as given, with a warning naming its two values.
void warn_setting(std::uint8_t value, std::string_view what, std::string_view off,
                  std::string_view on) {
    if (value > 1)
        KORVA_WARNING(
            "invalid {}(0x{:02X}): valid values are either {}(0x{:02X}) or {}(0x{:02X}).", what,
            value, off, 0x00, on, 0x01);
}

void warn_enable(std::uint8_t value) {
    warn_setting(value, "enable_or_disable", "config_disabled", "config_enabled");
}
void warn_handedness(std::uint8_t value) {
    warn_setting(value, "left_or_right", "left_handed_device", "right_handed_device");
}
void warn_pen(std::uint8_t value) {
    warn_setting(value, "pen_attached", "config_disabled", "config_enabled");
}

template <class P>
P one_byte(std::uint8_t value, void (*check)(std::uint8_t)) {
    check(value);
    P p;
    p.value = value;
    return p;
}

// Packed float members are misaligned: no reference may bind to them.
template <std::size_t N>
void copy_floats(void* to, const std::array<float, N>& from) {
    std::memcpy(to, from.data(), sizeof(float) * N);
}

template <class P>
P imu_payload(imu_orientation_trigger_mode mode, const quat_wxyz& q, const float3& acceleration) {
    P p;
    p.trigger_mode = static_cast<std::uint8_t>(mode);
    copy_floats(p.orientation, q);
    copy_floats(p.acceleration, acceleration);
    return p;
}

}  // namespace

std::string_view torvik3_code_name(std::uint8_t header, std::uint8_t subcode) {
    switch (header) {
        case 10: return "wakeup";
        case 11: return "device_info";
        case 12: return "body_orientation";
        case 13:
            if (subcode == 209) return "extended_info/device_id";
            if (subcode == 210) return "extended_info/firmware_version";
            return "extended_info";
        case 14:
            switch (subcode) {
                case 215:
                case 216: return "motor_driver_fault";
                case 224: return "config/save_current";
                case 225: return "config/gravity_compensation";
                case 226: return "config/torque_scaling";
                case 227: return "config/device_handedness";
                case 228: return "config/imu_orientation";
                case 229: return "config/haptic_cue";
                case 230: return "config/max_velocity_dampening";
                case 231: return "config/home_return";
                case 233: return "config/pen_attached";
                case 236:
                case 237:
                case 238: return "config/safety";
                default: return "config";
            }
        case 26: return "joints_torque";
        case 27: return "joints_state";
        case 28: return "joints_angles";
        case 42: return "end_effector_force";
        case 43: return "end_effector_state";
        case 44: return "end_effector_position";
        case 45: return "haptic_channels_control";
        case 170: return "temperature";
        case 171: return "motor_current";
        case 172: return "power_supply";
        case 173:
            switch (subcode) {
                case 1: return "device_status/general";
                case 2: return "device_status/fsm";
                case 3: return "device_status/calibration";
                default: return "device_status";
            }
        case 174: return "motion_state";
        case 186: return "state_notification";
        case 187: return "safety_notification";
        case 188: return "data_notification";
        case 234: return "command_not_recognized";
        default: return "unknown";
    }
}

std::string_view torvik3_fsm_state_name(std::uint8_t state) {
    switch (state) {
        case 64: return "idle";
        case 65: return "calibrating";
        case 66: return "setup";
        case 67: return "joint_force";
        case 68: return "joint_position";
        case 69: return "cursor_force";
        case 70: return "cursor_position";
        case 71: return "return_to_home";
        case 72: return "home";
        case 112: return "cursor_ebrake";
        case 160: return "error";
        default: return "unknown";
    }
}

std::string_view torvik3_motor_driver_error_name(std::uint8_t error) {
    static constexpr std::array<std::string_view, 8> names{
        "none",         "FET_OVERTEMP",       "MOTOR_OVERTEMP",     "OVER_CURRENT",
        "OVER_VOLTAGE", "CONNECTION_TIMEOUT", "ENCODER_DIVERGENCE", "WDT"};
    return error < names.size() ? names[error] : "unknown";
}

std::uint8_t torvik3_legacy_fsm_state_id_to_v2(std::uint8_t old_state) {
    static constexpr std::array<std::uint8_t, 11> map{64, 65, 66, 67, 68, 69, 70, 112, 71, 72, 160};
    return old_state < map.size() ? map[old_state] : 208;
}

bool is_torvik3_header_valid(std::uint8_t value) {
    if (k_codes.header[value]) return true;
    if (is_subsubcode(value))
        KORVA_WARNING("the value(0x{:02X}) is not a header but a subsubcode", value);
    else if (k_codes.subcode[value])
        KORVA_WARNING("the value(0x{:02X}) is not a header but a subcode", value);
    else
        KORVA_WARNING(fmt::runtime(k_not_any), value);
    return false;
}

bool is_torvik3_subcode_valid(std::uint8_t value) {
    if (k_codes.subcode[value]) return true;
    if (value == 0)
        KORVA_WARNING("the value(0x{:02X}) is not a subcode but a subsubcode", value);
    else if (k_codes.header[value])
        KORVA_WARNING("the value(0x{:02X}) is not a subcode but a code", value);
    else
        KORVA_WARNING(fmt::runtime(k_not_any), value);
    return false;
}

bool is_torvik3_subsubcode_valid(std::uint8_t value) {
    if (is_subsubcode(value)) return true;
    if (k_codes.header[value])
        KORVA_WARNING("the value(0x{:02X}) is not a subsubcode but a header", value);
    else if (k_codes.subcode[value])
        KORVA_WARNING("the value(0x{:02X}) is not a subsubcode but a subcode", value);
    else
        KORVA_WARNING(fmt::runtime(k_not_any), value);
    return false;
}

bool is_torvik3_codes_valid(std::span<const std::uint8_t> codes) {
    if (codes.empty()) {
        KORVA_WARNING("empty codes is invalid");
        return false;
    }
    const std::uint8_t header = codes[0];
    if (!is_torvik3_header_valid(header)) {
        KORVA_WARNING("invalid torvik3 header code(0x{:02X})", header);
        return false;
    }
    if (codes.size() > 3) {
        KORVA_WARNING("invalid codes size is ({}), but maximum size is ({})", codes.size(), 3);
        return false;
    }
    if (codes.size() == 1) {
        if (!has_subcode(header)) return true;
        KORVA_WARNING("invalid header code(0x{:02X}) missing mandatory subcode", header);
        return false;
    }
    const std::uint8_t subcode = codes[1];
    if (!is_torvik3_subcode_valid(subcode)) {
        KORVA_WARNING("invalid torvik3 subcode(0x{:02X})", subcode);
        return false;
    }
    if (codes.size() == 2) {
        if (!has_subcode(header)) {
            KORVA_WARNING("invalid header code(0x{:02X}) they don't have any subcode", header);
            return false;
        }
        if (pair_valid(header, subcode)) return true;
        KORVA_WARNING("invalid header code(0x{:02X}) and subcode(0x{:02X}) pair", header, subcode);
        return false;
    }
    const std::uint8_t subsubcode = codes[2];
    if (!is_torvik3_subsubcode_valid(subsubcode)) {
        KORVA_WARNING("invalid torvik3 subsubcode(0x{:02X})", subsubcode);
        return false;
    }
    if (header == torvik3_header::extended_info) {
        if (pair_valid(header, subcode)) return true;
        KORVA_WARNING("invalid header code(0x{:02X}) and subcode(0x{:02X}) pair", header, subcode);
        return false;
    }
    if (header == torvik3_header::config) {
        if (subcode == 209 || subcode == 210) {
            KORVA_WARNING("invalid header code(0x{:02X}) and subcode(0x{:02X}) pair", header,
                          subcode);
            return false;
        }
        if (subcode <= 3 || subcode == 224) {
            KORVA_WARNING(
                "invalid header code(0x{:02X}) and subcode(0x{:02X}) don't have any subsubcode",
                header, subcode);
            return false;
        }
        return true;
    }
    KORVA_WARNING("invalid header code(0x{:02X}) they don't have any subcode and subsubcode",
                  header);
    return false;
}

torvik3_device_info_payload create_torvik3_device_info_payload(
    std::uint16_t id, std::uint8_t model, std::uint8_t major, std::uint8_t minor,
    const std::array<std::uint8_t, 16>& uuid) {
    torvik3_device_info_payload p;
    p.id = id;
    p.model = model;
    p.fw_major = major;
    p.fw_minor = minor;
    std::copy(uuid.begin(), uuid.end(), p.uuid);
    return p;
}

torvik3_device_info_body_orientation_payload create_torvik3_device_info_body_orientation_payload(
    const quat_wxyz& q) {
    torvik3_device_info_body_orientation_payload p;
    copy_floats(p.orientation, q);
    return p;
}

torvik3_device_extended_info_device_id_payload
create_torvik3_device_extended_info_device_id_payload(const std::array<std::uint8_t, 16>& id) {
    torvik3_device_extended_info_device_id_payload p;
    p.length = 16;
    std::copy(id.begin(), id.end(), p.id);
    return p;
}

torvik3_device_extended_info_firmware_version_payload
create_torvik3_device_extended_info_firmware_version_payload(
    const std::array<std::uint8_t, 16>& version) {
    torvik3_device_extended_info_firmware_version_payload p;
    p.length = 16;
    std::copy(version.begin(), version.end(), p.version);
    return p;
}

torvik3_device_save_current_config_response_payload
create_torvik3_device_save_current_config_response_payload(std::uint8_t count) {
    return {count};
}

torvik3_device_config_gravity_compensation_request_payload
create_torvik3_device_config_gravity_compensation_request_payload(std::uint8_t enabled,
                                                                  float scaling_factor) {
    warn_enable(enabled);
    return {enabled, scaling_factor};
}

torvik3_device_config_gravity_compensation_response_payload
create_torvik3_device_config_gravity_compensation_response_payload(std::uint8_t enabled,
                                                                   float scaling_factor) {
    warn_enable(enabled);
    return {enabled, scaling_factor};
}

#define KORVA_T3_ONE_BYTE_BUILDER(name, check)                                                    \
    torvik3_##name##_payload create_torvik3_##name##_payload(std::uint8_t value) {                \
        return one_byte<torvik3_##name##_payload>(value, check);                                  \
    }

KORVA_T3_ONE_BYTE_BUILDER(device_config_torque_scaling_request, warn_enable)
KORVA_T3_ONE_BYTE_BUILDER(device_config_torque_scaling_response, warn_enable)
KORVA_T3_ONE_BYTE_BUILDER(device_config_device_handedness_request, warn_handedness)
KORVA_T3_ONE_BYTE_BUILDER(device_config_device_handedness_response, warn_handedness)
KORVA_T3_ONE_BYTE_BUILDER(device_config_haptic_cue_request, warn_enable)
KORVA_T3_ONE_BYTE_BUILDER(device_config_haptic_cue_response, warn_enable)
KORVA_T3_ONE_BYTE_BUILDER(device_config_max_velocity_dampening_request, warn_enable)
KORVA_T3_ONE_BYTE_BUILDER(device_config_max_velocity_dampening_response, warn_enable)
KORVA_T3_ONE_BYTE_BUILDER(device_config_home_return_request, warn_enable)
KORVA_T3_ONE_BYTE_BUILDER(device_config_home_return_response, warn_enable)
KORVA_T3_ONE_BYTE_BUILDER(device_config_pen_attached_request, warn_pen)
KORVA_T3_ONE_BYTE_BUILDER(device_config_pen_attached_response, warn_pen)

#undef KORVA_T3_ONE_BYTE_BUILDER

torvik3_device_config_imu_orientation_request_payload
create_torvik3_device_config_imu_orientation_request_payload(imu_orientation_trigger_mode mode,
                                                             const quat_wxyz& q,
                                                             const float3& acceleration) {
    return imu_payload<torvik3_device_config_imu_orientation_request_payload>(mode, q,
                                                                               acceleration);
}

torvik3_device_config_imu_orientation_response_payload
create_torvik3_device_config_imu_orientation_response_payload(imu_orientation_trigger_mode mode,
                                                              const quat_wxyz& q,
                                                              const float3& acceleration) {
    auto p = imu_payload<torvik3_device_config_imu_orientation_response_payload>(mode, q,
                                                                                  acceleration);
    p.protocol = 1;
    return p;
}

torvik3_device_config_safety_set_payload create_torvik3_device_config_safety_set_payload(
    const torvik3_device_config_safety_set_payload& config) {
    if (config.feature_flags > 0x0F)
        KORVA_WARNING("safety config feature_flags reserved bits set: 0x{:02X}",
                      config.feature_flags);
    return config;
}

torvik3_joints_torque_payload create_torvik3_joints_torque_payload(const float3& torques) {
    torvik3_joints_torque_payload p;
    copy_floats(p.torques, torques);
    return p;
}

torvik3_joints_angles_payload create_torvik3_joints_angles_payload(const float3& angles) {
    torvik3_joints_angles_payload p;
    copy_floats(p.angles, angles);
    return p;
}

torvik3_end_effector_force_payload create_torvik3_end_effector_force_payload(const float3& force) {
    torvik3_end_effector_force_payload p;
    copy_floats(p.force, force);
    return p;
}

torvik3_end_effector_position_payload create_torvik3_end_effector_position_payload(
    const float3& position) {
    torvik3_end_effector_position_payload p;
    copy_floats(p.position, position);
    return p;
}

torvik3_motor_current_payload create_torvik3_motor_current_payload(const float3& currents) {
    torvik3_motor_current_payload p;
    copy_floats(p.currents, currents);
    return p;
}

torvik3_joints_state_payload create_torvik3_joints_state_payload(const float3& angles,
                                                                 const float3& velocities) {
    torvik3_joints_state_payload p;
    copy_floats(p.angles, angles);
    copy_floats(p.velocities, velocities);
    return p;
}

torvik3_end_effector_state_payload create_torvik3_end_effector_state_payload(
    const float3& position, const float3& velocity) {
    torvik3_end_effector_state_payload p;
    copy_floats(p.position, position);
    copy_floats(p.velocity, velocity);
    return p;
}

torvik3_motion_state_payload create_torvik3_motion_state_payload(const float3& joint_angles,
                                                                 const float3& joint_velocities,
                                                                 const float3& position,
                                                                 const float3& velocity) {
    torvik3_motion_state_payload p;
    p.format = 1;
    copy_floats(p.joint_angles, joint_angles);
    copy_floats(p.joint_velocities, joint_velocities);
    copy_floats(p.end_effector_position, position);
    copy_floats(p.end_effector_velocity, velocity);
    return p;
}

torvik3_temperature_payload create_torvik3_temperature_payload(float temperature) {
    return {temperature};
}

torvik3_power_supply_payload create_torvik3_power_supply_payload(std::uint8_t powered) {
    return {powered};
}

torvik3_general_status_flag_payload create_torvik3_general_status_flag_payload(std::uint8_t a,
                                                                               std::uint8_t b,
                                                                               std::uint8_t c) {
    return {{a, b, c}};
}

torvik3_fsm_status_payload create_torvik3_fsm_status_payload(std::uint8_t a, std::uint8_t b) {
    return {{a, b}};
}

torvik3_calibration_status_payload create_torvik3_calibration_status_payload(std::uint8_t a,
                                                                             std::uint8_t b) {
    return {a, b};
}

bool is_body_orientation_quaternion_valid(const quat_wxyz& q) {
    const bool rest_zero = q[1] == 0.0f && q[2] == 0.0f && q[3] == 0.0f;
    return !(rest_zero && (q[0] == 0.0f || q[0] == 1.0f));
}

bool is_end_effector_state_valid(const torvik3_end_effector_state_payload& state) {
    // The arm reports this pattern before its first measurement.
    for (int i = 0; i < 3; ++i) {
        const float p = state.position[i], v = state.velocity[i];
        if (!(std::fabs(p) <= 1e-6f) || !(v > 65534.0f)) return true;
    }
    return false;
}

bool is_powered(const torvik3_power_supply_payload& power) { return power.powered != 0; }

}  // namespace korva::protocol
