#include "service/events/session_events.hpp"

#include <fmt/format.h>

#include "core/version.hpp"

namespace korva::service::events {
namespace {

constexpr std::string_view k_body_orientation = "config.body_orientation";
constexpr std::string_view k_body_orientation_alias = "body_orientation";

event<session_updated_event_data> updated(std::uint32_t id, std::string_view profile,
                                          std::string_view scope, std::string message) {
    return {std::move(message),
            {std::to_string(id), std::string(profile), std::string(scope)}};
}

}  // namespace

std::vector<event<session_updated_event_data>> session_updated_events(
    std::uint32_t session_id, std::string_view profile, std::string_view key,
    session_config_scope scope) {
    std::vector<event<session_updated_event_data>> out;
    if (key.empty()) return out;
    const bool device = scope == session_config_scope::device;
    auto own = updated(session_id, profile, key, fmt::format("[session #{}] '{}' updated", session_id, key));
    if (key == k_body_orientation) {
        own.stage = event_stage::preview;
        if (device) own.extra_stage = event_stage::experimental;
        out.push_back(std::move(own));
        auto alias = updated(session_id, profile, k_body_orientation_alias,
                             fmt::format("[session #{}] '{}' updated (deprecated scope, use '{}')",
                                         session_id, k_body_orientation_alias, k_body_orientation));
        if (device) alias.stage = event_stage::experimental;
        out.push_back(std::move(alias));
        return out;
    }
    if (key == "config.mount" && device) own.stage = event_stage::experimental;
    out.push_back(std::move(own));
    return out;
}

std::string version_check::message() const {
    return fmt::format("Version {}: required '{}', actual '{}'", satisfied ? "satisfied" : "mismatch",
                       required, actual);
}

event<session_version_satisfied_event_data> version_check::satisfied_event() const {
    return {message(), {session_id, profile, required, actual}};
}

event<session_version_mismatch_event_data> version_check::mismatch_event() const {
    return {message(), {session_id, profile, required, actual}};
}

version_check check_version(std::string_view required, std::string_view session_id,
                            std::string_view profile) {
    return check_version(required, session_id, profile, s_project_version);
}

version_check check_version(std::string_view required, std::string_view session_id,
                            std::string_view profile, std::string_view actual) {
    version_check c;
    c.satisfied = check_version_requirement(required, actual);
    c.required = std::string(required);
    c.actual = std::string(actual);
    c.session_id = std::string(session_id);
    c.profile = std::string(profile);
    return c;
}

}  // namespace korva::service::events
