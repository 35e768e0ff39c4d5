#include "service/sessions/commands_processor.hpp"

#include "core/setting_binding.hpp"
#include "service/settings/setting_defs.hpp"

namespace korva::service {

namespace {

const bool s_registered = [] {
    core::bind_setting(settings::setting_def_of("rate/websocket/zoh_window_ms"),
                       s_probe_control_threshold_ms);
    core::settings::register_setting_alias("session/commands/zoh_window_ms",
                                           "rate/websocket/zoh_window_ms", 0);
    return true;
}();

}  // namespace

}  // namespace korva::service
