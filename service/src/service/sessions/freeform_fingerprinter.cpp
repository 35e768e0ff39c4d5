#include "service/sessions/freeform_fingerprinter.hpp"

#include "core/setting_binding.hpp"
#include "service/settings/setting_defs.hpp"

namespace korva::service {

namespace {

const bool s_registered = [] {
    using core::bind_setting;
    using settings::setting_def_of;
    bind_setting(setting_def_of("session/freeform/drop_threshold"), s_drop_threshold);
    bind_setting(setting_def_of("session/freeform/min_drop_rate_hz"), s_min_drop_rate_hz);
    bind_setting(setting_def_of("session/freeform/max_drop_rate_hz"), s_max_drop_rate_hz);
    bind_setting(setting_def_of("session/freeform/arm_timeout_ms"), s_arm_timeout_ms);
    return true;
}();

}  // namespace

}  // namespace korva::service
