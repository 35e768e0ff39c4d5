#include "service/manager/http_version.hpp"

#include <fmt/format.h>

#include "core/version.hpp"
#include "service/events/event_system.hpp"
#include "service/events/session_events.hpp"
#include "service/manager/http_manager.hpp"
#include "service/serialization/serial_options_query.hpp"

namespace korva::service {

version_response build_version_response() {
    return {
        .project_name = s_project_name,
        .project_version = s_project_version,
        .git_branch = s_git_branch,
        .git_tag = s_git_tag,
        .git_hash = s_git_hash,
        .git_describe = s_git_describe,
        .build_time = s_build_time,
        .compatible = std::nullopt,
        .required_version = std::nullopt,
    };
}

// Checking a requirement is a preview feature: with the preview master off the
// route only tells the build.
int http_manager::version(const http_context_ptr& ctx) {
    auto reply = build_version_response();
    const auto& request = ctx->request;
    if (!stage_masters_from_request(request).preview.enabled)
        return send_ok(ctx, http_status::ok, reply, "plain");

    std::string requirement(request.param("required_version"));
    const bool post = request.method == "POST";
    if (post && !request.body.empty()) {
        post::version_check_request body;
        if (const int s = read_body_json_or_400(ctx, body); s != http_status::ok) return s;
        if (!body.required_version.empty()) requirement = std::move(body.required_version);
    }
    if (requirement.empty()) return send_ok(ctx, http_status::ok, reply, "plain");
    if (!is_version_requirement_valid(requirement))
        return send_error(ctx, http_status::bad_request,
                          fmt::format("malformed 'required_version': '{}'", requirement), "json");

    const auto check = events::check_version(requirement);
    reply.compatible = check.satisfied;
    reply.required_version = requirement;
    if (post) {
        if (check.satisfied)
            KORVA_PUBLISH_EVENT(check.satisfied_event());
        else
            KORVA_PUBLISH_EVENT(check.mismatch_event());
    }
    return send_ok(ctx, http_status::ok, reply, "plain");
}

}  // namespace korva::service
