#pragma once
// The builders of the session records: what a client learns of its own
// session, in both wire versions, and the session lists of the HTTP routes.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/json/error.hpp"
#include "service/serialization/serial_options.hpp"
#include "service/serialization/sessions/records.hpp"
#include "service/serialization/wire_enums.hpp"
#include "service/sessions/device_config_preset.hpp"

namespace korva::service::sessions {
class session;
class sessions_manager;
}  // namespace korva::service::sessions

namespace korva::serialization::sessions {

using session_table = std::map<std::uint32_t, std::shared_ptr<service::sessions::session>>;

// "2025-01-02 03:04:05.500000000": UTC, nanoseconds always written. Replaces
// `out` without allocating once it has the room.
void format_started_time(std::chrono::system_clock::time_point t, std::string& out);
std::string format_started_time(std::chrono::system_clock::time_point t);

// The wire name of a session's preset; the presets a client cannot name
// (arm_front, pellan_zup) and values outside the enumeration read "defaults".
void to_serializable(const service::sessions::device_config_preset_name& name,
                     v3_1::preset_name& out);
v3_1::preset_name map_preset_name(const service::sessions::device_config_preset_name& name);

// Wire names of the session's own texts.
std::string_view device_type_name(::korva::devices::device_type type) noexcept;
std::string_view handedness_name(::korva::devices::torvik_handedness handedness) noexcept;

// Fills the record over what it holds: a record used for an earlier reply
// keeps its storage, none of its values.
void to_serializable(const service::sessions::session& session, v3_1::full& out,
                     const serial_options& options);
void to_serializable(const service::sessions::session& session, v3_1::streaming& out);
// Every session of the table in ascending id, with the process-wide default
// options; the count is the real one.
void to_serializable(const session_table& sessions, v3_1::all& out);
void to_serializable(const service::sessions::sessions_manager& manager, v3_1::all& out);

void to_serializable(const service::sessions::session& session, v3_0::full& out);
void to_serializable(const session_table& sessions, v3_0::all& out);
void to_serializable(const service::sessions::sessions_manager& manager, v3_0::all& out);

// A profile body: an object whose "name" is a string and "required_version" a
// string or null (null empties it); other members are passed over and absent
// ones keep their value. The error carries the code and the byte offset.
core::json::error read_session_profile(std::string_view text, v3_0::session_profile& out);

}  // namespace korva::serialization::sessions
