#pragma once
// Pieces the configuration route sources share and nothing else uses.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/lasting.hpp"
#include "core/math/transform.hpp"
#include "service/commands/system_commands.hpp"
#include "service/manager/http_manager.hpp"
#include "service/serialization/wire_enums.hpp"

namespace korva::service::http_config {

// The configuration lanes the mount and view routes tell sessions about.
inline const core::lasting<std::string> k_mount_lane{std::string("config.mount")};
inline const core::lasting<std::string> k_body_orientation_lane{std::string("config.body_orientation")};

// The body's "scope" over the query's: 200 with `scope` updated, or the
// status of the 400 sent for "unknown". `method` only names the request in
// the WARNING given when both name different scopes.
int resolve_body_scope_or_400(const http_context_ptr& ctx, std::string_view method,
                              bool scope_allowed,
                              std::optional<serialization::commands::v3_1::config_scope> body,
                              std::optional<sessions::config_scope>& scope);

// The one session the request's "session" (or "session_id") names: 200 with
// `out` set, or the status of the error sent. `allow_wildcard` lets a
// missing, "*" or bare-name selector through the parse, to the lookup's 400.
int get_request_session_or_error(const http_context_ptr& ctx, bool allow_wildcard,
                                 std::shared_ptr<sessions::session>& out);

// 200 when `t` is a usable mount, else the status of the 400 sent.
int validate_mount_transform_or_400(const http_context_ptr& ctx, const core::transform& t);

// The devices of the running engine.
devices_manager& engine_devices();

// Whether the request names a session ("session" or the older "session_id").
bool names_session(const net::http_request& request);

// The 404 of a selector that matches no device.
int send_no_device_match(const http_context_ptr& ctx, const devices::device_selector& selector);

// The device selector, then the session selector, each admitting "*" or not;
// `ambiguous` lets the device selector name several devices.
int parse_selectors_or_400(const http_context_ptr& ctx, devices::device_selector& device,
                           sessions::session_selector& session, bool device_wildcard,
                           bool session_wildcard, bool ambiguous = false);

// The one arm a route beginning "/{device_type}/{id_or_index}" names, no
// wildcard: 200 with `out` set, or the status of the error sent.
int get_single_arm_or_error(const http_context_ptr& ctx, std::shared_ptr<devices::torvik3>& out);

}  // namespace korva::service::http_config
