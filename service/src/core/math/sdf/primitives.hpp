#pragma once

// The distance evaluators: each takes a point in its own frame and returns the signed distance
// to its surface, negative inside.

#include <algorithm>
#include <cmath>
#include <glm/common.hpp>
#include <glm/geometric.hpp>
#include <glm/mat3x3.hpp>
#include <glm/matrix.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace korva::core::math::sdf::sdf3::primitives {

namespace detail {
inline float max_component(const glm::vec3& v) noexcept { return std::max({v.x, v.y, v.z}); }
}  // namespace detail

struct plane {
    glm::vec3 n{0.f, 0.f, 1.f};  // unit normal
    float h = 0.f;               // offset along it

    float operator()(const glm::vec3& p) const noexcept { return glm::dot(p, n) + h; }
};

struct sphere {
    float r = 1.f;

    float operator()(const glm::vec3& p) const noexcept { return glm::length(p) - r; }
};

struct box {
    glm::vec3 b{0.5f};  // half extents

    float operator()(const glm::vec3& p) const noexcept {
        const glm::vec3 d = glm::abs(p) - b;
        return glm::length(glm::max(d, 0.f)) + std::min(detail::max_component(d), 0.f);
    }
};

struct rounded_box {
    glm::vec3 b{0.5f};  // half extents, rounding included
    float r = 0.1f;     // rounding radius

    float operator()(const glm::vec3& p) const noexcept {
        const glm::vec3 d = glm::abs(p) - b + r;
        return glm::length(glm::max(d, 0.f)) + std::min(detail::max_component(d), 0.f) - r;
    }
};

// An approximation; exact on the surface.
struct ellipsoid {
    glm::vec3 a{1.f, 0.5f, 0.5f};  // radii

    float operator()(const glm::vec3& p) const noexcept {
        const float k0 = glm::length(p / a);
        const float k1 = glm::length(p / (a * a));
        // The formula is 0/0 at the centre, where the nearest surface point is the smallest radius.
        if (k1 == 0.f) return -std::min({std::abs(a.x), std::abs(a.y), std::abs(a.z)});
        return k0 * (k0 - 1.f) / k1;
    }
};

// The segment from the origin to (0, h, 0), thickened by r.
struct capsule_vertical {
    float h = 0.5f;
    float r = 0.5f;

    float operator()(glm::vec3 p) const noexcept {
        // GLM's clamp stays defined for a negative h.
        p.y -= glm::clamp(p.y, 0.f, h);
        return glm::length(p) - r;
    }
};

// Radius r about the y axis, from y = -h to y = +h.
struct capped_cylinder_vertical {
    float h = 1.f;
    float r = 0.5f;

    float operator()(const glm::vec3& p) const noexcept {
        const glm::vec2 d(glm::length(glm::vec2(p.x, p.z)) - r, std::abs(p.y) - h);
        return std::min(std::max(d.x, d.y), 0.f) + glm::length(glm::max(d, 0.f));
    }
};

// The segment from a to b, thickened by r.
struct capsule {
    glm::vec3 a{0.f, -0.5f, 0.f};
    glm::vec3 b{0.f, 0.5f, 0.f};
    float r = 0.5f;

    float operator()(const glm::vec3& p) const noexcept {
        const glm::vec3 pa = p - a, ba = b - a;
        const float k = glm::clamp(glm::dot(pa, ba) / glm::dot(ba, ba), 0.f, 1.f);
        return glm::length(pa - k * ba) - r;
    }
};

// Radius r about the segment from a to b, with flat caps at both ends.
struct capped_cylinder {
    glm::vec3 a{0.f, -1.f, 0.f};
    glm::vec3 b{0.f, 1.f, 0.f};
    float r = 0.5f;

    float operator()(const glm::vec3& p) const noexcept {
        const glm::vec3 ba = b - a, pa = p - a;
        const float baba = glm::dot(ba, ba);
        const float paba = glm::dot(pa, ba);
        const float x = glm::length(pa * baba - ba * paba) - r * baba;
        const float y = std::abs(paba - 0.5f * baba) - 0.5f * baba;
        const float x2 = x * x;
        const float y2 = y * y * baba;
        const double d = std::max(x, y) < 0.f
                             ? -static_cast<double>(std::min(x2, y2))
                             : (x > 0.f ? double{x2} : 0.0) + (y > 0.f ? double{y2} : 0.0);
        const double sign = static_cast<double>((d > 0.0) - (d < 0.0));
        return static_cast<float>(sign * std::sqrt(std::abs(d)) / double{baba});
    }
};

}  // namespace korva::core::math::sdf::sdf3::primitives

namespace korva::core::math::sdf::sdf3::transform {

// Evaluates the wrapped primitive in the frame that m orients.
template <class Primitive>
struct op_rotate {
    Primitive primitive;
    glm::mat3 m{1.f};
    // m is not taken to be a rotation: inverted, not transposed. Taken once
    // here, as a distance function is evaluated seven times an effect a tick;
    // set it again with m.
    glm::mat3 inverse = glm::inverse(m);

    float operator()(const glm::vec3& p) const noexcept { return primitive(inverse * p); }
};

}  // namespace korva::core::math::sdf::sdf3::transform
