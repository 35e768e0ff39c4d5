#pragma once

// The service's live sessions as the hub reads them: one record of its
// session list into a row, the newest-first order, which profiles are the
// hub's own or the sculpting application's, and the sessions that
// navigation addresses. Pure: the requests live in service_session_settings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/ordered_json.hpp"

#include "framework/expected.hpp"

namespace device_manager::service::sessions {

using Json = device_manager::ordered_json;

inline constexpr std::string_view hub_profile_prefix = "co.korva.hub::";
inline constexpr std::string_view demo_profile_prefix = "co.korva.hub::demo-";
inline constexpr std::string_view default_profile = "default";
inline constexpr std::string_view freeform_profile = "com.geomagic.freeform";

struct SessionRow {
    std::string id;  // decimal
    std::string profile;
    std::optional<std::string> started;
};
// (session id, profile), newest first.
using SessionPair = std::pair<std::string, std::string>;
using SessionList = std::vector<SessionPair>;

// The hub's own sessions; its demos count as applications.
bool is_hub_internal_profile(std::string_view profile) noexcept;
// The sculpting application, from its release 2026.1 on.
bool is_freeform_profile(std::string_view profile) noexcept;

// A byte-wise sortable key of a start time written "YYYY-MM-DD hh:mm:ss"
// (or with "T") and an optional decimal fraction: the fraction padded to
// nine digits. Any other text gives none.
std::optional<std::string> started_time_key(std::string_view text);
// An unsigned 64-bit decimal (no sign), else 0.
std::uint64_t session_id_number(std::string_view id) noexcept;

// None for a record without a non-negative integer "session_id".
std::optional<SessionRow> read_session_record(const Json& record);
// The rows of a GET "sessions" body in the service's order; no "data" or
// "sessions" array is an empty list. Fails with the JSON reader's text.
Expected<std::vector<SessionRow>> read_session_rows(std::string_view body);
// Started rows first, later start first, then greater id first; stable.
SessionList sort_sessions_newest_first(std::vector<SessionRow> rows);
// The order itself: true when a comes before b.
bool newer_first(const SessionRow& a, const SessionRow& b);

// The ids of a GET "sessions" body, in the service's order, without the hub's
// own sessions; records without a readable profile stay. Empty for a body
// that is not JSON.
std::vector<std::string> active_force_session_ids(std::string_view body);
// "type#id" of each arm of a devices?session= body ("torvik3", then "pellan").
std::vector<std::string> snapshot_device_paths_of(std::string_view body);

// The session whose profile navigation follows: the sculpting application,
// else another application, else any session not the hub's own.
const SessionPair* pick_primary_session(const SessionList& sessions) noexcept;
// Every session of the primary profile ("default" only with `fallbacks`);
// without one, with `fallbacks`, the visualiser sessions.
std::vector<std::string> navigation_target_ids(const SessionList& sessions, bool fallbacks);
// The same with `fallbacks`, without the hub's own sessions.
std::vector<std::string> navigation_client_target_ids(const SessionList& sessions);
// The newest other session of `profile` whose id is a decimal number, as that
// number in canonical form; none when there is no such session.
std::optional<std::string> newest_sibling(const SessionList& sessions, std::string_view id, std::string_view profile);

}  // namespace device_manager::service::sessions
