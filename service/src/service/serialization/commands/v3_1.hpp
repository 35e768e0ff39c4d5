#pragma once

// The wire version 3.1 command message: a session id, a session block and one
// list of entries per device kind. Named commands and configure entries are
// read in two stages, names first and then each payload on its own, so one
// bad entry never spoils the others.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/enum.hpp>

#include "core/json/error.hpp"
#include "core/json/raw_json.hpp"
#include "service/serialization/commands/command_data.hpp"
#include "service/serialization/commands/enum_table.hpp"
#include "service/serialization/serial_options_patch.hpp"

namespace korva::serialization::commands::v3_1 {

enum class torvik_command_type : std::uint32_t {
    unknown,
    set_transform,
    set_cursor_position,
    set_cursor_force,
    set_angular_position,
    set_angular_torques,
    probe_position,
    set_angular_torque,
    probe_cursor_position,
    probe_angular_position,
};
BOOST_DESCRIBE_ENUM(torvik_command_type, unknown, set_transform, set_cursor_position,
                    set_cursor_force, set_angular_position, set_angular_torques, probe_position,
                    set_angular_torque, probe_cursor_position, probe_angular_position)

enum class sarn_grip_command_type : std::uint32_t { unknown, set_transform, probe_orientation };
BOOST_DESCRIBE_ENUM(sarn_grip_command_type, unknown, set_transform, probe_orientation)

enum class wireless_sarn_grip_command_type : std::uint32_t {
    unknown,
    set_transform,
    set_extension_data,
    probe_orientation,
};
BOOST_DESCRIBE_ENUM(wireless_sarn_grip_command_type, unknown, set_transform, set_extension_data,
                    probe_orientation)

enum class config_type : std::uint32_t {
    unknown,
    basis,
    preset,
    mount,
    body_orientation,
    force_gate,
    force_scale,
    damping,
};
BOOST_DESCRIBE_ENUM(config_type, unknown, basis, preset, mount, body_orientation, force_gate,
                    force_scale, damping)

enum class session_command_type : std::uint32_t {
    unknown,
    force_render_full_state,
    set_basis,
    set_transform,
    set_coordinate_origin,
    force_render_state,
};
BOOST_DESCRIBE_ENUM(session_command_type, unknown, force_render_full_state, set_basis,
                    set_transform, set_coordinate_origin, force_render_state)

enum class session_config_type : std::uint32_t { unknown, profile, basis };
BOOST_DESCRIBE_ENUM(session_config_type, unknown, profile, basis)

// Name to the exact text of its value, for names no list holds.
using raw_map = std::map<std::string, std::string, std::less<>>;

// The session's "serialization" configure entry.
struct serialization_configure {
    std::optional<bool> execute;
    serial_options_patch options;
};

struct session_incoming_commands {
    enum_table<session_config_type, command_data> configure;
    raw_map extra_configure;
    enum_table<session_command_type, session_command_data> commands;
    std::optional<serialization_configure> serialization;

    // The block's "configure" object; only adds.
    void read_configure(std::string_view raw);
    void read_configure(const core::json::raw_json& raw) { read_configure(raw.str); }
    void clear() noexcept;
};

// One device's entry; the kinds differ only in their command list and payload.
template <class CommandType, class Payload>
struct device_commands {
    using command_type = CommandType;
    using payload_type = Payload;

    // User-provided, so that a new list element is not zeroed in full (some
    // kilobytes of payload slots) before its members are constructed.
    device_commands() noexcept {}

    std::string device_id;
    enum_table<config_type, command_data> configure;
    raw_map extra_configure;
    enum_table<CommandType, Payload> commands;
    raw_map extra_commands;

    // The entry's "commands" and "configure" objects; each call only adds.
    void read_commands(std::string_view raw);
    void read_commands(const core::json::raw_json& raw) { read_commands(raw.str); }
    void read_configure(std::string_view raw);
    void read_configure(const core::json::raw_json& raw) { read_configure(raw.str); }
};

using torvik_device_commands = device_commands<torvik_command_type, torvik_command_data>;
using sg_device_commands = device_commands<sarn_grip_command_type, sarn_grip_command_data>;
using wsg_device_commands =
    device_commands<wireless_sarn_grip_command_type, wireless_sarn_grip_command_data>;

extern template struct device_commands<torvik_command_type, torvik_command_data>;
extern template struct device_commands<sarn_grip_command_type, sarn_grip_command_data>;
extern template struct device_commands<wireless_sarn_grip_command_type,
                                       wireless_sarn_grip_command_data>;

struct incoming_commands {
    std::uint32_t session_id = 0;  // 0: the sender's own session
    session_incoming_commands session;
    std::vector<torvik_device_commands> torvik3;
    std::vector<sg_device_commands> sarn_grip;
    std::vector<wsg_device_commands> wireless_sarn_grip;

    // The message's "session" value; only adds.
    void read_session(std::string_view raw);
    void read_session(const core::json::raw_json& raw) { read_session(raw.str); }
    // Back to a new record, keeping the lists' storage for the next message.
    void clear() noexcept;
};

// Reads a message over `message`; the first error ends the read and keeps
// what was read before it. An empty text is no_read_input.
core::json::error read(incoming_commands& message, std::string_view text);

}  // namespace korva::serialization::commands::v3_1
