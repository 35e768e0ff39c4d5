#pragma once

// The payload of one command or configure step of wire version 3.1, the body
// of several HTTP configuration routes, the safety command's payload and the
// configuration routes' reply.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/describe/class.hpp>
#include <glm/vec3.hpp>

#include "core/json/error.hpp"
#include "core/json/glm.hpp"
#include "core/json/raw_json.hpp"
#include "core/json/reader.hpp"
#include "core/math/basis.hpp"
#include "core/math/euler.hpp"
#include "service/serialization/transform_patch.hpp"
#include "service/serialization/wire_enums.hpp"

namespace korva::serialization::commands {

struct command_data_base {
    std::optional<bool> execute;
};
BOOST_DESCRIBE_STRUCT(command_data_base, (), (execute))

}  // namespace korva::serialization::commands

namespace korva::serialization::commands::v3_1 {

using sessions::v3_1::preset_name;

struct command_data {
    std::optional<bool> execute;
    std::optional<bool> enabled;
    std::optional<glm::vec3> position;
    std::optional<glm::vec3> vector;
    std::optional<core::math::angles3> angles;
    std::optional<core::math::angles3> torques;
    std::optional<transform_patch> transform;
    std::optional<pivot_patch> pivot;
    std::optional<core::axes> permutation;  // read through read_permutation
    std::optional<float> scalar;
    std::optional<float> gain;
    std::optional<std::string> name;
    std::optional<std::string> required_version;
    std::optional<preset_name> preset;
    std::optional<std::array<std::uint8_t, 20>> extension_data;
    std::optional<config_scope> scope;
    std::optional<body_orientation_trigger_mode> trigger_mode;
    std::optional<std::variant<glm::vec3, core::math::angles3>> values;  // deprecated
    std::optional<core::basis_converter> basis;                           // deprecated
    std::optional<preset_name> coordinate_origin;                         // deprecated

    // A permutation text ("permutation" or inside "basis") was off the
    // grammar and read as XYZ. Not logged while reading: client text repeats
    // at message rate, so its user logs it behind a gate.
    bool permutation_invalid = false;

    // A JSON string sets `permutation` and `basis`; any other value changes
    // nothing. Never fails the surrounding read.
    void read_permutation(std::string_view raw);
    void read_permutation(const core::json::raw_json& raw) { read_permutation(raw.str); }
};

struct refresh_config_selector {
    std::optional<bool> mount;
};
BOOST_DESCRIBE_STRUCT(refresh_config_selector, (), (mount))

struct refresh_selector {
    std::optional<refresh_config_selector> config;
};
BOOST_DESCRIBE_STRUCT(refresh_selector, (), (config))

struct session_command_data : command_data {
    std::optional<refresh_selector> refresh;
};
struct torvik_command_data : command_data {};
struct sarn_grip_command_data : command_data {};
struct wireless_sarn_grip_command_data : command_data {};

// Reads one payload over `payload` (callers pass an empty one).
core::json::error read(command_data& payload, std::string_view text);
core::json::error read(session_command_data& payload, std::string_view text);
core::json::error read(torvik_command_data& payload, std::string_view text);
core::json::error read(sarn_grip_command_data& payload, std::string_view text);
core::json::error read(wireless_sarn_grip_command_data& payload, std::string_view text);

// The arm's "safety" session command: {"motor_driver": {"release": {"execute"}}}.
struct motor_driver_commands {
    std::optional<command_data_base> release;
};
BOOST_DESCRIBE_STRUCT(motor_driver_commands, (), (release))

struct safety_commands {
    std::optional<motor_driver_commands> motor_driver;
};
BOOST_DESCRIBE_STRUCT(safety_commands, (), (motor_driver))

core::json::error read(safety_commands& payload, std::string_view text);
// A release is asked for: present, and "execute" absent or true.
bool requests_motor_driver_release(const safety_commands& payload) noexcept;

// What a configuration route read back or applied; only what it fills is written.
struct command_response {
    std::optional<bool> enabled;
    std::optional<transform_patch> transform;
    std::optional<preset_name> preset;
    std::optional<float> gain;
    std::optional<float> scalar;
    std::optional<glm::vec3> vector;
    std::optional<std::string> name;
    std::optional<std::string> required_version;
};
BOOST_DESCRIBE_STRUCT(command_response, (),
                      (enabled, transform, preset, gain, scalar, vector, name, required_version))

}  // namespace korva::serialization::commands::v3_1

namespace korva::serialization::commands::v3_1::detail {
void read_permutation_field(core::json::reader& r, command_data& d);
void read_basis_field(core::json::reader& r, command_data& d);
}  // namespace korva::serialization::commands::v3_1::detail

template <>
struct korva::core::json::meta<korva::serialization::commands::v3_1::command_data> {
    using T = korva::serialization::commands::v3_1::command_data;
    static constexpr auto fields = json::fields(
        "execute", &T::execute, "enabled", &T::enabled, "position", &T::position, "vector",
        &T::vector, "angles", &T::angles, "torques", &T::torques, "transform", &T::transform,
        "pivot", &T::pivot, "permutation",
        json::custom(&korva::serialization::commands::v3_1::detail::read_permutation_field,
                     nullptr),
        "scalar", &T::scalar, "gain", &T::gain, "name", &T::name, "required_version",
        &T::required_version, "preset", &T::preset, "extension_data", &T::extension_data,
        "scope", &T::scope, "trigger_mode", &T::trigger_mode, "values", &T::values, "basis",
        json::custom(&korva::serialization::commands::v3_1::detail::read_basis_field, nullptr),
        "coordinate_origin", &T::coordinate_origin);
};

template <>
struct korva::core::json::meta<korva::serialization::commands::v3_1::session_command_data> {
    using T = korva::serialization::commands::v3_1::session_command_data;
    static constexpr auto fields =
        json::fields(json::base<korva::serialization::commands::v3_1::command_data>, "refresh",
                     &T::refresh);
};

#define KORVA_COMMAND_PAYLOAD_META(record)                                                       \
    template <>                                                                                  \
    struct korva::core::json::meta<korva::serialization::commands::v3_1::record> {               \
        static constexpr auto fields =                                                           \
            json::fields(json::base<korva::serialization::commands::v3_1::command_data>);        \
    };
KORVA_COMMAND_PAYLOAD_META(torvik_command_data)
KORVA_COMMAND_PAYLOAD_META(sarn_grip_command_data)
KORVA_COMMAND_PAYLOAD_META(wireless_sarn_grip_command_data)
#undef KORVA_COMMAND_PAYLOAD_META
