#include <string>

#include "core/log.hpp"
#include "core/version.hpp"
#include "service/events/event_system.hpp"
#include "service/events/session_events.hpp"
#include "service/sessions/session.hpp"

namespace korva::service::sessions {

bool session::check_version(const std::string& required) {
    std::string profile;
    {
        std::lock_guard lock(_mutex);
        _info.required_version = required;
        profile = _info.profile;
    }
    const auto check = events::check_version(required, std::to_string(_id), profile);
    if (!check.satisfied) {
        KORVA_PUBLISH_EVENT(check.mismatch_event());
        return false;
    }
    if (!get_serial_options().preview.enabled) {
        KORVA_DEBUG("[session #{}] version match: required '{}', actual '{}'", _id, required,
                    s_project_version);
        return true;
    }
    KORVA_PUBLISH_EVENT(check.satisfied_event());
    return true;
}

void session::set_profile(const std::string& profile) {
    std::lock_guard lock(_mutex);
    _info.profile = profile;
    KORVA_INFO("[session #{}] profile set to \"{}\"", _id, profile);
    flag_config_updated_no_lock({"config.profile", config_scope::session});
}

}  // namespace korva::service::sessions
