#pragma once

// Session lifecycle and version events, the "session-updated" scope rules
// and the one builder of the version events that sessions, the HTTP version
// route and the events channel share.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "service/events/event.hpp"
#include "service/serialization/wire_enums.hpp"

namespace korva::service::events {

struct session_started_event_data {
    static constexpr std::string_view wire_name = "session-started";
    static constexpr event_category category = event_category::session;
    static constexpr event_level default_level = event_level::notice;
    static constexpr event_stage default_stage = event_stage::stable;

    std::string session_id;  // decimal
    std::string profile;
};
BOOST_DESCRIBE_STRUCT(session_started_event_data, (), (session_id, profile))

struct session_stopped_event_data {
    static constexpr std::string_view wire_name = "session-stopped";
    static constexpr event_category category = event_category::session;
    static constexpr event_level default_level = event_level::notice;
    static constexpr event_stage default_stage = event_stage::stable;

    std::string session_id;
    std::string profile;
};
BOOST_DESCRIBE_STRUCT(session_stopped_event_data, (), (session_id, profile))

struct session_updated_event_data {
    static constexpr std::string_view wire_name = "session-updated";
    static constexpr event_category category = event_category::session;
    static constexpr event_level default_level = event_level::info;
    static constexpr event_stage default_stage = event_stage::stable;

    std::string session_id;
    std::string profile;
    std::string scope;  // the configuration key, e.g. "config.mount"
};
BOOST_DESCRIBE_STRUCT(session_updated_event_data, (), (session_id, profile, scope))

// Empty session id and profile when no session is concerned (HTTP route,
// events channel).
struct session_version_satisfied_event_data {
    static constexpr std::string_view wire_name = "session-version-satisfied";
    static constexpr event_category category = event_category::session;
    static constexpr event_level default_level = event_level::info;
    static constexpr event_stage default_stage = event_stage::preview;

    std::string session_id;
    std::string profile;
    std::string required_version;  // as the client gave it
    std::string actual_version;
};
BOOST_DESCRIBE_STRUCT(session_version_satisfied_event_data, (),
                      (session_id, profile, required_version, actual_version))

struct session_version_mismatch_event_data {
    static constexpr std::string_view wire_name = "session-version-mismatch";
    static constexpr event_category category = event_category::session;
    static constexpr event_level default_level = event_level::warning;
    static constexpr event_stage default_stage = event_stage::stable;

    std::string session_id;
    std::string profile;
    std::string required_version;
    std::string actual_version;
};
BOOST_DESCRIBE_STRUCT(session_version_mismatch_event_data, (),
                      (session_id, profile, required_version, actual_version))

using session_config_scope = serialization::commands::v3_1::config_scope;

// The "session-updated" events of one configuration change, in publication
// order: none for an empty key; "config.body_orientation" is followed by its
// deprecated alias "body_orientation"; device-scope mount and body
// orientation changes reach experimental clients only.
std::vector<event<session_updated_event_data>> session_updated_events(
    std::uint32_t session_id, std::string_view profile, std::string_view key,
    session_config_scope scope);

// A requirement compared with the service's version, and the event that
// reports it.
struct version_check {
    bool satisfied = false;
    std::string required;
    std::string actual;
    std::string session_id;
    std::string profile;

    // "Version satisfied: required '…', actual '…'" or "Version mismatch: …".
    std::string message() const;
    event<session_version_satisfied_event_data> satisfied_event() const;
    event<session_version_mismatch_event_data> mismatch_event() const;
};

// Never throws: a requirement that does not read is not satisfied, and an
// empty one is.
version_check check_version(std::string_view required, std::string_view session_id = {},
                            std::string_view profile = {});
version_check check_version(std::string_view required, std::string_view session_id,
                            std::string_view profile, std::string_view actual);

}  // namespace korva::service::events
