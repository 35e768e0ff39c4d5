#include "core/math/sdf/shape.hpp"

namespace korva::core::math::sdf::sdf3::primitives {

sdf_parameters default_parameters(primitive kind) noexcept {
    sdf_parameters p;
    const glm::vec3 half(0.5f);
    const glm::vec3 unit_y(0.f, 1.f, 0.f);
    switch (kind) {
        case primitive::box:
        case primitive::box_frame: p.b = half; break;
        case primitive::rounded_box:
            p.b = half;
            p.r = 0.1f;
            break;
        case primitive::torus:
        case primitive::capped_torus: p.r = 2.f; break;
        case primitive::link:
            p.r = 2.f;
            p.r2 = 0.2f;
            break;
        case primitive::infinite_cylinder:
        case primitive::solid_angle:
        case primitive::octahedron: p.r = 0.5f; break;
        case primitive::cone:
        case primitive::capped_cone_vertical:
        case primitive::rounded_cone_vertical:
        case primitive::pyramid: p.h = 1.f; break;
        case primitive::capped_cone:
        case primitive::vesica_revolved: p.b = unit_y; break;
        case primitive::rounded_cone:
            p.b = unit_y;
            p.r1 = 0.5f;
            p.r2 = 0.2f;
            break;
        case primitive::capsule:
            p.a = glm::vec3(0.f, -0.5f, 0.f);
            p.b = glm::vec3(0.f, 0.5f, 0.f);
            p.r = 0.5f;
            break;
        case primitive::capsule_vertical:
            p.h = 0.5f;
            p.r = 0.5f;
            break;
        case primitive::capped_cylinder:
            p.a = glm::vec3(0.f, -1.f, 0.f);
            p.b = unit_y;
            p.r = 0.5f;
            break;
        case primitive::capped_cylinder_vertical:
            p.h = 1.f;
            p.r = 0.5f;
            break;
        case primitive::rounded_cylinder:
            p.r1 = 0.5f;
            p.r2 = 0.25f;
            p.h = 0.5f;
            break;
        case primitive::ellipsoid: p.a = glm::vec3(1.f, 0.5f, 0.5f); break;
        case primitive::rhombus:
            p.r = 0.1f;
            p.h = 0.2f;
            break;
        case primitive::hexagonal_prism:
        case primitive::triangular_prism: p.h = 0.5f; break;
        case primitive::plane:
        case primitive::sphere: break;
    }
    return p;
}

sdf_parameters merge_with_defaults(const shape& s) noexcept {
    const sdf_parameters record;
    const sdf_parameters kind = default_parameters(s.primitive);
    const auto pick = [](auto given, auto unset, auto fallback) {
        return given == unset ? fallback : given;
    };
    sdf_parameters out = s.parameters;
    out.r = pick(out.r, record.r, kind.r);
    out.r1 = pick(out.r1, record.r1, kind.r1);
    out.r2 = pick(out.r2, record.r2, kind.r2);
    out.h = pick(out.h, record.h, kind.h);
    out.a = pick(out.a, record.a, kind.a);
    out.b = pick(out.b, record.b, kind.b);
    // n, c and sc have no kind of their own, and t to w are taken as given.
    return out;
}

}  // namespace korva::core::math::sdf::sdf3::primitives
