#pragma once
// Wire records of a wireless grip: the generic and extended v3.1 records, the
// Tamo and Ossery handle records that decode the extension bytes, and v3.0.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe/class.hpp>
#include <glm/ext/quaternion_float.hpp>
#include <glm/vec3.hpp>

#include "core/json/glm.hpp"
#include "core/json/meta.hpp"
#include "core/math/basis.hpp"
#include "devices/wireless_sarn_grip.hpp"
#include "service/serialization/devices/common.hpp"
#include "service/serialization/serial_options.hpp"
#include "service/serialization/transform_patch.hpp"
#include "service/serialization/wire_enums.hpp"

namespace korva::serialization::wireless_sarn_grip {

using device_state = ::korva::devices::wireless_sarn_grip::state;
using extension_bytes = std::array<std::uint8_t, 12>;

namespace v3_0 {

struct buttons {
    bool a = false;
    bool b = false;
    bool c = false;
};
BOOST_DESCRIBE_STRUCT(buttons, (), (a, b, c))

struct full {
    std::string device_id;
    float battery_level = 0.f;
    v3_0::buttons buttons;
    std::uint8_t hall = 0;
    glm::quat orientation{1.f, 0.f, 0.f, 0.f};
};
BOOST_DESCRIBE_STRUCT(full, (), (device_id, battery_level, buttons, hall, orientation))

}  // namespace v3_0

namespace v3_1 {

// The configuration of every wireless record, generic or handle.
struct config {
    std::string port;  // the transceiver's
    ::korva::devices::device_type type = ::korva::devices::device_type::none;
    std::optional<::korva::devices::wireless_sarn_grip::subtype> sub_type;
    std::uint8_t major_version = 0;
    std::uint8_t minor_version = 0;
    std::uint8_t hardware_version = 0;
    serialization::streaming_mode streaming_mode = serialization::streaming_mode::usb;
    sessions::v3_1::preset_name preset = sessions::v3_1::preset_name::defaults;
    core::basis_converter basis;
    transform_patch mount;
    extra_map extra;
};

struct state {
    float battery_voltage = 0.f;  // V
    float battery_level = 0.f;    // 0 to 1
    v3_0::buttons buttons;
    std::uint8_t hall = 0;
    quaternion orientation;
    std::optional<glm::vec3> acceleration;  // m/s²
    std::optional<float> angular_rate_dps;
    std::optional<transform_patch> transform = transform_patch{};
    std::optional<transform_patch> transform_velocity = transform_patch{};
    std::optional<workspace_state> workspace;
    extra_map extra;
};

// The generic state with the handle's raw extension bytes.
struct state_extended : state {
    extension_bytes extension_data{};
};

struct status {
    bool connected = false;  // the ready flag again
    bool awake = false;
    bool ready = false;
    std::optional<bool> charging;
    extra_map extra;
};

struct full {
    std::string device_id;
    v3_1::config config;
    v3_1::state state;
    v3_1::status status;
};
BOOST_DESCRIBE_STRUCT(full, (), (device_id, config, state, status))

struct full_extended {
    std::string device_id;
    v3_1::config config;
    v3_1::state_extended state;
    v3_1::status status;
};
BOOST_DESCRIBE_STRUCT(full_extended, (), (device_id, config, state, status))

struct streaming {
    std::string device_id;
    v3_1::state state;
    v3_1::status status;
};
BOOST_DESCRIBE_STRUCT(streaming, (), (device_id, state, status))

struct streaming_extended {
    std::string device_id;
    v3_1::state_extended state;
    v3_1::status status;
};
BOOST_DESCRIBE_STRUCT(streaming_extended, (), (device_id, state, status))

}  // namespace v3_1

void to_serializable(const device_state& s, v3_1::full& out, const serial_options& options);
void to_serializable(const device_state& s, v3_1::full_extended& out, const serial_options& options);
void to_serializable(const device_state& s, v3_1::streaming& out, const serial_options& options);
void to_serializable(const device_state& s, v3_1::streaming_extended& out,
                     const serial_options& options);
void to_serializable(const device_state& s, v3_0::full& out);

}  // namespace korva::serialization::wireless_sarn_grip

