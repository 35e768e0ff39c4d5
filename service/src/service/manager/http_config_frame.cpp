// What every configuration route shares: field extractors, the body's scope,
// the mount check and the change notifications that follow a write.

#include "service/manager/http_config_frame.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/math/basis.hpp"
#include "devices/torvik3.hpp"
#include "service/engine/engine.hpp"
#include "service/serialization/commands/command_data.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/sessions_manager.hpp"
#include "service/sessions/torvik3.hpp"

namespace korva::service {

namespace {

template <class T, class U>
int extract_or_400(const http_context_ptr& ctx, const std::optional<T>& member, U& out,
                   std::string_view key) {
    if (!member) return http_replies::send_error(ctx, http_status::bad_request,
                                                 fmt::format("missing field: '{}'", key));
    out = *member;
    return http_status::ok;
}

}  // namespace

int http_manager::extract_enabled(const http_context_ptr& ctx,
                                  const serialization::commands::v3_1::command_data& body,
                                  bool& out) {
    return extract_or_400(ctx, body.enabled, out, "enabled");
}

int http_manager::extract_permutation(const http_context_ptr& ctx,
                                      const serialization::commands::v3_1::command_data& body,
                                      core::axes& out) {
    return extract_or_400(ctx, body.permutation, out, "permutation");
}

int http_manager::extract_gain(const http_context_ptr& ctx,
                               const serialization::commands::v3_1::command_data& body,
                               float& out) {
    return extract_or_400(ctx, body.gain, out, "gain");
}

int http_manager::extract_preset(const http_context_ptr& ctx,
                                 const serialization::commands::v3_1::command_data& body,
                                 serialization::sessions::v3_1::preset_name& out) {
    return extract_or_400(ctx, body.preset, out, "preset");
}

void http_manager::notify_sessions_of_config_change(
    const std::vector<std::shared_ptr<devices::torvik3>>& arms, const std::string& lane,
    std::optional<std::uint32_t> exclude_session) {
    if (arms.empty()) return;
    auto* const e = engine::get_instance();
    auto* const manager = e ? e->sessions_v3_1() : nullptr;
    if (manager == nullptr) return;
    std::vector<std::string> ids;
    ids.reserve(arms.size());
    for (const auto& arm : arms) ids.push_back(arm->device_id());
    manager->notify_sessions_of_config_change(devices::device_family::torvik, ids, lane,
                                              exclude_session);
}

void http_manager::notify_peer_sessions_of_device_write(
    const std::shared_ptr<sessions::session>& writer, const devices::device_selector& selector,
    const std::string& lane) {
    if (!writer) {
        KORVA_ERROR("Parameter \"writer\" is null.");
        return;
    }
    if (selector.family != devices::device_family::torvik) return;
    std::shared_ptr<sessions::torvik3> view;
    if (!writer->select_unique_device(selector, view)) return;
    auto* const manager = writer->get_manager();
    if (manager == nullptr) return;
    manager->notify_sessions_of_config_change(devices::device_family::torvik, view->device_id(),
                                              lane, writer->id());
}

namespace http_config {

int resolve_body_scope_or_400(const http_context_ptr& ctx, std::string_view method,
                              bool scope_allowed,
                              std::optional<serialization::commands::v3_1::config_scope> body,
                              std::optional<sessions::config_scope>& scope) {
    using wire = serialization::commands::v3_1::config_scope;
    if (!scope_allowed || !body) return http_status::ok;
    sessions::config_scope chosen;
    switch (*body) {
    case wire::device: chosen = sessions::config_scope::device; break;
    case wire::session: chosen = sessions::config_scope::session; break;
    default:
        return http_replies::send_error(ctx, http_status::bad_request, "invalid 'scope' in body");
    }
    if (scope && *scope != chosen)
        KORVA_WARNING(
            "[http] config/mount {}: 'scope' given in both body ({}) and query ({}) - the body "
            "wins; the query param is deprecated",
            method, static_cast<int>(chosen), static_cast<int>(*scope));
    scope = chosen;
    return http_status::ok;
}

int get_request_session_or_error(const http_context_ptr& ctx, bool allow_wildcard,
                                 std::shared_ptr<sessions::session>& out) {
    sessions::session_selector selector;
    if (const int s = http_manager::parse_session_selector_or_400(ctx, selector, allow_wildcard,
                                                                  false);
        s != http_status::ok)
        return s;
    return http_manager::get_session_or_404(ctx, selector, out);
}

devices_manager& engine_devices() { return engine::get_instance()->devices(); }

bool names_session(const net::http_request& request) {
    return !request.param("session").empty() || !request.param("session_id").empty();
}

int send_no_device_match(const http_context_ptr& ctx, const devices::device_selector& selector) {
    return http_replies::send_error(ctx, http_status::not_found,
                                    fmt::format("no device matches selector '{}'", selector.text));
}

int parse_selectors_or_400(const http_context_ptr& ctx, devices::device_selector& device,
                           sessions::session_selector& session, bool device_wildcard,
                           bool session_wildcard, bool ambiguous) {
    std::string text;
    if (const int s = http_manager::parse_device_selector_or_400(ctx, text, device,
                                                                 device_wildcard, ambiguous);
        s != http_status::ok)
        return s;
    return http_manager::parse_session_selector_or_400(ctx, session, session_wildcard, false);
}

int get_single_arm_or_error(const http_context_ptr& ctx, std::shared_ptr<devices::torvik3>& out) {
    std::string text;
    devices::device_selector selector;
    if (const int s = http_manager::parse_device_selector_or_400(ctx, text, selector, false, false);
        s != http_status::ok)
        return s;
    if (selector.family != devices::device_family::torvik)
        return http_replies::send_error(ctx, http_status::bad_request, "Device must be an torvik");
    auto* const e = engine::get_instance();
    if (e == nullptr)
        return http_replies::send_error(ctx, http_status::not_found, "service not started");
    return http_manager::get_device_or_404(ctx, e->devices(), selector, out);
}

int validate_mount_transform_or_400(const http_context_ptr& ctx, const core::transform& t) {
    if (t.is_valid()) return http_status::ok;
    return http_replies::send_error(
        ctx, http_status::bad_request,
        fmt::format("invalid mount transform (non-finite, non-unit rotation or ~zero scale axis): {}",
                    t));
}

}  // namespace http_config

}  // namespace korva::service
