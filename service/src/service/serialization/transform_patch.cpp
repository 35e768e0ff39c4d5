#include "service/serialization/transform_patch.hpp"

namespace korva::serialization {

namespace {

constexpr float k_rad_to_deg = 57.29578f;
constexpr float k_deg_to_rad = 0.017453292f;

// Exact comparisons: NaN differs, -0 equals 0.
bool differs(const glm::vec3& v, float neutral) noexcept {
    return v.x != neutral || v.y != neutral || v.z != neutral;
}

bool is_identity(const glm::quat& q) noexcept {
    return q.x == 0.f && q.y == 0.f && q.z == 0.f && q.w == 1.f;
}

transform_patch build(const core::transform& t, bool include_all, float neutral_scale) {
    transform_patch p;
    if (include_all || differs(t.position, 0.f)) p.position = t.position;
    if (include_all || !is_identity(t.rotation)) p.rotation = quaternion::from(t.rotation);
    if (include_all || differs(t.scale, neutral_scale)) p.scale = t.scale;
    return p;
}

}  // namespace

glm::quat quaternion::as_quat(bool degrees, core::math::euler_order order) const noexcept {
    if (euler) {
        const glm::vec3 angles = degrees ? *euler * k_deg_to_rad : *euler;
        return core::math::euler_rad_to_quat(angles, order);
    }
    return glm::quat(w, x, y, z);
}

void quaternion::prepare_euler_output(bool output, bool degrees, core::math::euler_order order) {
    if (!output) {
        euler.reset();
        return;
    }
    const glm::vec3 angles = core::math::quat_to_euler_rad(glm::quat(w, x, y, z), order);
    euler = degrees ? angles * k_rad_to_deg : angles;
}

void quaternion::prepare_euler_output(const serial_options& options) {
    prepare_euler_output(options.preview.enabled && options.euler.output, options.euler.degrees,
                         options.euler.order);
}

transform_patch transform_patch::from(const core::transform& t, bool include_all) {
    return build(t, include_all, 1.f);
}

transform_patch transform_patch::from(const core::transform& t,
                                      const transform_shape_options& shape) {
    return from(t, shape.default_values || shape.all_components);
}

transform_patch transform_patch::from_velocity(const core::transform& t, bool include_all) {
    return build(t, include_all, 0.f);
}

transform_patch transform_patch::from_velocity(const core::transform& t,
                                               const transform_shape_options& shape) {
    return from_velocity(t, shape.default_values || shape.all_components);
}

transform_patch transform_patch::rotation_only(const glm::quat& q, bool default_values,
                                               bool all_components) {
    if (all_components) {
        core::transform t = core::transform::identity();
        t.rotation = q;
        return from(t, true);
    }
    transform_patch p;
    if (default_values || !is_identity(q)) p.rotation = quaternion::from(q);
    return p;
}

transform_patch transform_patch::rotation_only(const glm::quat& q,
                                               const transform_shape_options& shape) {
    return rotation_only(q, shape.default_values, shape.all_components);
}

core::transform transform_patch::to_transform(bool degrees,
                                              core::math::euler_order order) const noexcept {
    core::transform t = core::transform::identity();
    if (position) t.position = *position;
    if (rotation) t.rotation = rotation->as_quat(degrees, order);
    if (scale) t.scale = *scale;
    return t;
}

}  // namespace korva::serialization