// The handle records: the extension bytes decoded into the handle's controls.
namespace korva::serialization::tamo {

struct buttons {
    bool down = false;
    bool up = false;
    bool right = false;
    bool left = false;
};
BOOST_DESCRIBE_STRUCT(buttons, (), (down, up, right, left))

struct state {
    float battery_voltage = 0.f;
    float battery_level = 0.f;
    tamo::buttons buttons;
    std::uint8_t trigger = 0;
    std::uint8_t wheel = 0;
    std::uint8_t hall = 0;
    quaternion orientation;
    std::optional<glm::vec3> acceleration;
    std::optional<float> angular_rate_dps;
    std::optional<transform_patch> transform = transform_patch{};
    std::optional<transform_patch> transform_velocity = transform_patch{};
    std::optional<workspace_state> workspace;
    std::optional<wireless_sarn_grip::extension_bytes> extension_data;
    extra_map extra;
};

struct status {
    bool awake = false;
    std::optional<bool> charging;
    extra_map extra;
};

struct full {
    std::string device_id;
    wireless_sarn_grip::v3_1::config config;
    tamo::state state;
    tamo::status status;
};
BOOST_DESCRIBE_STRUCT(full, (), (device_id, config, state, status))

struct streaming {
    std::string device_id;
    tamo::state state;
    tamo::status status;
};
BOOST_DESCRIBE_STRUCT(streaming, (), (device_id, state, status))

// Bytes 2 and 3 (big-endian) over 100, held in one byte: clamped at 255.
std::uint8_t wheel_of(const wireless_sarn_grip::extension_bytes& ext) noexcept;

void to_serializable(const wireless_sarn_grip::device_state& s, full& out,
                     const serial_options& options);
void to_serializable(const wireless_sarn_grip::device_state& s, streaming& out,
                     const serial_options& options);

}  // namespace korva::serialization::tamo

namespace korva::serialization::ossery {

struct buttons {
    bool a = false;
    bool b = false;
    bool c = false;
    bool d = false;
    bool e = false;
    bool f = false;
};
BOOST_DESCRIBE_STRUCT(buttons, (), (a, b, c, d, e, f))

struct state {
    float battery_voltage = 0.f;
    float battery_level = 0.f;
    ossery::buttons buttons;
    std::uint8_t trigger = 0;
    std::uint8_t hall = 0;
    quaternion orientation;
    std::optional<glm::vec3> acceleration;
    std::optional<float> angular_rate_dps;
    std::optional<transform_patch> transform = transform_patch{};
    std::optional<transform_patch> transform_velocity = transform_patch{};
    std::optional<workspace_state> workspace;
    std::optional<wireless_sarn_grip::extension_bytes> extension_data;
    extra_map extra;
};

using status = tamo::status;

struct full {
    std::string device_id;
    wireless_sarn_grip::v3_1::config config;
    ossery::state state;
    ossery::status status;
};
BOOST_DESCRIBE_STRUCT(full, (), (device_id, config, state, status))

struct streaming {
    std::string device_id;
    ossery::state state;
    ossery::status status;
};
BOOST_DESCRIBE_STRUCT(streaming, (), (device_id, state, status))

void to_serializable(const wireless_sarn_grip::device_state& s, full& out,
                     const serial_options& options);
void to_serializable(const wireless_sarn_grip::device_state& s, streaming& out,
                     const serial_options& options);

}  // namespace korva::serialization::ossery

namespace korva::serialization::detail {

// Clears the buttons a mask names: bit 0 "a", bit 1 "b", bit 2 "c"; other
// bits, and the Ossery's "d" to "f", are left alone.
void apply_button_mask(std::uint8_t mask, wireless_sarn_grip::v3_1::state& state) noexcept;
void apply_button_mask(std::uint8_t mask, ossery::state& state) noexcept;

}  // namespace korva::serialization::detail

