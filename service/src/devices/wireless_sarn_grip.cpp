#include "devices/wireless_sarn_grip.hpp"

#include "core/setting_binding.hpp"
#include "core/setting_codec_json.hpp"
#include "devices/setting_defs.hpp"
#include "service/settings/setting_defs.hpp"

namespace korva::devices {

namespace settings {
core::setting_value<filter> grip_filter;
}  // namespace settings

namespace {

using core::setting_def;
using core::setting_flag::advanced;

const bool s_registered = [] {
    using core::bind_setting;
    using core::settings;
    namespace s = devices::settings;
    bind_setting(s::setting_defs[5], BATTERY_LOW_THRESHOLD);
    bind_setting(s::setting_defs[6], BATTERY_CRITICAL_THRESHOLD);
    bind_setting(s::setting_defs[7], BATTERY_RESET_MARGIN);
    bind_setting(s::setting_defs[8], s::grip_filter);

    constexpr std::string_view adaptive_key = "devices/*sarn_grip/filters/adaptive/enabled";
    bind_setting(adaptive_key, s::s_adaptive_filter_enabled);
    settings::set_flags(adaptive_key, advanced);
    settings::set_description(adaptive_key,
                              "Gyro-adaptive smoothing of the grip orientation: heavy when the pen "
                              "is still, transparent when it turns");
    // The range holds the single-precision 0.1, so 0.1 itself is inside it.
    bind_setting(setting_def{"devices/*sarn_grip/filters/adaptive/min_cutoff_hz",
                             "Cutoff (Hz) applied to the orientation when the pen is still",
                             advanced, static_cast<double>(0.1f), 50},
                 s::s_adaptive_min_cutoff_hz);
    bind_setting(
        setting_def{"devices/*sarn_grip/filters/adaptive/beta",
                    "Cutoff increase per deg/s of gyro rate (Hz per deg/s)", advanced, 0, 2},
        s::s_adaptive_beta);
    bind_setting(
        setting_def{"devices/*sarn_grip/filters/adaptive/max_cutoff_hz",
                    "Cutoff ceiling (Hz); above this the filter is transparent", advanced, 1, 200},
        s::s_adaptive_max_cutoff_hz);
    using service::settings::setting_def_of;
    bind_setting(setting_def_of("devices/*sarn_grip/extension/send_rate_hz"),
                 s::s_extension_data_send_rate_hz);
    bind_setting(setting_def_of("devices/*sarn_grip/extension/repeat_timeout_ms"),
                 s::s_extension_data_repeat_timeout_ms);
    return true;
}();

}  // namespace

}  // namespace korva::devices
