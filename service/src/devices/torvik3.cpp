#include "devices/torvik3.hpp"

#include "core/log.hpp"
#include "core/setting_binding.hpp"
#include "devices/setting_defs.hpp"

namespace korva::devices::settings {

core::setting_value<std::string> imu_frame_compensation{std::string("auto")};

std::optional<std::uint8_t> imu_frame_compensation_mode_of(std::string_view text) noexcept {
    if (text == "auto") return 0;
    if (text == "on") return 1;
    if (text == "off") return 2;
    return std::nullopt;
}

namespace {

const bool s_registered = [] {
    using core::bind_setting;
    bind_setting(setting_defs[0], idle_body_orientation_query);
    bind_setting(setting_defs[1], body_orientation_poll_interval_ms);
    bind_setting(setting_defs[2], mount_preserve_device_accel);
    // Any other text would silently mean "auto": refuse it instead.
    bind_setting<std::string>(setting_defs[3], imu_frame_compensation, [](const std::string& t) {
        if (imu_frame_compensation_mode_of(t)) return true;
        KORVA_WARNING("[torvik3] invalid imu_frame_compensation '{}', expected auto, on or off", t);
        return false;
    });
    bind_setting(setting_defs[4], mount_drift_threshold_deg);
    core::settings::register_setting_callback(setting_defs[3].key, [] {
        imu_frame_compensation_mode.store(
            imu_frame_compensation_mode_of(*imu_frame_compensation.load()).value_or(0));
    });
    core::settings::register_setting_callback(setting_defs[4].key, [] {
        const float deg = mount_drift_threshold_deg.load();
        KORVA_INFO("[torvik3] mount drift threshold: {} deg{}", deg,
                   deg > 0.f ? "" : " (any device-rotation change counts)");
    });
    return true;
}();

}  // namespace

}  // namespace korva::devices::settings