template <>
struct korva::core::json::meta<korva::serialization::wireless_sarn_grip::v3_1::config> {
    using T = korva::serialization::wireless_sarn_grip::v3_1::config;
    static constexpr auto fields = json::fields(
        "port", &T::port, "type", &T::type, "sub_type", &T::sub_type, "major_version",
        &T::major_version, "minor_version", &T::minor_version, "hardware_version",
        &T::hardware_version, "streaming_mode", &T::streaming_mode, "preset", &T::preset, "basis",
        &T::basis, "mount", &T::mount, json::extra_members(&T::extra));
};

template <>
struct korva::core::json::meta<korva::serialization::wireless_sarn_grip::v3_1::state> {
    using T = korva::serialization::wireless_sarn_grip::v3_1::state;
    static constexpr auto fields = json::fields(
        "battery_voltage", &T::battery_voltage, "battery_level", &T::battery_level, "buttons",
        &T::buttons, "hall", &T::hall, "orientation", &T::orientation, "acceleration",
        &T::acceleration, "angular_rate_dps", &T::angular_rate_dps, "transform", &T::transform,
        "transform_velocity", &T::transform_velocity, "workspace", &T::workspace,
        json::extra_members(&T::extra));
};

template <>
struct korva::core::json::meta<korva::serialization::wireless_sarn_grip::v3_1::state_extended> {
    using T = korva::serialization::wireless_sarn_grip::v3_1::state_extended;
    using B = korva::serialization::wireless_sarn_grip::v3_1::state;
    static constexpr auto fields = json::fields(
        "battery_voltage", &B::battery_voltage, "battery_level", &B::battery_level, "buttons",
        &B::buttons, "hall", &B::hall, "orientation", &B::orientation, "acceleration",
        &B::acceleration, "angular_rate_dps", &B::angular_rate_dps, "transform", &B::transform,
        "transform_velocity", &B::transform_velocity, "workspace", &B::workspace,
        "extension_data", &T::extension_data, json::extra_members(&B::extra));
};

template <>
struct korva::core::json::meta<korva::serialization::wireless_sarn_grip::v3_1::status> {
    using T = korva::serialization::wireless_sarn_grip::v3_1::status;
    static constexpr auto fields =
        json::fields("connected", &T::connected, "awake", &T::awake, "ready", &T::ready,
                     "charging", &T::charging, json::extra_members(&T::extra));
};

template <>
struct korva::core::json::meta<korva::serialization::tamo::state> {
    using T = korva::serialization::tamo::state;
    static constexpr auto fields = json::fields(
        "battery_voltage", &T::battery_voltage, "battery_level", &T::battery_level, "buttons",
        &T::buttons, "trigger", &T::trigger, "wheel", &T::wheel, "hall", &T::hall, "orientation",
        &T::orientation, "acceleration", &T::acceleration, "angular_rate_dps",
        &T::angular_rate_dps, "transform", &T::transform, "transform_velocity",
        &T::transform_velocity, "workspace", &T::workspace, "extension_data", &T::extension_data,
        json::extra_members(&T::extra));
};

template <>
struct korva::core::json::meta<korva::serialization::tamo::status> {
    using T = korva::serialization::tamo::status;
    static constexpr auto fields = json::fields("awake", &T::awake, "charging", &T::charging,
                                                json::extra_members(&T::extra));
};

template <>
struct korva::core::json::meta<korva::serialization::ossery::state> {
    using T = korva::serialization::ossery::state;
    static constexpr auto fields = json::fields(
        "battery_voltage", &T::battery_voltage, "battery_level", &T::battery_level, "buttons",
        &T::buttons, "trigger", &T::trigger, "hall", &T::hall, "orientation", &T::orientation,
        "acceleration", &T::acceleration, "angular_rate_dps", &T::angular_rate_dps, "transform",
        &T::transform, "transform_velocity", &T::transform_velocity, "workspace", &T::workspace,
        "extension_data", &T::extension_data, json::extra_members(&T::extra));
};
