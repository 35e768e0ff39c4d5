#include "service/modules/navigation/bubble_navigation_settings.hpp"

#include "core/json_serializer.hpp"
#include "core/lasting.hpp"
#include "core/setting_binding.hpp"
#include "core/setting_codec_json.hpp"
#include "core/setting_value.hpp"
#include "service/settings/setting_defs.hpp"

namespace korva::modules::navigation {

namespace {

using core::setting_value;
namespace primitives = core::math::sdf::sdf3::primitives;

// The process-wide defaults live in the settings' own backing values: the
// registry writes them atomically, and a copy loads each once, so a copy taken
// on a port thread never races a settings write.
struct bubble_defaults_values {
    explicit bubble_defaults_values(const bubble_navigation_settings& d)
        : position(d.center.position),
          relative(d.center.relative),
          follow(d.center.follow),
          speed(d.center.speed),
          velocity_zone_width(d.velocity_zone_width),
          max_velocity(d.max_velocity),
          reset_velocity_on_entry(d.reset_velocity_on_entry),
          bump_width(d.bump_width),
          bump_stiffness(d.bump_stiffness),
          spring_inner(d.spring_inner),
          spring_surface(d.spring_surface),
          spring_outer(d.spring_outer),
          wall_stiffness(d.wall_stiffness),
          damping_inner(d.damping_inner),
          damping_surface(d.damping_surface),
          damping_outer(d.damping_outer),
          rotation_enabled(d.rotation_enabled),
          scale_enabled(d.scale_enabled),
          collision_enabled(d.collision_detection.enabled),
          force_threshold(d.collision_detection.force_threshold),
          inflate_ratio(d.collision_detection.inflate_ratio),
          exit_ratio(d.collision_detection.exit_ratio),
          avatar_boundary_enabled(d.avatar_boundary_enabled),
          avatar_boundary_hysteresis(d.avatar_boundary_hysteresis),
          workspace_bounded(d.workspace_bounded),
          workspace_transition_speed(d.workspace_transition_speed) {}

