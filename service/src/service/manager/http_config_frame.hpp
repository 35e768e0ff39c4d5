#pragma once
// Pieces the configuration route sources share and nothing else uses.

#include <memory>
#include <optional>
#include <string_view>

#include "core/math/transform.hpp"
#include "service/commands/system_commands.hpp"
#include "service/manager/http_manager.hpp"
#include "service/serialization/wire_enums.hpp"

namespace korva::service::http_config {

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

}  // namespace korva::service::http_config
