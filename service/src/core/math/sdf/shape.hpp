#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <cstdint>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <string>

#include "core/json/meta.hpp"
#include "core/math/format.hpp"

namespace korva::core::math::sdf::sdf3::primitives {

enum class primitive : std::int32_t {
    plane = 0,
    sphere = 1,
    box = 2,
    rounded_box = 3,
    box_frame = 4,
    torus = 5,
    capped_torus = 6,
    link = 7,
    infinite_cylinder = 8,
    cone = 9,
    capped_cone = 10,
    capped_cone_vertical = 11,
    rounded_cone = 12,
    rounded_cone_vertical = 13,
    capsule = 14,
    capsule_vertical = 15,
    capped_cylinder = 16,
    capped_cylinder_vertical = 17,
    rounded_cylinder = 18,
    solid_angle = 19,
    ellipsoid = 20,
    vesica_revolved = 21,
    rhombus = 22,
    pyramid = 23,
    octahedron = 24,
    hexagonal_prism = 25,
    triangular_prism = 26,
};
BOOST_DESCRIBE_ENUM(primitive, plane, sphere, box, rounded_box, box_frame, torus, capped_torus,
                    link, infinite_cylinder, cone, capped_cone, capped_cone_vertical, rounded_cone,
                    rounded_cone_vertical, capsule, capsule_vertical, capped_cylinder,
                    capped_cylinder_vertical, rounded_cylinder, solid_angle, ellipsoid,
                    vesica_revolved, rhombus, pyramid, octahedron, hexagonal_prism,
                    triangular_prism)

// Every kind carries the whole record; lengths are in the shape's own frame. The member
// names are the keys of the parameters' JSON form. A member that holds its record default
// counts as not given (see merge_with_defaults).
struct sdf_parameters {
    float r = 1.f;  // radius; rounding radius of rounded_box
    float r1 = 1.f;
    float r2 = 0.5f;
    float h = 0.f;  // plane offset; segment length (capsule_vertical); half height
                    // (capped_cylinder_vertical)
    float t = 0.f;
    float e = 0.1f;
    float le = 1.f;
    float la = 1.f;
    float lb = 2.f;
    float w = 0.5f;
    glm::vec2 c{0.7071f, 0.7071f};  // 0.7071, not the exact root of one half
    glm::vec2 sc{1.f, 0.f};
    glm::vec3 a{0.f};  // first end point (capsule, capped_cylinder); radii (ellipsoid)
    glm::vec3 b{0.f};  // second end point (capsule, capped_cylinder); half extents (boxes)
    glm::vec3 n{0.f, 0.f, 1.f};  // plane normal; orientation axis of the rotated kinds
};
BOOST_DESCRIBE_STRUCT(sdf_parameters, (), (r, r1, r2, h, t, e, le, la, lb, w, c, sc, a, b, n))

// JSON {"primitive": name, "parameters": {...}}. Reading goes through a free value and
// fails only on malformed JSON: an unknown "primitive" keeps the kind, the parameters are
// reset to the kind's defaults and then read strictly up to the first bad member. Writing
// gives the keys the kind uses ("parameters": null for a kind outside the enumeration).
struct shape {
    sdf3::primitives::primitive primitive = sdf3::primitives::primitive::plane;
    sdf_parameters parameters;
};

// The record defaults with the kind's own differences; a kind outside the enumeration has the
// record defaults.
sdf_parameters default_parameters(sdf3::primitives::primitive kind) noexcept;

// The shape's parameters, each member that still holds its record default replaced by the
// kind's default. Exact comparisons: a NaN passes through.
sdf_parameters merge_with_defaults(const shape& s) noexcept;

}  // namespace korva::core::math::sdf::sdf3::primitives

namespace korva::core::math::sdf::sdf3::primitives::detail {
// The compact JSON text of a shape, "{}" when writing fails.
std::string json_text(const shape& s);
}  // namespace korva::core::math::sdf::sdf3::primitives::detail

template <>
struct korva::core::json::meta<korva::core::math::sdf::sdf3::primitives::shape> {
    static void read(json::reader& r, korva::core::math::sdf::sdf3::primitives::shape& s);
    static void write(json::writer& w, const korva::core::math::sdf::sdf3::primitives::shape& s);
};

template <>
struct fmt::formatter<korva::core::math::sdf::sdf3::primitives::shape>
    : korva::core::math::detail::no_spec_formatter {
    template <class FormatContext>
    auto format(const korva::core::math::sdf::sdf3::primitives::shape& s,
                FormatContext& ctx) const -> decltype(ctx.out()) {
        const auto text = korva::core::math::sdf::sdf3::primitives::detail::json_text(s);
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};
