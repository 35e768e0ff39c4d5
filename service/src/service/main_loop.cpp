#include "service/main_loop.hpp"

#include "core/setting_binding.hpp"
#include "service/settings/setting_defs.hpp"

namespace korva::service {

namespace {

const bool s_registered = [] {
    using core::bind_setting;
    using settings::setting_def_of;
    auto& d = s_dispatch;
    bind_setting(setting_def_of("rate/dispatch/ceiling_hz"), d.ceiling_hz);
    bind_setting(setting_def_of("rate/dispatch/lower_bound_hz"), d.lower_bound_hz);
    bind_setting(setting_def_of("rate/dispatch/in_flight_cap"), d.in_flight_cap);
    bind_setting(setting_def_of("rate/dispatch/adaptive/enabled"), d.adaptive_enabled);
    bind_setting(setting_def_of("rate/dispatch/adaptive/report_period_ms"), d.report_period_ms);
    bind_setting(setting_def_of("rate/dispatch/adaptive/floor_hz"), d.floor_hz);
    bind_setting(setting_def_of("rate/dispatch/adaptive/burst_threshold"), d.burst_threshold);
    bind_setting(setting_def_of("rate/dispatch/adaptive/burst_reset_ms"), d.burst_reset_ms);
    bind_setting(setting_def_of("rate/dispatch/adaptive/recovery_ms"), d.recovery_ms);
    bind_setting(setting_def_of("rate/dispatch/adaptive/recovery_step_hz"), d.recovery_step_hz);
    bind_setting(setting_def_of("rate/dispatch/adaptive/backoff_pct"), d.backoff_pct);
    return true;
}();

}  // namespace

}  // namespace korva::service
