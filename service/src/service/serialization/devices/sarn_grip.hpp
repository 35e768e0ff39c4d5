#pragma once
// Wire records of a wired grip: v3.1 full and streaming, and v3.0.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe/class.hpp>
#include <glm/ext/quaternion_float.hpp>

#include "core/json/glm.hpp"
#include "core/json/meta.hpp"
#include "core/math/basis.hpp"
#include "devices/sarn_grip.hpp"
#include "service/serialization/devices/common.hpp"
#include "service/serialization/serial_options.hpp"
#include "service/serialization/transform_patch.hpp"
#include "service/serialization/wire_enums.hpp"

namespace korva::serialization::sarn_grip {

namespace v3_1 {

struct config {
    std::string port;
    ::korva::devices::device_type type = ::korva::devices::device_type::none;
    sessions::v3_1::preset_name preset = sessions::v3_1::preset_name::defaults;
    core::basis_converter basis;
    transform_patch mount;
    extra_map extra;
};

struct state {
    bool button = false;
    std::uint8_t hall = 0;
    quaternion orientation;
    std::optional<transform_patch> transform = transform_patch{};
    std::optional<transform_patch> transform_velocity = transform_patch{};
    std::optional<workspace_state> workspace;
    extra_map extra;
};

struct status {
    std::uint8_t error = 0;
    bool ready = false;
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

}  // namespace v3_1

namespace v3_0 {

struct full {
    std::string device_id;
    bool button = false;
    std::uint8_t error = 0;
    std::uint8_t hall = 0;
    glm::quat orientation{1.f, 0.f, 0.f, 0.f};
};
BOOST_DESCRIBE_STRUCT(full, (), (device_id, button, error, hall, orientation))

}  // namespace v3_0

using device_state = ::korva::devices::sarn_grip::state;

void to_serializable(const device_state& s, v3_1::full& out, const serial_options& options);
void to_serializable(const device_state& s, v3_1::streaming& out, const serial_options& options);
void to_serializable(const device_state& s, v3_0::full& out);

}  // namespace korva::serialization::sarn_grip

template <>
struct korva::core::json::meta<korva::serialization::sarn_grip::v3_1::config> {
    using T = korva::serialization::sarn_grip::v3_1::config;
    static constexpr auto fields =
        json::fields("port", &T::port, "type", &T::type, "preset", &T::preset, "basis", &T::basis,
                     "mount", &T::mount, json::extra_members(&T::extra));
};

template <>
struct korva::core::json::meta<korva::serialization::sarn_grip::v3_1::state> {
    using T = korva::serialization::sarn_grip::v3_1::state;
    static constexpr auto fields = json::fields(
        "button", &T::button, "hall", &T::hall, "orientation", &T::orientation, "transform",
        &T::transform, "transform_velocity", &T::transform_velocity, "workspace", &T::workspace,
        json::extra_members(&T::extra));
};

template <>
struct korva::core::json::meta<korva::serialization::sarn_grip::v3_1::status> {
    using T = korva::serialization::sarn_grip::v3_1::status;
    static constexpr auto fields =
        json::fields("error", &T::error, "ready", &T::ready, json::extra_members(&T::extra));
};
