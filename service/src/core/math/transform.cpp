#include "core/math/transform.hpp"

#include <cmath>
#include <glm/gtc/matrix_transform.hpp>
#include <limits>

namespace korva::core {
namespace {

constexpr float tiny = 1e-12f;

bool finite(float v) noexcept {
    // NaN fails the comparison as well.
    return std::abs(v) <= std::numeric_limits<float>::max();
}

bool finite(const glm::vec3& v) noexcept { return finite(v.x) && finite(v.y) && finite(v.z); }

bool finite(const glm::quat& q) noexcept {
    return finite(q.x) && finite(q.y) && finite(q.z) && finite(q.w);
}

float length2(const glm::quat& q) noexcept { return q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w; }

bool valid_position(const glm::vec3& p) noexcept { return finite(p); }

bool valid_rotation(const glm::quat& q) noexcept {
    if (!finite(q)) return false;
    const float l2 = length2(q);
    return l2 > tiny && std::abs(l2 - 1.f) <= 0.001f;
}

bool valid_scale(const glm::vec3& s) noexcept {
    return finite(s) && std::abs(s.x) > tiny && std::abs(s.y) > tiny && std::abs(s.z) > tiny;
}

// Even a valid rotation comes back renormalised.
glm::quat renormalised(const glm::quat& q) noexcept {
    if (!finite(q)) return glm::identity<glm::quat>();
    const float l2 = length2(q);
    if (l2 <= tiny) return glm::identity<glm::quat>();
    return q / std::sqrt(l2);
}

float one_unless_tiny(float s) noexcept { return std::abs(s) <= tiny ? 1.f : s; }

}  // namespace

transform transform::zero() noexcept {
    return {glm::vec3(0.f), glm::identity<glm::quat>(), glm::vec3(0.f)};
}

transform transform::identity() noexcept {
    return {glm::vec3(0.f), glm::identity<glm::quat>(), glm::vec3(1.f)};
}

bool transform::is_valid() const noexcept { return validate() == transform_validation::ok; }

transform_validation transform::validate() const noexcept {
    if (!valid_position(position)) return transform_validation::invalid_position;
    if (!valid_rotation(rotation)) return transform_validation::invalid_rotation;
    if (!valid_scale(scale)) return transform_validation::invalid_scale;
    return transform_validation::ok;
}

transform transform::sanitized() const noexcept {
    transform out;
    out.position = finite(position) ? position : glm::vec3(0.f);
    out.rotation = renormalised(rotation);
    out.scale = finite(scale) ? glm::vec3(one_unless_tiny(scale.x), one_unless_tiny(scale.y),
                                          one_unless_tiny(scale.z))
                              : glm::vec3(1.f);
    return out;
}

void transform::sanitize() noexcept {
    switch (validate()) {
        case transform_validation::ok: return;
        case transform_validation::invalid_position:
            position = glm::vec3(0.f);
            rotation = renormalised(rotation);
            return;
        case transform_validation::invalid_rotation: rotation = glm::identity<glm::quat>(); return;
        case transform_validation::invalid_scale:
            rotation = renormalised(rotation);
            scale = glm::vec3(1.f);
            return;
    }
}

glm::mat4 transform::get_matrix() const noexcept {
    return glm::translate(glm::mat4(1.f), position) * glm::mat4_cast(rotation) *
           glm::scale(glm::mat4(1.f), scale);
}

transform compose(const transform& a, const transform& b) noexcept {
    return {a.transform_point(b.position), glm::normalize(a.rotation * b.rotation),
            a.scale * b.scale};
}

transform inverse(const transform& t) noexcept {
    const glm::quat back = glm::conjugate(t.rotation);
    const glm::vec3 inverse_scale = 1.f / t.scale;
    return {-(back * (t.position * inverse_scale)), back, inverse_scale};
}

transform pivot_keep_point(const transform& t, const glm::vec3& local_point,
                           const glm::vec3& world_point) noexcept {
    transform out = t;
    out.position = world_point - t.rotation * (t.scale * local_point);
    return out;
}

transform pivot_keep_rotation(const transform& t, const glm::quat& local_rotation,
                              const glm::quat& world_rotation) noexcept {
    transform out = t;
    out.rotation = glm::normalize(world_rotation * glm::conjugate(local_rotation));
    return out;
}

}  // namespace korva::core
