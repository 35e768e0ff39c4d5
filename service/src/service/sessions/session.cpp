#include "service/sessions/session.hpp"

#include "core/setting_binding.hpp"
#include "service/settings/setting_defs.hpp"

namespace korva::service::sessions {

namespace {

const bool s_registered = [] {
    using core::bind_setting;
    using service::settings::setting_def_of;
    bind_setting(setting_def_of("session/min_simulation_rate_hz"),
                 g_settings.min_simulation_rate_hz);
    bind_setting(setting_def_of("devices/*torvik/filters/force_gate/gain"),
                 g_settings.force_gate_gain);
    return true;
}();

}  // namespace

}  // namespace korva::service::sessions
