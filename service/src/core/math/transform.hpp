#pragma once

#include <fmt/format.h>

#include <boost/describe/class.hpp>
#include <cstdint>
#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "core/json/glm.hpp"
#include "core/math/format.hpp"

namespace korva::core {

enum class transform_validation : std::uint8_t {
    ok = 0,
    invalid_position = 1,
    invalid_rotation = 2,
    invalid_scale = 3,
};

// Scale, then rotate, then translate. The rotation is expected to be of unit length; nothing
// here renormalises it before rotating with it.
struct transform {
    glm::vec3 position{0.f};                 // translation, applied last
    glm::quat rotation{1.f, 0.f, 0.f, 0.f};  // constructed (w, x, y, z), stored x, y, z, w
    glm::vec3 scale{1.f};                    // per-axis factor, applied first; may be negative

    static transform zero() noexcept;
    static transform identity() noexcept;

    bool is_valid() const noexcept;
    // The first failing group in the order position, rotation, scale.
    transform_validation validate() const noexcept;
    // Repairs every group.
    transform sanitized() const noexcept;
    // Repairs only the group validate() names; a second fault needs another call.
    void sanitize() noexcept;

    glm::mat4 get_matrix() const noexcept;

    glm::vec3 transform_point(const glm::vec3& p) const noexcept;
    glm::vec3 transform_vector(const glm::vec3& v) const noexcept;
    glm::vec3 transform_direction(const glm::vec3& v) const noexcept;
    glm::quat transform_direction(const glm::quat& q) const noexcept;
    glm::vec3 transform_scale(const glm::vec3& s) const noexcept;

    // These undo a unit rotation only: conj(rotation) is used as it is.
    glm::vec3 inverse_transform_point(const glm::vec3& p) const noexcept;
    glm::vec3 inverse_transform_vector(const glm::vec3& v) const noexcept;
    glm::vec3 inverse_transform_direction(const glm::vec3& v) const noexcept;
    glm::quat inverse_transform_direction(const glm::quat& q) const noexcept;
    glm::vec3 inverse_transform_scale(const glm::vec3& s) const noexcept;
};

BOOST_DESCRIBE_STRUCT(transform, (), (position, rotation, scale))

// Inline: the session views convert every force and cursor read through these.
inline glm::vec3 transform::transform_point(const glm::vec3& p) const noexcept {
    return position + rotation * (scale * p);
}

inline glm::vec3 transform::transform_vector(const glm::vec3& v) const noexcept {
    return rotation * (scale * v);
}

inline glm::vec3 transform::transform_direction(const glm::vec3& v) const noexcept {
    return rotation * v;
}

inline glm::quat transform::transform_direction(const glm::quat& q) const noexcept {
    return rotation * q;
}

inline glm::vec3 transform::transform_scale(const glm::vec3& s) const noexcept {
    return glm::abs(scale * s);
}

inline glm::vec3 transform::inverse_transform_point(const glm::vec3& p) const noexcept {
    return (glm::conjugate(rotation) * (p - position)) / scale;
}

inline glm::vec3 transform::inverse_transform_vector(const glm::vec3& v) const noexcept {
    return (glm::conjugate(rotation) * v) / scale;
}

inline glm::vec3 transform::inverse_transform_direction(const glm::vec3& v) const noexcept {
    return glm::conjugate(rotation) * v;
}

inline glm::quat transform::inverse_transform_direction(const glm::quat& q) const noexcept {
    return glm::conjugate(rotation) * q;
}

inline glm::vec3 transform::inverse_transform_scale(const glm::vec3& s) const noexcept {
    return glm::abs(s / scale);
}

// a after b. Exact for points when a's scale is uniform.
transform compose(const transform& a, const transform& b) noexcept;
// Exact for a uniform scale; with a non-uniform one only the position maps back to the origin.
transform inverse(const transform& t) noexcept;
// t moved so that it maps local_point onto world_point.
transform pivot_keep_point(const transform& t, const glm::vec3& local_point,
                           const glm::vec3& world_point) noexcept;
// t turned so that its rotation times local_rotation is world_rotation.
transform pivot_keep_rotation(const transform& t, const glm::quat& local_rotation,
                              const glm::quat& world_rotation) noexcept;

}  // namespace korva::core

template <>
struct fmt::formatter<korva::core::transform> : korva::core::math::detail::no_spec_formatter {
    template <class FormatContext>
    auto format(const korva::core::transform& t, FormatContext& ctx) const -> decltype(ctx.out()) {
        return fmt::format_to(ctx.out(), "transform(pos={}, rot={}, scale={})", t.position,
                              t.rotation, t.scale);
    }
};
