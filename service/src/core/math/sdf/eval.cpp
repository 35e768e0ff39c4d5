#include "core/math/sdf/eval.hpp"

#include <cmath>
#include <glm/gtc/quaternion.hpp>
#include <limits>

#include "core/math/sdf/primitives.hpp"

namespace korva::core::math::sdf::sdf3::eval {
namespace {

using primitives::primitive;

// The shortest-arc rotation that turns +Y onto the unit vector n.
glm::quat rotation_from_y(const glm::vec3& n) noexcept {
    constexpr float eps = std::numeric_limits<float>::epsilon();
    const float c = n.y;
    if (c >= 1.f - eps) return {1.f, 0.f, 0.f, 0.f};
    // Opposite: any perpendicular axis serves; this one is cross(+Z, +Y).
    if (c < -1.f + eps) return glm::angleAxis(3.1415927f, glm::vec3(-1.f, 0.f, 0.f));
    const float s = std::sqrt(2.f * (1.f + c));
    return {s / 2.f, n.z / s, 0.f, -n.x / s};
}

// The primitive's local +Y ends up along (n.x, -n.z, n.y).
glm::mat3 orientation(const glm::vec3& n) noexcept {
    // The quarter turn about X mapping (x, y, z) to (x, -z, y).
    const glm::mat3 quarter_x(1.f, 0.f, 0.f, 0.f, 0.f, 1.f, 0.f, -1.f, 0.f);
    return quarter_x * glm::mat3_cast(rotation_from_y(n));
}

template <class Primitive>
sdf_function rotated(Primitive p, const glm::vec3& n) {
    return transform::op_rotate<Primitive>{p, orientation(n)};
}

}  // namespace

sdf_function make_sdf(const primitives::shape& s) {
    const primitives::sdf_parameters p = primitives::merge_with_defaults(s);
    const glm::vec3 n = p.n / glm::length(p.n);
    switch (s.primitive) {
        case primitive::plane: return primitives::plane{n, p.h};
        case primitive::box: return rotated(primitives::box{p.b}, n);
        case primitive::rounded_box: return rotated(primitives::rounded_box{p.b, p.r}, n);
        case primitive::ellipsoid: return rotated(primitives::ellipsoid{p.a}, n);
        case primitive::capsule_vertical: return rotated(primitives::capsule_vertical{p.h, p.r}, n);
        case primitive::capped_cylinder_vertical:
            return rotated(primitives::capped_cylinder_vertical{p.h, p.r}, n);
        case primitive::capsule: return primitives::capsule{p.a, p.b, p.r};
        case primitive::capped_cylinder: return primitives::capped_cylinder{p.a, p.b, p.r};
        default: return rotated(primitives::sphere{p.r}, n);
    }
}

glm::vec3 estimate_normal(const cached_sdf& sdf, const glm::vec3& p, float eps) {
    const float k = eps / 2.f;
    // Sampled one at a time, in a fixed order.
    const float z_plus = sdf(p + glm::vec3(0.f, 0.f, k));
    const float z_minus = sdf(p - glm::vec3(0.f, 0.f, k));
    const float y_plus = sdf(p + glm::vec3(0.f, k, 0.f));
    const float y_minus = sdf(p - glm::vec3(0.f, k, 0.f));
    const float x_plus = sdf(p + glm::vec3(k, 0.f, 0.f));
    const float x_minus = sdf(p - glm::vec3(k, 0.f, 0.f));
    const float dx = x_plus - x_minus, dy = y_plus - y_minus, dz = z_plus - z_minus;
    return glm::vec3(dx, dy, dz) * (1.f / std::sqrt(dx * dx + dy * dy + dz * dz));
}

}  // namespace korva::core::math::sdf::sdf3::eval