    setting_value<bool> enabled{true};
    setting_value<glm::vec3> position;
    setting_value<bool> relative, follow;
    setting_value<float> speed, velocity_zone_width, max_velocity;
    setting_value<bool> reset_velocity_on_entry;
    setting_value<float> bump_width, bump_stiffness, spring_inner, spring_surface, spring_outer,
        wall_stiffness, damping_inner, damping_surface, damping_outer;
    setting_value<bool> rotation_enabled, scale_enabled, collision_enabled;
    setting_value<float> force_threshold, inflate_ratio, exit_ratio;
    setting_value<bool> avatar_boundary_enabled;
    setting_value<float> avatar_boundary_hysteresis;
    setting_value<bool> workspace_bounded;
    setting_value<float> workspace_transition_speed;
};

bubble_defaults_values& values() {
    static core::lasting<bubble_defaults_values> v{bubble_navigation_settings{}};
    return *v;
}

const bool s_registered = [] {
    using core::bind_setting;
    using service::settings::setting_def_of;
    auto& v = values();
#define KORVA_BUBBLE_SETTING(tail, member) \
    bind_setting(setting_def_of("features/navigation/bubble/" tail), v.member)
    KORVA_BUBBLE_SETTING("enabled", enabled);
    KORVA_BUBBLE_SETTING("center/position", position);
    KORVA_BUBBLE_SETTING("center/relative", relative);
    KORVA_BUBBLE_SETTING("center/follow", follow);
    KORVA_BUBBLE_SETTING("center/speed", speed);
    KORVA_BUBBLE_SETTING("velocity_zone_width", velocity_zone_width);
    KORVA_BUBBLE_SETTING("max_velocity", max_velocity);
    KORVA_BUBBLE_SETTING("reset_velocity_on_entry", reset_velocity_on_entry);
    KORVA_BUBBLE_SETTING("bump_width", bump_width);
    KORVA_BUBBLE_SETTING("bump_stiffness", bump_stiffness);
    KORVA_BUBBLE_SETTING("spring_inner", spring_inner);
    KORVA_BUBBLE_SETTING("spring_surface", spring_surface);
    KORVA_BUBBLE_SETTING("spring_outer", spring_outer);
    KORVA_BUBBLE_SETTING("wall_stiffness", wall_stiffness);
    KORVA_BUBBLE_SETTING("damping_inner", damping_inner);
    KORVA_BUBBLE_SETTING("damping_surface", damping_surface);
    KORVA_BUBBLE_SETTING("damping_outer", damping_outer);
    KORVA_BUBBLE_SETTING("rotation_enabled", rotation_enabled);
    KORVA_BUBBLE_SETTING("scale_enabled", scale_enabled);
    KORVA_BUBBLE_SETTING("collision_detection/enabled", collision_enabled);
    KORVA_BUBBLE_SETTING("collision_detection/force_threshold", force_threshold);
    KORVA_BUBBLE_SETTING("collision_detection/inflate_ratio", inflate_ratio);
    KORVA_BUBBLE_SETTING("collision_detection/exit_ratio", exit_ratio);
    KORVA_BUBBLE_SETTING("avatar_boundary_enabled", avatar_boundary_enabled);
    KORVA_BUBBLE_SETTING("avatar_boundary_hysteresis", avatar_boundary_hysteresis);
    KORVA_BUBBLE_SETTING("workspace_bounded", workspace_bounded);
    KORVA_BUBBLE_SETTING("workspace_transition_speed", workspace_transition_speed);
#undef KORVA_BUBBLE_SETTING
    return true;
}();

bool fail(service::events::invalid_value_event_data& out, const char* field, const char* reason) {
    out.field = field;
    out.reason = reason;
    return false;
}

}  // namespace

sdf_shape default_bubble_shape() {
    sdf_shape s;
    s.primitive = primitives::primitive::rounded_box;
    s.parameters = primitives::default_parameters(s.primitive);
    s.parameters.b = {0.05f, 0.02f, 0.03f};
    s.parameters.r = 0.01f;
    return s;
}

sdf_shape default_avatar_boundary() {
    sdf_shape s;
    s.primitive = primitives::primitive::sphere;
    s.parameters = primitives::default_parameters(s.primitive);
    s.parameters.r = 0.1f;
    return s;
}

bubble_navigation_settings bubble_navigation_defaults() {
    const auto& v = values();
    bubble_navigation_settings s;
    s.center.position = *v.position.load();
    s.center.relative = v.relative.load();
    s.center.follow = v.follow.load();
    s.center.speed = v.speed.load();
    s.velocity_zone_width = v.velocity_zone_width.load();
    s.max_velocity = v.max_velocity.load();
    s.reset_velocity_on_entry = v.reset_velocity_on_entry.load();
    s.bump_width = v.bump_width.load();
    s.bump_stiffness = v.bump_stiffness.load();
    s.spring_inner = v.spring_inner.load();
    s.spring_surface = v.spring_surface.load();
    s.spring_outer = v.spring_outer.load();
    s.wall_stiffness = v.wall_stiffness.load();
    s.damping_inner = v.damping_inner.load();
    s.damping_surface = v.damping_surface.load();
    s.damping_outer = v.damping_outer.load();
    s.rotation_enabled = v.rotation_enabled.load();
    s.scale_enabled = v.scale_enabled.load();
    s.collision_detection.enabled = v.collision_enabled.load();
    s.collision_detection.force_threshold = v.force_threshold.load();
    s.collision_detection.inflate_ratio = v.inflate_ratio.load();
    s.collision_detection.exit_ratio = v.exit_ratio.load();
    s.avatar_boundary_enabled = v.avatar_boundary_enabled.load();
    s.avatar_boundary_hysteresis = v.avatar_boundary_hysteresis.load();
    s.workspace_bounded = v.workspace_bounded.load();
    s.workspace_transition_speed = v.workspace_transition_speed.load();
    return s;
}

bool bubble_feature_enabled() noexcept { return values().enabled.load(); }

bool bubble_navigation_settings::is_valid(service::events::invalid_value_event_data& out) const {
    out.context = "navigation_settings";
    constexpr const char* ordered = "must be non-negative and ordered: center <= surface <= outer.";
    if (velocity_zone_width <= 0.f)
        return fail(out, "velocity_zone_width", "must be greater than 0.");
    if (bump_width < 0.f) return fail(out, "bump_width", "must be non-negative.");
    if (bump_width >= velocity_zone_width)
        return fail(out, "bump_width", "must be less than velocity_zone_width.");
    if (max_velocity <= 0.f) return fail(out, "max_velocity", "must be greater than 0.");
    if (bump_stiffness < 0.f) return fail(out, "bump_stiffness", "must be non-negative.");
    if (spring_inner < 0.f || spring_inner > spring_surface || spring_surface > spring_outer)
        return fail(out, "spring_inner", ordered);
    if (wall_stiffness < 0.f) return fail(out, "wall_stiffness", "must be non-negative.");
    if (damping_inner < 0.f || damping_inner > damping_surface || damping_surface > damping_outer)
        return fail(out, "damping_inner", ordered);
    const auto& cd = collision_detection;
    if (cd.force_threshold <= 0.f)
        return fail(out, "collision_detection.force_threshold", "must be greater than 0.");
    if (cd.inflate_ratio < 1.f)
        return fail(out, "collision_detection.inflate_ratio",
                    "must be greater than or equal to 1.");
    if (cd.exit_ratio <= 0.f || cd.exit_ratio > 1.f)
        return fail(out, "collision_detection.exit_ratio", "must be in the range (0, 1].");
    if (center.speed < 0.f) return fail(out, "center.speed", "must be non-negative.");
    if (workspace_transition_speed < 0.f)
        return fail(out, "workspace_transition_speed", "must be non-negative.");
    if (!inputs) return true;
    if (!validate_input_paths(*inputs, out)) return false;
    return validate_input_settings(*this, *inputs, {"engaged", "inputs", "shape", "center"}, out);
}

namespace detail {
std::string json_text(const bubble_navigation_settings& s) {
    std::string out;
    serialization::serializer<serialization::format::json>::serialize(s, out);
    return out;
}
}  // namespace detail

}  // namespace korva::modules::navigation
