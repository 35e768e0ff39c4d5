#include "service/modules/navigation/bubble_navigation.hpp"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include "core/json_serializer.hpp"
#include "core/log.hpp"
#include "core/math/easing.hpp"
#include "core/time.hpp"
#include "service/modules/navigation/navigation_module.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/torvik3.hpp"

namespace korva::modules::navigation {

namespace {

using service::sessions::conversion_scope;
using service::sessions::space;
using glm::vec3;

constexpr float k_normal_step = 0.001f;
constexpr float k_escape_speed = 0.25f;     // m/s
constexpr float k_inflate_speed = 0.25f;    // m/s
constexpr float k_deflate_speed = 0.01f;    // m/s
constexpr float k_wall_slack = 0.002f;      // m
constexpr float k_gradient_step = 0.0005f;  // m

bool finite(const vec3& v) noexcept {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Removes the part of `v` that points against the unit direction `e`.
vec3 without_component_against(vec3 v, const vec3& e) noexcept {
    const float k = glm::dot(v, e);
    return k < 0.f ? v - k * e : v;
}

std::string session_device_tag(const service::sessions::torvik3& arm) {
    return fmt::format("[session #{}][{} #{}]", arm.session_id(), arm.device_type(),
                       arm.device_id());
}

}  // namespace

// ---- workspace boundary ----

sdf_eval::sdf_function make_workspace_sdf(devices::device_type type) {
    if (type == devices::device_type::pellan)
        return [](const vec3& p) {
            const float outer = glm::length(p - vec3(0.14f, -0.004341205f, -0.024620194f)) - 0.168f;
            const float inner = 0.1f - glm::length(p - vec3(0.21916206f, 0.0070318417f, 0.02662557f));
            return std::max({outer, -p.z - 0.04f, p.y + 0.059844464f, p.x - 0.244f, inner});
        };
    return [](const vec3& p) {
        const float sphere = glm::length(p - vec3(-0.01f, 0.f, 0.19f)) - 0.27f;
        return std::max({sphere, 0.02f - p.z, p.z - 0.36f, p.y + 0.035f});
    };
}

bool clamp_to_sdf(const vec3& point, float margin, const sdf_eval::sdf_function& sdf, vec3& out) {
    const float d0 = sdf(point);
    if (d0 <= -margin) {
        out = point;
        return true;
    }
    const auto diff = [&](const vec3& axis) {
        return sdf(point + k_gradient_step * axis) - sdf(point - k_gradient_step * axis);
    };
    const vec3 g(diff({1.f, 0.f, 0.f}), diff({0.f, 1.f, 0.f}), diff({0.f, 0.f, 1.f}));
    if (!finite(g) || g == vec3(0.f)) return false;
    out = point - g / glm::length(g) * (d0 + margin);
    return true;
}

// ---- the pure step ----

bubble_step_result bubble_step(bubble_state& st, const bubble_navigation_settings& s,
                               const sdf_eval::sdf_function& bubble_sdf,
                               const sdf_eval::sdf_function& avatar_sdf, const bubble_inputs& in,
                               core::transform& t, const workspace_projection& bound) {
    using outcome = bubble_step_result::outcome;
    bubble_step_result result;
    const vec3& p = in.p;
    const vec3& v = in.v;
    const float dt = in.dt;
    const float W = s.velocity_zone_width + st.collision_extra_inflate;
    if (!finite(p) || !finite(v)) {
        result.what = outcome::abandon;
        result.trace = "[bubble_navigation] NaN transform/force — skipping tick";
        return result;
    }

    // 5. offset
    const vec3 d = p - st.bubble_center;
    if (glm::dot(d, d) < 1e-10f) return result;

    // 6. distance and normal
    const sdf_eval::cached_sdf bubble(bubble_sdf);
    const float sd = bubble(d);
    const vec3 n = sdf_eval::estimate_normal(bubble, d, k_normal_step);
    if (!(glm::dot(n, n) > 0.f)) {
        result.what = outcome::abandon;
        result.trace = "[bubble_navigation] degenerate SDF gradient — skipping tick";
        return result;
    }

    // 7. navigation direction
    vec3 u = n;
    if (s.scale_enabled) {
        const vec3 scaled = n * in.w0.scale;
        if (glm::length(scaled) > 0.f) u = glm::normalize(scaled);
    }
    if (s.rotation_enabled) u = in.w0.rotation * u;

    // 8. zone
    if (sd > s.bump_width) {
        if (!st.in_velocity_zone)
            st.entry_speed =
                std::min(s.max_velocity, s.reset_velocity_on_entry ? 0.f : glm::length(v));
        st.in_velocity_zone = true;
    } else {
        st.in_velocity_zone = false;
    }

    // 9. collision detector, on the force others add on top of this behaviour's
    const float threshold = s.collision_detection.force_threshold;
    const float limit = st.colliding ? s.collision_detection.exit_ratio * threshold : threshold;
    st.colliding = in.external_sq > limit * limit;
    const vec3& e = in.external_dir;
    const bool blocking = s.collision_detection.enabled && st.colliding;

    // 11. velocity zone
    if (st.in_velocity_zone) {
        const float span = W - s.bump_width;
        const float zone_t = span == 0.f ? 0.f : std::clamp((sd - s.bump_width) / span, 0.f, 1.f);
        const float speed = std::min(
            s.max_velocity, st.entry_speed + (s.max_velocity - st.entry_speed) *
                                                 core::math::apply_easing(zone_t, s.velocity_ease));
        vec3 vel = speed * u;
        if (s.scale_enabled) vel *= in.w0.scale;
        if (blocking) vel = without_component_against(vel, e);
        t.position += vel * dt;
        if (s.center.follow) {
            if (s.center.speed == 0.f)
                st.bubble_center = p;
            else if (sd - W > k_wall_slack)
                st.bubble_center += n * (sd - W - k_wall_slack);
        }
    } else if (s.center.follow) {
        // 12. inside: the centre drifts towards a cursor pressing into the bump
        if (s.center.speed == 0.f) {
            st.bubble_center = p;
        } else {
            const float ratio = sd / std::max(1e-4f, s.bump_width);
            if (ratio > 0.f)
                st.bubble_center +=
                    glm::normalize(d) * s.center.speed * std::min(ratio, 1.f) * dt;
        }
    }

    // 13. follow step
    if (s.center.follow) {
        const bool excess = sd > W + k_wall_slack;
        if (blocking) {
            if (glm::dot(e, st.collision_direction) < 0.999999f) {
                const vec3 a = p - st.bubble_center;
                st.escape_length = glm::length(a);
                if (st.escape_length > 0.f) {
                    st.escape_direction = a / st.escape_length;
                    st.escape_progress = k_escape_speed * dt;
                    st.bubble_center += st.escape_direction * k_escape_speed * dt;
                } else {
                    st.escape_direction = vec3(0.f);
                    st.escape_progress = 0.f;
                }
            } else if (st.escape_length > st.escape_progress) {
                st.escape_progress += k_escape_speed * dt;
                st.bubble_center += st.escape_direction * k_escape_speed * dt;
            }
            if (excess)
                st.bubble_center += without_component_against(n * (sd - W - k_wall_slack), e);
            st.collision_direction = e;
        } else {
            if (excess) st.bubble_center += n * (sd - W - k_wall_slack);
            st.collision_direction = vec3(0.f);
        }
        const auto& cd = s.collision_detection;
        st.collision_extra_inflate =
            st.colliding ? std::min((cd.inflate_ratio - 1.f) * s.velocity_zone_width,
                                    st.collision_extra_inflate + k_inflate_speed * dt)
                         : std::max(0.f, st.collision_extra_inflate - k_deflate_speed * dt);
        if (s.workspace_bounded) {
            if (st.transition_active) {
                st.transition_progress += dt * s.workspace_transition_speed;
                const float x =
                    st.transition_progress < 0.f ? 0.f : std::min(1.f, st.transition_progress);
                const float g = core::math::apply_easing(x, s.workspace_transition_ease);
                st.bubble_center =
                    st.transition_start + (st.transition_target - st.transition_start) * g;
                if (st.transition_progress >= 1.f) {
                    st.transition_active = false;
                    st.bubble_center = st.transition_target;
                }
            } else if (bound.project == nullptr ||
                       !bound.project(bound.context, st.bubble_center,
                                      s.velocity_zone_width + st.collision_extra_inflate)) {
                result.what = outcome::abandon;
                result.trace = "[bubble_navigation] degenerate workspace gradient — skipping tick";
                return result;
            }
        }
    }

    // 14. force
    const float bump = sd < s.bump_width && !st.colliding ? -s.bump_stiffness * sd : 0.f;
    vec3 f;
    float c;
    if (sd > W) {
        f = n * (-s.wall_stiffness * (sd - W) - s.spring_outer * sd);
        c = s.damping_outer;
    } else if (sd == W) {
        f = n * (bump - s.spring_outer * sd);
        c = s.damping_outer;
    } else if (sd > 0.f) {
        const float r = sd / W;
        f = n * (bump - (s.spring_surface + (s.spring_outer - s.spring_surface) * r) * sd);
        c = s.damping_surface + (s.damping_outer - s.damping_surface) * r;
    } else {
        const float r = std::min(1.f, std::abs(sd) / std::max(0.001f, W));
        f = n * (-(s.spring_surface + (s.spring_inner - s.spring_surface) * r) * std::abs(sd));
        c = s.damping_surface + (s.damping_inner - s.damping_surface) * r;
    }
    f -= c * v;
    if (const float len = glm::length(f); len > k_max_bubble_force) f *= k_max_bubble_force / len;

    // 15. avatar boundary
    if (s.avatar_boundary_enabled) {
        const sdf_eval::cached_sdf avatar(avatar_sdf);
        const vec3 q = t.position + p;
        const float a = avatar(q);
        st.avatar_clamped = st.avatar_clamped ? a > -s.avatar_boundary_hysteresis : a > 0.f;
        if (st.avatar_clamped && a > 0.f) {
            const vec3 m = sdf_eval::estimate_normal(avatar, q, k_normal_step);
            if (!(glm::dot(m, m) > 0.f)) {
                result.what = outcome::abandon;
                result.trace = "[bubble_navigation] degenerate avatar gradient — skipping tick";
                return result;
            }
            t.position = q - a * m - p;
        }
    } else {
        st.avatar_clamped = false;
    }

    if (!t.is_valid() || !finite(f)) {
        result.what = outcome::abandon;
        result.trace = "[bubble_navigation] NaN transform/force — skipping tick";
        return result;
    }
    result.what = outcome::apply;
    result.force = f;
    return result;
}

// ---- the behaviour ----

navigation_action_result bubble_navigation::descriptor_start(
    navigation_module& module, const std::shared_ptr<service::sessions::session>& session,
    const std::shared_ptr<service::sessions::torvik3>& device,
    const navigation_configure_cmd& cmd) {
    if (!bubble_feature_enabled())
        return refuse_start(404, fmt::format("[session #{}][device #{}] bubble navigation is "
                                             "disabled (features/navigation/bubble/enabled)",
                                             session->id(), device->device_id()));
    auto settings = cmd.bubble ? *cmd.bubble : bubble_navigation_defaults();
    KORVA_INFO("{} Starting bubble navigation", session_device_tag(*device));
    KORVA_DEBUG("{}", settings);
    if ((settings.engaged || settings.inputs) && !session->get_serial_options().experimental.enabled)
        return refuse_start(404, fmt::format("[session #{}][device #{}] bubble 'engaged'/'inputs' "
                                             "are gated (enable the corresponding serialization "
                                             "stage)",
                                             session->id(), device->device_id()));
    if (!settings.center.relative)
        settings.center.position = device->convert_point(
            settings.center.position, space::application, space::mount, conversion_scope::full);
    auto& axis = settings.shape.parameters.n;
    axis = glm::normalize(
        device->convert_direction(axis, space::application, space::mount, conversion_scope::full));
    if (service::events::invalid_value_event_data report; !settings.is_valid(report))
        return refuse_invalid(report);
    return module.install<bubble_navigation>(session, device, navigation_mode::bubble, settings);
}

bubble_navigation::bubble_navigation(std::shared_ptr<service::sessions::session> session,
                                     const std::shared_ptr<service::sessions::torvik3>& device,
                                     const bubble_navigation_settings& settings,
                                     service::devices_manager* devices)
    : _session_ref(std::move(session)),
      _arm_view(device),
      _base_settings(settings),
      _grip_bindings(_session_ref, device->device_id(), devices),
      _workspace_fn(make_workspace_sdf(device->device_type())) {
    if (_base_settings.inputs) _grip_bindings.configure(*_base_settings.inputs);
    apply_active(std::nullopt);
    _arm_view->probe_positional_information();
}

void bubble_navigation::update(const bubble_navigation_settings& settings) {
    _base_settings = settings;
    _grip_bindings.configure(_base_settings.inputs ? *_base_settings.inputs
                                                   : std::vector<navigation_input>{});
    apply_active(_applied && _active_override ? _active_override : std::nullopt);
}

bubble_navigation_settings bubble_navigation::effective_settings(
    const std::optional<core::json::raw_json>& override_patch) const {
    if (!override_patch) return _base_settings;
    bubble_navigation_settings out;
    if (apply_input_settings(_base_settings, override_patch->str, out)) return out;
    KORVA_WARNING("{}[bubble] input settings patch failed to apply; engaging with the mode defaults",
                  session_device_tag(*_arm_view));
    return _base_settings;
}

void bubble_navigation::apply_active(const std::optional<core::json::raw_json>& override_patch) {
    _active_settings = effective_settings(override_patch);
    _bubble_fn = sdf_eval::make_sdf(_active_settings.shape);
    _avatar_fn = sdf_eval::make_sdf(_active_settings.avatar_boundary);
    _nav_state.collision_extra_inflate = 0.f;
}

void bubble_navigation::reset_engagement() noexcept {
    _nav_state.initialised = false;
    _nav_state.collision_extra_inflate = 0.f;
    _applied = false;
    _active_override.reset();
}

bool bubble_navigation::project_into_workspace(vec3& center, float margin) const {
    const vec3 device_point =
        _arm_view->convert_point(center, space::mount, space::device, conversion_scope::full);
    vec3 projected;
    if (!clamp_to_sdf(device_point, margin, _workspace_fn, projected)) return false;
    center = _arm_view->convert_point(projected, space::device, space::mount, conversion_scope::full);
    return true;
}

void bubble_navigation::tick() {
    // 1. kill switch
    if (!bubble_feature_enabled()) {
        reset_engagement();
        _grip_bindings.clear();
        return;
    }
    // 2. engagement
    const auto held = _grip_bindings.held_index();
    if (_base_settings.engaged && !*_base_settings.engaged) {
        if (!held) return reset_engagement();
        if (!_applied) {
            _active_override = _grip_bindings.inputs[*held].settings;
            apply_active(_active_override);
            _applied = true;
        }
    } else if (!_applied) {
        _active_override.reset();
        apply_active(std::nullopt);
        _applied = true;
    }

    // 3. readings
    const auto& s = _active_settings;
    bubble_inputs in;
    in.dt = static_cast<float>(core::time::delta_time);
    in.w0 = _arm_view->get_workspace_transform(space::workspace);
    in.p = _arm_view->get_cursor_position(space::mount);
    in.v = _arm_view->get_cursor_velocity(space::mount);
    state st = _nav_state;
    const workspace_projection bound{
        [](const void* self, vec3& center, float margin) {
            return static_cast<const bubble_navigation*>(self)->project_into_workspace(center,
                                                                                        margin);
        },
        this};

    // 4. first tick of an engagement: place the centre
    if (!st.initialised) {
        st.bubble_center = s.center.relative ? s.center.position + in.p : s.center.position;
        if (s.workspace_bounded) {
            vec3 target = st.bubble_center;
            if (project_into_workspace(target, s.velocity_zone_width + st.collision_extra_inflate)) {
                if (glm::length(target - st.bubble_center) > 0.001f) {
                    st.transition_active = true;
                    st.transition_start = st.bubble_center;
                    st.transition_target = target;
                    st.transition_progress = 0.f;
                } else {
                    st.bubble_center = target;
                }
            }
        }
        st.initialised = true;
        _nav_state = st;
        return;
    }

    // 9's reading: what the arm carries beyond this behaviour's own force,
    // compared in device space where both are the forces as sent.
    const vec3 external = _arm_view->get_current_cursor_force(space::device) - st.last_force;
    in.external_sq = glm::dot(external, external);
    if (in.external_sq > 0.f) {
        const vec3 mount =
            _arm_view->convert_vector(external, space::device, space::mount, conversion_scope::full);
        if (const float len = glm::length(mount); len > 0.f && std::isfinite(len))
            in.external_dir = mount / len;
    }
    // 10.
    auto t = _arm_view->get_workspace_transform(space::workspace);
    const auto step = bubble_step(st, s, _bubble_fn, _avatar_fn, in, t, bound);
    if (step.what != bubble_step_result::outcome::apply) {
        if (step.trace) KORVA_TRACE("{}", step.trace);
        return;
    }
    // 16. commit
    if (!_arm_view->set_workspace_transform(t, false, space::workspace)) return;
    _arm_view->add_module_force(step.force, space::mount, st.last_force);
    _nav_state = st;
}

std::string bubble_navigation::serialize_state() const {
    navigation_state_output out;
    out.bubble = bubble_state_output{
        _arm_view->convert_point(_nav_state.bubble_center, space::mount, space::application,
                                 conversion_scope::full),
        _nav_state.collision_extra_inflate};
    std::string text;
    serialization::serializer<serialization::format::json>::serialize(out, text);
    return text;
}

std::string bubble_navigation::serialize_config() const {
    navigation_config_output out;
    auto& copy = out.bubble.emplace(_base_settings);
    if (!copy.center.relative)
        copy.center.position = _arm_view->convert_point(copy.center.position, space::mount,
                                                        space::application, conversion_scope::full);
    copy.shape.parameters.n = _arm_view->convert_direction(
        copy.shape.parameters.n, space::mount, space::application, conversion_scope::full);
    std::string text;
    serialization::serializer<serialization::format::json>::serialize(out, text);
    return text;
}

}  // namespace korva::modules::navigation
