#pragma once

// Output options taken from a request's query knobs ("euler.output=true",
// "mount.scope=device", ...), shared by the HTTP routes and the session
// WebSocket upgrades. None of these replies or refuses: a knob outside its
// accepted values is left unset.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "net/http.hpp"
#include "service/serialization/serial_options.hpp"
#include "service/serialization/serial_options_patch.hpp"

namespace korva::service::sessions {
class session;
}

namespace korva::service {

// "true" or "1" gives true, "false" or "0" false; absent or anything else, none.
std::optional<bool> parse_bool_param(const net::http_request& request, std::string_view name);

// The global default options with the preview and experimental switches
// taken from the "preview" and "experimental" parameters where they parse.
serialization::serial_options stage_masters_from_request(const net::http_request& request);

// The knobs the request sets; a group is present only when one of its knobs is.
serialization::serial_options_patch serial_options_patch_from_request(
    const net::http_request& request);

// The session's current options with the request's knobs over them; the
// session is not changed and nothing is reported.
serialization::serial_options serial_options_for_session_request(
    const sessions::session& session, const net::http_request& request);

// The global defaults with the request's knobs over them. Knobs whose stage
// master ends up off stay applied but are reported: a WARNING and a
// "serialization-option-inert" event naming `session_id`, at most once per knob
// every 10 s for the whole process.
serialization::serial_options serial_options_from_request(const net::http_request& request,
                                                          std::string_view session_id);

// Milliseconds of a steady clock.
using inert_knob_clock = std::function<std::uint64_t()>;
// Replaces the clock of the inert-knob reports (an empty one restores the
// steady clock) and forgets every earlier report, whose times it cannot compare.
void set_inert_knob_clock(inert_knob_clock clock);

}  // namespace korva::service
