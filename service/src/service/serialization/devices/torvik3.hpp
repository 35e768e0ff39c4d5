#pragma once
// Wire records of an arm (torvik3, torvik3x, pellan): the v3.1 full and
// streaming records, the motor-driver replies and the v3.0 record, with the
// operations that fill them from a copy of the arm's state.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <glm/ext/quaternion_float.hpp>
#include <glm/vec3.hpp>

#include "core/json/glm.hpp"
#include "core/json/meta.hpp"
#include "core/math/basis.hpp"
#include "core/math/euler.hpp"
#include "devices/safety_config.hpp"
#include "devices/torvik3.hpp"
#include "service/serialization/devices/common.hpp"
#include "service/serialization/devices/torvik3_config.hpp"
#include "service/serialization/serial_options.hpp"
#include "service/serialization/transform_patch.hpp"
#include "service/serialization/wire_enums.hpp"

namespace korva::serialization::torvik3 {

// The arm's reported control domain and mode; the state keeps both as plain
// numbers with these values.
enum class control_domain : std::uint32_t { undefined = 0, cartesian = 1, angular = 2 };
BOOST_DESCRIBE_ENUM(control_domain, undefined, cartesian, angular)

enum class control_mode : std::uint32_t {
    unknown = 0,
    idle = 1,
    force = 2,
    position = 3,
    setup = 4,
    safety = 5,
    error = 6,
};
BOOST_DESCRIBE_ENUM(control_mode, unknown, idle, force, position, setup, safety, error)

namespace v3_0 {

// The control mode of the first wire format, derived from the domain.
enum class old_control_mode : std::uint32_t { idle = 0, position = 1, angular = 2 };
BOOST_DESCRIBE_ENUM(old_control_mode, idle, position, angular)

struct device_info {
    std::uint8_t firmware_version = 0;  // the minor version
    std::uint8_t hardware_version = 0;  // the major version
    std::uint8_t major_version = 0;
    std::uint8_t minor_version = 0;
    std::string id;
    std::uint8_t model = 0;        // the reported type code
    std::uint8_t device_type = 0;  // the same code
    std::string uuid;
};
BOOST_DESCRIBE_STRUCT(device_info, (),
                      (firmware_version, hardware_version, major_version, minor_version, id, model,
                       device_type, uuid))

struct config {
    ::korva::devices::device_type type = ::korva::devices::device_type::none;
    v3_0::device_info device_info;
    std::string extended_device_id;
    std::string extended_firmware_version;
    gravity_comp gravity_compensation;
    ::korva::devices::torvik_handedness handedness = ::korva::devices::torvik_handedness::unknown;
    v3_0::torque_scaling torque_scaling;
};
BOOST_DESCRIBE_STRUCT(config, (),
                      (type, device_info, extended_device_id, extended_firmware_version,
                       gravity_compensation, handedness, torque_scaling))

struct state {
    core::math::angles3 angular_position{};     // rad
    core::math::angles3 angular_velocity{};     // rad/s
    glm::quat body_orientation{1.f, 0.f, 0.f, 0.f};
    bool calibrated = false;
    glm::vec3 cursor_position{0.f};  // m
    glm::vec3 cursor_velocity{0.f};  // m/s
    bool in_use = false;
    old_control_mode mode = old_control_mode::idle;
    torvik3::control_domain control_domain = torvik3::control_domain::undefined;
    torvik3::control_mode control_mode = torvik3::control_mode::unknown;
    bool power_supply = false;
    bool ready = false;
    bool started = false;
};
BOOST_DESCRIBE_STRUCT(state, (),
                      (angular_position, angular_velocity, body_orientation, calibrated,
                       cursor_position, cursor_velocity, in_use, mode, control_domain, control_mode,
                       power_supply, ready, started))

// Which of the arm's identity answers have arrived.
struct initialization_received {
    bool body_orientation = false;
    bool device_handedness = false;
    bool device_info = false;
    bool extended_device_id = false;
    bool extended_firmware_version = false;
    bool gravity_compensation = false;
    bool torque_scaling = false;
};
BOOST_DESCRIBE_STRUCT(initialization_received, (),
                      (body_orientation, device_handedness, device_info, extended_device_id,
                       extended_firmware_version, gravity_compensation, torque_scaling))

struct status {
    v3_0::initialization_received initialization_received;
    std::string port;
};
BOOST_DESCRIBE_STRUCT(status, (), (initialization_received, port))

struct full {
    v3_0::config config;
    std::string device_id;
    v3_0::state state;
    v3_0::status status;
};
BOOST_DESCRIBE_STRUCT(full, (), (config, device_id, state, status))

}  // namespace v3_0

namespace v3_1 {

struct device_info {
    std::uint8_t major_version = 0;
    std::uint8_t minor_version = 0;
    std::string id;
    std::uint8_t device_type = 0;  // the type code the arm reports, not the named type
    std::string uuid;
};
BOOST_DESCRIBE_STRUCT(device_info, (), (major_version, minor_version, id, device_type, uuid))

struct home_return {
    bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(home_return, (), (enabled))

struct mount_config {
    std::optional<glm::vec3> position;
    std::optional<quaternion> rotation;
    std::optional<glm::vec3> scale;
    std::optional<transform_patch> transform;  // the three above as one, nested shape
    std::optional<commands::v3_1::config_scope> scope;
    std::optional<pivot_patch> pivot;
};
BOOST_DESCRIBE_STRUCT(mount_config, (), (position, rotation, scale, transform, scope, pivot))

// The arm's active body-orientation trigger mode; {} while none is known.
struct body_orientation_config {
    std::optional<commands::v3_1::body_orientation_trigger_mode> trigger_mode;
};
BOOST_DESCRIBE_STRUCT(body_orientation_config, (), (trigger_mode))

struct gain_filter {
    float gain = 0.f;
};
BOOST_DESCRIBE_STRUCT(gain_filter, (), (gain))

struct damping_filter {
    float scalar = 0.f;
};
BOOST_DESCRIBE_STRUCT(damping_filter, (), (scalar))

struct filters {
    gain_filter force_gate;
    damping_filter damping;
    std::optional<gain_filter> force_scale;
};
BOOST_DESCRIBE_STRUCT(filters, (), (force_gate, damping, force_scale))

struct config {
    ::korva::devices::device_type type = ::korva::devices::device_type::none;
    v3_1::device_info device_info;
    std::string port;
    std::string extended_device_id;
    std::string extended_firmware_version;
    v3_0::gravity_comp gravity_compensation;
    ::korva::devices::torvik_handedness handedness = ::korva::devices::torvik_handedness::unknown;
    serialization::streaming_mode streaming_mode = serialization::streaming_mode::usb;
    v3_0::torque_scaling torque_scaling;
    v3_1::home_return home_return;
    std::optional<::korva::devices::safety_config_writable> safety;
    sessions::v3_1::preset_name preset = sessions::v3_1::preset_name::defaults;
    core::basis_converter basis;
    mount_config mount;
    std::optional<body_orientation_config> body_orientation;
    v3_1::filters filters;
    extra_map extra;
};

struct state {
    core::math::angles3 angular_position{};  // rad
    core::math::angles3 angular_velocity{};  // rad/s
    quaternion body_orientation;
    glm::vec3 cursor_position{0.f};          // m
    glm::vec3 cursor_velocity{0.f};          // m/s
    glm::vec3 current_cursor_force{0.f};     // N
    glm::vec3 current_cursor_position{0.f};  // m
    core::math::angles3 current_angular_torques{};   // N m
    core::math::angles3 current_angular_position{};  // rad
    v3_0::old_control_mode mode = v3_0::old_control_mode::idle;
    torvik3::control_domain control_domain = torvik3::control_domain::undefined;
    torvik3::control_mode control_mode = torvik3::control_mode::unknown;
    std::optional<std::string_view> fsm_state;  // a static name
    std::optional<transform_patch> transform = transform_patch{};
    std::optional<transform_patch> transform_velocity = transform_patch{};
    std::optional<workspace_state> workspace;
    extra_map extra;
};

struct motor_driver_port {
    std::int32_t port = 0;  // 1 to 3
    bool held = false;
    std::int32_t error_code = 0;
    std::string_view error = "none";  // a static name
};
BOOST_DESCRIBE_STRUCT(motor_driver_port, (), (port, held, error_code, error))

struct motor_driver_status {
    std::array<motor_driver_port, 3> ports{};
};
BOOST_DESCRIBE_STRUCT(motor_driver_status, (), (ports))

struct motor_driver_release {
    std::int32_t status = 0;  // the status byte of the arm's answer
    std::array<motor_driver_port, 3> ports{};
};
BOOST_DESCRIBE_STRUCT(motor_driver_release, (), (status, ports))

struct status_safety {
    std::optional<motor_driver_status> motor_driver;
};
BOOST_DESCRIBE_STRUCT(status_safety, (), (motor_driver))

struct status {
    bool calibrated = false;
    bool in_use = false;
    bool power_supply = false;
    bool ready = false;
    bool started = false;
    std::optional<status_safety> safety;
    extra_map extra;
};

struct full {
    std::string device_id;
    v3_1::config config;
    v3_1::state state;
    v3_1::status status;
};
BOOST_DESCRIBE_STRUCT(full, (), (device_id, config, state, status))

struct streaming {
    std::string device_id;
    v3_1::state state;
    v3_1::status status;
};
BOOST_DESCRIBE_STRUCT(streaming, (), (device_id, state, status))

// The three ports of the arm's motor-driver latch, numbered 1 to 3.
std::array<motor_driver_port, 3> to_motor_driver_ports(
    const ::korva::devices::motor_driver_state& md);

}  // namespace v3_1

using device_state = ::korva::devices::torvik3::state;

// Device-frame values only: the session overlay sets the session's members.
void to_serializable(const device_state& s, v3_1::full& out, const serial_options& options);
void to_serializable(const device_state& s, v3_1::streaming& out, const serial_options& options);
void to_serializable(const device_state& s, v3_0::full& out);

// The motor-driver status with all three ports.
v3_1::status_safety to_status_safety(const device_state& s, const serial_options& options);

// The wire code of an arm safety notification: 2..5 give 1..4, others 0.
std::uint8_t map_safety_notif(std::uint8_t code) noexcept;

// "position" for the cartesian domain, "angular" for the angular one, else "idle".
v3_0::old_control_mode old_mode_of(std::uint32_t domain) noexcept;

}  // namespace korva::serialization::torvik3

template <>
struct korva::core::json::meta<korva::serialization::torvik3::v3_1::config> {
    using T = korva::serialization::torvik3::v3_1::config;
    static constexpr auto fields = json::fields(
        "type", &T::type, "device_info", &T::device_info, "port", &T::port, "extended_device_id",
        &T::extended_device_id, "extended_firmware_version", &T::extended_firmware_version,
        "gravity_compensation", &T::gravity_compensation, "handedness", &T::handedness,
        "streaming_mode", &T::streaming_mode, "torque_scaling", &T::torque_scaling, "home_return",
        &T::home_return, "safety", &T::safety, "preset", &T::preset, "basis", &T::basis, "mount",
        &T::mount, "body_orientation", &T::body_orientation, "filters", &T::filters,
        json::extra_members(&T::extra));
};

template <>
struct korva::core::json::meta<korva::serialization::torvik3::v3_1::state> {
    using T = korva::serialization::torvik3::v3_1::state;
    static constexpr auto fields = json::fields(
        "angular_position", &T::angular_position, "angular_velocity", &T::angular_velocity,
        "body_orientation", &T::body_orientation, "cursor_position", &T::cursor_position,
        "cursor_velocity", &T::cursor_velocity, "current_cursor_force", &T::current_cursor_force,
        "current_cursor_position", &T::current_cursor_position, "current_angular_torques",
        &T::current_angular_torques, "current_angular_position", &T::current_angular_position,
        "mode", &T::mode, "control_domain", &T::control_domain, "control_mode", &T::control_mode,
        "fsm_state", &T::fsm_state, "transform", &T::transform, "transform_velocity",
        &T::transform_velocity, "workspace", &T::workspace, json::extra_members(&T::extra));
};

template <>
struct korva::core::json::meta<korva::serialization::torvik3::v3_1::status> {
    using T = korva::serialization::torvik3::v3_1::status;
    static constexpr auto fields =
        json::fields("calibrated", &T::calibrated, "in_use", &T::in_use, "power_supply",
                     &T::power_supply, "ready", &T::ready, "started", &T::started, "safety",
                     &T::safety, json::extra_members(&T::extra));
};
