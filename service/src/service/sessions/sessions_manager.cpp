#include "service/sessions/sessions_manager.hpp"

#include "core/setting_binding.hpp"
#include "service/settings/setting_defs.hpp"

namespace korva::service::sessions {

namespace {

const bool s_registered = [] {
    using core::bind_setting;
    using core::settings;
    using service::settings::setting_def_of;
    bind_setting(setting_def_of("rate/websocket/drop_warning_threshold"),
                 s_cmd_drop_warn_threshold);
    bind_setting(setting_def_of("rate/websocket/drop_warning_window_ms"), s_cmd_drop_window_ms);
    bind_setting(setting_def_of("rate/websocket/tick_on_empty_batch"), s_tick_on_empty_batch);
    settings::register_setting_alias("session/commands/drop_warning_threshold",
                                     "rate/websocket/drop_warning_threshold", 0);
    settings::register_setting_alias("session/commands/drop_warning_window_ms",
                                     "rate/websocket/drop_warning_window_ms", 0);
    settings::register_setting_alias("session/commands/tick_on_empty_batch",
                                     "rate/websocket/tick_on_empty_batch", 0);
    return true;
}();

}  // namespace

}  // namespace korva::service::sessions
