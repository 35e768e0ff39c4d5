#pragma once

// The tuning of bubble navigation: one plain record, its JSON form and its
// validation, and the process-wide defaults that the service settings under
// "features/navigation/bubble/" write.

#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>
#include <fmt/format.h>
#include <glm/vec3.hpp>

#include "core/json/glm.hpp"
#include "core/json/meta.hpp"
#include "core/math/easing.hpp"
#include "core/math/sdf/shape.hpp"
#include "service/events/input_events.hpp"
#include "service/modules/navigation/grip_inputs.hpp"

namespace korva::modules::navigation {

using sdf_shape = core::math::sdf::sdf3::primitives::shape;

struct center_settings {
    glm::vec3 position{0.f};  // m; local when `relative`, else application space
    bool relative = true;
    bool follow = false;
    float speed = 0.02f;  // m/s, drift toward the cursor; 0 snaps
};
BOOST_DESCRIBE_STRUCT(center_settings, (), (position, relative, follow, speed))

struct collision_detection_settings {
    bool enabled = true;
    float force_threshold = 1.f;  // N
    float inflate_ratio = 2.f;    // multiple of velocity_zone_width
    float exit_ratio = 0.7f;      // fraction of force_threshold
};
BOOST_DESCRIBE_STRUCT(collision_detection_settings, (),
                      (enabled, force_threshold, inflate_ratio, exit_ratio))

sdf_shape default_bubble_shape();
sdf_shape default_avatar_boundary();

struct bubble_navigation_settings {
    std::optional<bool> engaged;
    std::optional<std::vector<navigation_input>> inputs;
    center_settings center;
    sdf_shape shape = default_bubble_shape();  // m
    float velocity_zone_width = 0.03f;         // m
    float max_velocity = 0.5f;                 // m/s
    core::math::easing_type velocity_ease = core::math::easing_type::quadratic_in;
    bool reset_velocity_on_entry = true;
    float bump_width = 0.005f;      // m
    float bump_stiffness = 200.f;   // N/m
    float spring_inner = 0.f;       // N/m
    float spring_surface = 10.f;    // N/m
    float spring_outer = 15.f;      // N/m
    float wall_stiffness = 700.f;   // N/m
    float damping_inner = 0.1f;     // Ns/m
    float damping_surface = 4.f;    // Ns/m
    float damping_outer = 7.f;      // Ns/m
    bool rotation_enabled = false;
    bool scale_enabled = false;
    bool workspace_bounded = false;
    float workspace_transition_speed = 1.2f;  // 1/s
    core::math::easing_type workspace_transition_ease = core::math::easing_type::quadratic_in_out;
    collision_detection_settings collision_detection;
    bool avatar_boundary_enabled = false;
    sdf_shape avatar_boundary = default_avatar_boundary();  // m
    float avatar_boundary_hysteresis = 0.002f;             // m

    // The first rule broken, in `out` (context "navigation_settings").
    bool is_valid(service::events::invalid_value_event_data& out) const;
};

// A copy of the process-wide defaults, as the settings hold them now.
bubble_navigation_settings bubble_navigation_defaults();
// "features/navigation/bubble/enabled".
bool bubble_feature_enabled() noexcept;

}  // namespace korva::modules::navigation

template <>
struct korva::core::json::meta<korva::modules::navigation::bubble_navigation_settings> {
    using S = korva::modules::navigation::bubble_navigation_settings;
    static constexpr auto fields = json::fields(
        "engaged", &S::engaged, "inputs", &S::inputs, "center", &S::center, "shape", &S::shape,
        "velocity_zone_width", &S::velocity_zone_width, "max_velocity", &S::max_velocity,
        "velocity_ease", &S::velocity_ease, "reset_velocity_on_entry", &S::reset_velocity_on_entry,
        "bump_width", &S::bump_width, "bump_stiffness", &S::bump_stiffness, "spring_inner",
        &S::spring_inner, "spring_surface", &S::spring_surface, "spring_outer", &S::spring_outer,
        "wall_stiffness", &S::wall_stiffness, "damping_inner", &S::damping_inner,
        "damping_surface", &S::damping_surface, "damping_outer", &S::damping_outer,
        "rotation_enabled", &S::rotation_enabled, "scale_enabled", &S::scale_enabled,
        "collision_detection", &S::collision_detection);
};

namespace korva::modules::navigation::detail {
std::string json_text(const bubble_navigation_settings& s);
}

template <>
struct fmt::formatter<korva::modules::navigation::bubble_navigation_settings>
    : fmt::formatter<std::string> {
    template <class FormatContext>
    auto format(const korva::modules::navigation::bubble_navigation_settings& s,
                FormatContext& ctx) const -> decltype(ctx.out()) {
        return fmt::formatter<std::string>::format(korva::modules::navigation::detail::json_text(s),
                                                   ctx);
    }
};
