// Damping, force gate and force scale of an arm.

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "devices/torvik3.hpp"
#include "net/server.hpp"
#include "protocol/capability.hpp"
#include "service/engine/engine.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/manager/http_config_frame.hpp"
#include "service/manager/http_manager.hpp"
#include "service/serialization/commands/command_data.hpp"
#include "service/serialization/serial_options_query.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/torvik3.hpp"

namespace korva::service {

namespace {

using serialization::commands::v3_1::command_data;
using serialization::commands::v3_1::command_response;
using sessions::config_scope;
using sessions::space;
using http_config::send_no_device_match;

bool finite(const glm::vec3& v) noexcept {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

int invalid_field(const http_context_ptr& ctx, std::string_view key) {
    return http_manager::send_error(ctx, http_status::bad_request,
                                    fmt::format("invalid field: '{}'", key));
}

// The body's "gain", finite: 200 with `out` set, or the status of the 400 sent.
int body_gain_or_400(const http_context_ptr& ctx, float& out) {
    command_data body;
    if (const int s = http_manager::read_body_json_or_400(ctx, body); s != http_status::ok)
        return s;
    float gain = 0.f;
    if (const int s = http_manager::extract_gain(ctx, body, gain); s != http_status::ok) return s;
    if (!std::isfinite(gain)) return invalid_field(ctx, "gain");
    out = gain;
    return http_status::ok;
}

// The arm's own damping state marks "nothing pending" with a negative value;
// to a client that is no damping.
float reported_uniform_damping(const sessions::torvik3& view) {
    return std::max(view.get_uniform_damping(), 0.f);
}

// Force scales are kept in the range of the force scale settings.
float stored_force_scale(float gain) noexcept {
    return std::clamp(gain, 0.f, sessions::torvik3::k_max_force_scale);
}

int send_gain(const http_context_ptr& ctx, float gain) {
    command_response reply;
    reply.gain = gain;
    return http_manager::send_ok(ctx, http_status::ok, reply);
}

// The session's view of the arm `selector` names. `sessions_wildcard` lets a
// missing, "*" or bare-name session selector pass the parse, for the 400 of
// the lookup.
int get_view_or_error(const http_context_ptr& ctx, const devices::device_selector& selector,
                      bool sessions_wildcard, std::shared_ptr<sessions::torvik3>& view) {
    std::shared_ptr<sessions::session> session;
    if (const int s = http_config::get_request_session_or_error(ctx, sessions_wildcard, session);
        s != http_status::ok)
        return s;
    return http_manager::get_device_or_404(ctx, session, selector, view);
}

// The path's device selector; `wildcard` admits family selectors and
// selectors that may match several arms.
int device_selector_or_400(const http_context_ptr& ctx, bool wildcard,
                           devices::device_selector& selector) {
    std::string text;
    return http_manager::parse_device_selector_or_400(ctx, text, selector, wildcard, wildcard);
}

// Force scale through a session's view, of the session itself or of the arm
// behind the view.
int view_force_scale(const http_context_ptr& ctx, const devices::device_selector& selector,
                     config_scope scope) {
    std::shared_ptr<sessions::torvik3> view;
    if (const int s = get_view_or_error(ctx, selector, false, view); s != http_status::ok) return s;
    const bool device_scope = scope == config_scope::device;
    // The arm's multiplier of a view without an arm is no value at all.
    if (device_scope && view->resolve_device_base() == nullptr) return send_no_device_match(ctx, selector);
    const auto& method = ctx->request.method;
    if (method == "GET") return send_gain(ctx, view->get_force_scale(scope));
    if (method == "POST") {
        float gain = 0.f;
        if (const int s = body_gain_or_400(ctx, gain); s != http_status::ok) return s;
        const float stored = stored_force_scale(gain);
        // Only a device-scope write fails, when the arm went meanwhile.
        if (!view->set_force_scale(stored, scope)) return send_no_device_match(ctx, selector);
        return send_gain(ctx, stored);
    }
    if (!view->reset_force_scale(scope)) return send_no_device_match(ctx, selector);
    // What the view keeps, not the setting's text: the view holds its default
    // in range.
    return send_gain(ctx, device_scope ? 1.f : view->get_force_scale(scope));
}

// Force scale of the arm device itself, for every session.
int device_force_scale(const http_context_ptr& ctx, const devices::device_selector& selector) {
    auto* const e = engine::get_instance();
    if (e == nullptr) return send_no_device_match(ctx, selector);
    std::shared_ptr<devices::torvik3> arm;
    if (const int s = http_manager::get_device_or_404(ctx, e->devices(), selector, arm);
        s != http_status::ok)
        return s;
    const auto& method = ctx->request.method;
    if (method == "GET") return send_gain(ctx, arm->get_force_scale());
    float stored = 1.f;
    if (method == "POST") {
        float gain = 0.f;
        if (const int s = body_gain_or_400(ctx, gain); s != http_status::ok) return s;
        stored = stored_force_scale(gain);
    }
    arm->set_force_scale(stored);
    return send_gain(ctx, stored);
}

}  // namespace

void http_manager::register_filter_routes() {
    const std::pair<const char*, net::http_handler> rows[] = {
        {"/{device_type}/{id_or_index}/config/filters/damping", &http_manager::damping},
        {"/{device_type}/{id_or_index}/config/filters/force_gate", &http_manager::force_gate},
        {"/{device_type}/{id_or_index}/config/filters/force_scale", &http_manager::force_scale},
    };
    for (const auto& [path, handler] : rows)
        for (const char* method : {"GET", "POST", "DELETE"})
            _service.routes.add(method, path, handler);
}

int http_manager::damping(const http_context_ptr& ctx) {
    devices::device_selector selector;
    if (const int s = device_selector_or_400(ctx, false, selector); s != http_status::ok) return s;
    std::shared_ptr<sessions::torvik3> view;
    if (const int s = get_view_or_error(ctx, selector, false, view); s != http_status::ok) return s;
    const auto& method = ctx->request.method;
    command_response reply;
    if (method == "GET") {
        reply.scalar = reported_uniform_damping(*view);
        reply.vector = view->get_directional_damping(space::application);
        return send_ok(ctx, http_status::ok, reply);
    }
    command_data body;
    if (method == "POST") {
        if (const int s = read_body_json_or_400(ctx, body); s != http_status::ok) return s;
        if (!body.scalar && !body.vector)
            return send_error(ctx, http_status::bad_request, "missing field: 'scalar' or 'vector'");
        // The arm reads a negative damping as none.
        if (body.scalar && !(std::isfinite(*body.scalar) && *body.scalar >= 0.f))
            return invalid_field(ctx, "scalar");
        if (body.vector && !finite(*body.vector)) return invalid_field(ctx, "vector");
    }
    std::string reason;
    if (!view->check_supported(protocol::capability::damping_channels, reason))
        return send_error(ctx, http_status::unprocessable_entity, reason);
    if (method == "DELETE") {
        view->add_uniform_damping(0.f);
        view->add_directional_damping(glm::vec3(0.f), space::application);
        reply.scalar = 0.f;
        reply.vector = glm::vec3(0.f);
        return send_ok(ctx, http_status::ok, reply);
    }
    reply.scalar = reported_uniform_damping(*view);
    reply.vector = view->get_directional_damping(space::application);
    if (body.scalar && view->add_uniform_damping(*body.scalar)) reply.scalar = body.scalar;
    if (body.vector && view->add_directional_damping(*body.vector, space::application))
        reply.vector = body.vector;
    return send_ok(ctx, http_status::ok, reply);
}

int http_manager::force_gate(const http_context_ptr& ctx) {
    devices::device_selector selector;
    if (const int s = device_selector_or_400(ctx, true, selector); s != http_status::ok) return s;
    std::shared_ptr<sessions::torvik3> view;
    if (const int s = get_view_or_error(ctx, selector, true, view); s != http_status::ok) return s;
    const auto& method = ctx->request.method;
    if (method == "POST") {
        float gain = 0.f;
        if (const int s = body_gain_or_400(ctx, gain); s != http_status::ok) return s;
        view->set_force_gate_gain(gain);
    } else if (method == "DELETE") {
        view->reset_force_gate();
    }
    return send_gain(ctx, view->get_force_gate_gain());
}

int http_manager::force_scale(const http_context_ptr& ctx) {
    if (!stage_masters_from_request(ctx->request).preview.enabled)
        return send_error(ctx, http_status::not_found, "force_scale is a preview feature");
    devices::device_selector selector;
    if (const int s = device_selector_or_400(ctx, true, selector); s != http_status::ok) return s;
    const auto& request = ctx->request;
    const bool session_named = http_config::names_session(request);
    const std::string_view scope = request.param("scope");
    if (scope.empty()) {
        if (session_named) return view_force_scale(ctx, selector, config_scope::session);
        return device_force_scale(ctx, selector);
    }
    if (scope == "session") {
        if (session_named) return view_force_scale(ctx, selector, config_scope::session);
        return send_error(
            ctx, http_status::bad_request,
            "config/filters/force_scale scope=session requires a session selector (?session=)");
    }
    if (scope == "device") {
        if (session_named) return view_force_scale(ctx, selector, config_scope::device);
        return device_force_scale(ctx, selector);
    }
    return send_error(ctx, http_status::bad_request, fmt::format("invalid 'scope': '{}'", scope));
}

}  // namespace korva::service
