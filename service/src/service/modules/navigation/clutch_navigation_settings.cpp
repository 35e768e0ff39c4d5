#include "service/modules/navigation/clutch_navigation_settings.hpp"

#include <cmath>

#include "core/json_serializer.hpp"
#include "core/setting_binding.hpp"
#include "core/setting_value.hpp"
#include "service/settings/setting_defs.hpp"

namespace korva::modules::navigation {

namespace {

using core::setting_value;

// Atomic backing values: read at each use from any thread while the registry
// writes them.
setting_value<bool> s_enabled{true};
setting_value<float> s_motion_scale{clutch_navigation_settings{}.motion_scale};
setting_value<float> s_force_scale{clutch_navigation_settings{}.force_scale};
setting_value<float> s_max_motion_scale{1.f};
setting_value<float> s_max_force_scale{2.f};

const bool s_registered = [] {
    using core::bind_setting;
    using service::settings::setting_def_of;
    bind_setting(setting_def_of("features/navigation/clutch/enabled"), s_enabled);
    bind_setting(setting_def_of("features/navigation/clutch/motion_scale"), s_motion_scale);
    bind_setting(setting_def_of("features/navigation/clutch/force_scale"), s_force_scale);
    bind_setting(setting_def_of("features/navigation/clutch/max_motion_scale"),
                 s_max_motion_scale);
    bind_setting(setting_def_of("features/navigation/clutch/max_force_scale"), s_max_force_scale);
    return true;
}();

bool scale_ok(float scale, float max) noexcept {
    return std::isfinite(scale) && scale >= 0.f && scale <= max;
}

}  // namespace

clutch_navigation_settings clutch_navigation_defaults() {
    clutch_navigation_settings s;
    s.motion_scale = s_motion_scale.load();
    s.force_scale = s_force_scale.load();
    return s;
}

bool clutch_feature_enabled() noexcept { return s_enabled.load(); }
float clutch_max_motion_scale() noexcept { return s_max_motion_scale.load(); }
float clutch_max_force_scale() noexcept { return s_max_force_scale.load(); }

bool clutch_navigation_settings::is_valid(service::events::invalid_value_event_data& out) const {
    out.context = "clutch_settings";
    if (const float max = clutch_max_motion_scale(); !scale_ok(motion_scale, max)) {
        out.field = "motion_scale";
        out.reason = fmt::format(
            "must be in the range [0, {}] (features/navigation/clutch/max_motion_scale).", max);
        return false;
    }
    if (const float max = clutch_max_force_scale(); !scale_ok(force_scale, max)) {
        out.field = "force_scale";
        out.reason = fmt::format(
            "must be in the range [0, {}] (features/navigation/clutch/max_force_scale).", max);
        return false;
    }
    if (!inputs) return true;
    if (!validate_input_paths(*inputs, out)) return false;
    return validate_input_settings(*this, *inputs, {"engaged", "inputs"}, out);
}

namespace detail {
std::string json_text(const clutch_navigation_settings& s) {
    std::string out;
    serialization::serializer<serialization::format::json>::serialize(s, out);
    return out;
}
}  // namespace detail

}  // namespace korva::modules::navigation
