// A session's profile and output options, its grip options among them.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "net/server.hpp"
#include "service/events/config_events.hpp"
#include "service/events/event_system.hpp"
#include "service/manager/http_config_frame.hpp"
#include "service/manager/http_manager.hpp"
#include "service/serialization/commands/command_data.hpp"
#include "service/serialization/serial_options.hpp"
#include "service/serialization/serial_options_patch.hpp"
#include "service/sessions/session.hpp"

namespace korva::service {

namespace {

using serialization::sarn_grip_options;
using serialization::serial_options;
using serialization::commands::v3_1::command_response;

// The profile body. The snapshot's profile record always has a name, so it
// cannot tell an absent "name" from an empty one; this one can. A null reads
// as absent.
struct profile_body {
    std::optional<std::string> name;
    std::optional<std::string> required_version;
};
BOOST_DESCRIBE_STRUCT(profile_body, (), (name, required_version))

// The one session the path names: no wildcard, nothing that may match several.
int resolve_session(const http_context_ptr& ctx, std::shared_ptr<sessions::session>& out) {
    return http_config::get_request_session_or_error(ctx, false, out);
}

bool& stage_master(serial_options& options, bool experimental) {
    return experimental ? options.experimental.enabled : options.preview.enabled;
}

// A grip knob by its route name; null for any other name.
bool* grip_knob(sarn_grip_options& grip, std::string_view name) {
    if (name == "legacy_mode") return &grip.legacy_mode;
    if (name == "explicit_custom") return &grip.explicit_custom;
    if (name == "extended_data/raw_data") return &grip.extended_data.raw_data;
    if (name == "extended_data/custom_fields") return &grip.extended_data.custom_fields;
    return nullptr;
}

// Grip knobs shape nothing while the experimental master is off. Unlike the
// query knobs, every such write is reported: it was asked for explicitly.
void notify_inert_sarn_grip_knob(const sessions::session& session, const serial_options& stored,
                                 const std::string& knob) {
    if (stored.experimental.enabled) return;
    constexpr std::string_view master = "experimental";
    KORVA_WARNING(
        "[session #{}] serialization knob '{}' set but the '{}' master switch is off: knob has "
        "no effect",
        session.id(), knob, master);
    KORVA_PUBLISH_EVENT(
        events::option_inert_event(std::to_string(session.id()), knob, std::string(master)));
}

}  // namespace

int http_manager::session_profile(const http_context_ptr& ctx) {
    std::shared_ptr<sessions::session> session;
    if (const int s = resolve_session(ctx, session); s != http_status::ok) return s;
    const std::string& method = ctx->request.method;
    command_response reply;
    if (method == "POST") {
        profile_body body;
        if (const int s = read_body_json_or_400(ctx, body); s != http_status::ok) return s;
        if (!body.name) return send_error(ctx, http_status::bad_request, "missing field: 'name'");
        // The profile first: the version events then carry the new one.
        session->set_profile(*body.name);
        if (body.required_version) session->check_version(*body.required_version);
        reply.name = std::move(body.name);
        reply.required_version = std::move(body.required_version);
    } else if (method == "DELETE") {
        // The stored requirement stays: only the name has a default.
        session->set_profile("default");
        reply.name = session->get_profile();
    } else {
        auto info = session->get_info();
        reply.name = std::move(info.profile);
        reply.required_version = std::move(info.required_version);
    }
    return send_ok(ctx, http_status::ok, reply);
}

int http_manager::session_serial_options(const http_context_ptr& ctx) {
    std::shared_ptr<sessions::session> session;
    if (const int s = resolve_session(ctx, session); s != http_status::ok) return s;
    const std::string& method = ctx->request.method;
    if (method == "POST") {
        if (const int s = check_format_or_400(ctx, "json"); s != http_status::ok) return s;
        serialization::serial_options_patch patch;
        if (const int s = read_body_json_or_400(ctx, patch); s != http_status::ok) return s;
        session->apply_serialization_configure(patch);
        KORVA_INFO("[session #{}] serialization options updated via collection POST", session->id());
    } else if (method == "DELETE") {
        session->set_serial_options(serial_options::from_global_settings());
        KORVA_INFO("[session #{}] serialization options reset to global defaults", session->id());
    }
    return send_ok(ctx, http_status::ok, session->get_serial_options());
}

int http_manager::session_stage_master_enabled(const http_context_ptr& ctx, bool experimental) {
    std::shared_ptr<sessions::session> session;
    if (const int s = resolve_session(ctx, session); s != http_status::ok) return s;
    const std::string_view stage = experimental ? "experimental" : "preview";
    const std::string& method = ctx->request.method;
    if (method == "POST") {
        bool_value_t body;  // a body without "value" switches the master off
        if (const int s = read_body_json_or_400(ctx, body); s != http_status::ok) return s;
        auto options = session->get_serial_options();
        stage_master(options, experimental) = body.value;
        session->set_serial_options(options);
        KORVA_INFO("[session #{}] serialization.{}.enabled set to {}", session->id(), stage,
                   body.value);
        return send_ok(ctx, http_status::ok, body);
    }
    auto options = session->get_serial_options();
    if (method == "DELETE") {
        auto defaults = serial_options::from_global_settings();
        stage_master(options, experimental) = stage_master(defaults, experimental);
        session->set_serial_options(options);
        KORVA_INFO("[session #{}] serialization.{}.enabled reset to global default",
                   session->id(), stage);
    }
    return send_ok(ctx, http_status::ok, bool_value_t{stage_master(options, experimental)});
}

int http_manager::session_sarn_grip_options(const http_context_ptr& ctx) {
    std::shared_ptr<sessions::session> session;
    if (const int s = resolve_session(ctx, session); s != http_status::ok) return s;
    const std::string& method = ctx->request.method;
    if (method == "POST") {
        // Read over the current group, so that absent keys keep their values;
        // a bad body leaves the copy half read and the session untouched.
        auto options = session->get_serial_options();
        if (const int s = read_body_json_or_400(ctx, options.sarn_grip); s != http_status::ok)
            return s;
        session->set_serial_options(options);
        KORVA_INFO("[session #{}] serialization.sarn_grip updated", session->id());
        notify_inert_sarn_grip_knob(*session, options, "sarn_grip");
    } else if (method == "DELETE") {
        auto options = session->get_serial_options();
        options.sarn_grip = serial_options::from_global_settings().sarn_grip;
        session->set_serial_options(options);
        KORVA_INFO("[session #{}] serialization.sarn_grip reset to global defaults",
                   session->id());
    }
    return send_ok(ctx, http_status::ok, session->get_serial_options().sarn_grip);
}

int http_manager::session_sarn_grip_option_key(const http_context_ptr& ctx) {
    std::shared_ptr<sessions::session> session;
    if (const int s = resolve_session(ctx, session); s != http_status::ok) return s;
    const auto& request = ctx->request;
    // Two path shapes: ".../sarn_grip/{key}" and ".../sarn_grip/extended_data/{subkey}".
    std::string name(request.param("key"));
    if (name.empty())
        if (const std::string_view subkey = request.param("subkey"); !subkey.empty())
            name = "extended_data/" + std::string(subkey);
    const auto unknown = [&] {
        return send_error(ctx, http_status::not_found, fmt::format("unknown key '{}'", name));
    };
    if (request.method == "POST") {
        // The body before the name: a bad body is a 400 whatever it names.
        bool_value_t body;
        if (const int s = read_body_json_or_400(ctx, body); s != http_status::ok) return s;
        auto options = session->get_serial_options();
        bool* const knob = grip_knob(options.sarn_grip, name);
        if (knob == nullptr) return unknown();
        *knob = body.value;
        session->set_serial_options(options);
        KORVA_INFO("[session #{}] serialization.sarn_grip.'{}' set to {}", session->id(), name,
                   body.value);
        notify_inert_sarn_grip_knob(*session, options, "sarn_grip." + name);
        return send_ok(ctx, http_status::ok, body);
    }
    if (request.method == "DELETE") {
        auto defaults = serial_options::from_global_settings();
        const bool* const fallback = grip_knob(defaults.sarn_grip, name);
        if (fallback == nullptr) return unknown();
        auto options = session->get_serial_options();
        *grip_knob(options.sarn_grip, name) = *fallback;
        session->set_serial_options(options);
        KORVA_INFO("[session #{}] serialization.sarn_grip.'{}' reset to global default : {}",
                   session->id(), name, *fallback);
        return send_ok(ctx, http_status::ok, bool_value_t{*fallback});
    }
    auto options = session->get_serial_options();
    const bool* const knob = grip_knob(options.sarn_grip, name);
    if (knob == nullptr) return unknown();
    return send_ok(ctx, http_status::ok, bool_value_t{*knob});
}

void http_manager::register_session_config_routes() {
    auto& routes = _service.routes;
    const auto each_method = [&routes](const char* path, const auto& handler) {
        for (const char* method : {"GET", "POST", "DELETE"}) routes.add(method, path, handler);
    };
    each_method("/sessions/{session}/profile", &http_manager::session_profile);
    each_method("/sessions/{session}/config/serialization", &http_manager::session_serial_options);
    each_method("/sessions/{session}/config/serialization/preview/enabled",
                [](const http_context_ptr& ctx) { return session_stage_master_enabled(ctx, false); });
    each_method("/sessions/{session}/config/serialization/experimental/enabled",
                [](const http_context_ptr& ctx) { return session_stage_master_enabled(ctx, true); });
    each_method("/sessions/{session}/config/serialization/sarn_grip",
                &http_manager::session_sarn_grip_options);
    each_method("/sessions/{session}/config/serialization/sarn_grip/{key}",
                &http_manager::session_sarn_grip_option_key);
    each_method("/sessions/{session}/config/serialization/sarn_grip/extended_data/{subkey}",
                &http_manager::session_sarn_grip_option_key);
}

}  // namespace korva::service
