#include "service/sessions/torvik3.hpp"

#include "core/setting_binding.hpp"
#include "service/settings/setting_defs.hpp"

namespace korva::service::settings {

namespace {

const bool s_registered = [] {
    using core::bind_setting;
    bind_setting(setting_def_of("devices/*torvik/control_timeout_ms"), DEVICE_DRIVE_TIMEOUT_MS);
    bind_setting(setting_def_of("devices/*torvik/filters/force_scale/gain"), s_force_scale);
    bind_setting(setting_def_of("devices/*torvik/filters/force_scale/session_default"),
                 s_session_force_scale_default);
    bind_setting(setting_def_of("devices/*torvik/filters/force_scale/handback_timeout_ms"),
                 s_force_scale_handback_ms);
    return true;
}();

}  // namespace

}  // namespace korva::service::settings
