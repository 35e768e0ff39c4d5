#include "service/modules/sdf_hfx/sdf_hfx.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <boost/describe/enum_to_string.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/matrix.hpp>

namespace korva::modules::sdf_hfx {

namespace {

namespace sdf = core::math::sdf::sdf3;

// Central differences of 2 * 0.0005 along each local axis.
constexpr float k_normal_step = 0.001f;

template <class E>
std::string name_of(E e) {
    if (const char* name = boost::describe::enum_to_string(e, nullptr)) return name;
    return std::to_string(static_cast<std::underlying_type_t<E>>(e));
}

bool finite(const glm::vec3& v) noexcept {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

}  // namespace

std::string to_string(symmetry_mode mode) { return name_of(mode); }
std::string to_string(blending_mode mode) { return name_of(mode); }

sdf_shape default_effect_shape() noexcept {
    return {sdf::primitives::primitive::sphere,
            sdf::primitives::default_parameters(sdf::primitives::primitive::sphere)};
}

void sdf_hfx::update_frame() noexcept {
    const auto& t = frame.of;
    if (t.position == transform.position && t.rotation == transform.rotation &&
        t.scale == transform.scale)
        return;
    frame = {transform, glm::inverse(transform.get_matrix())};
}

cursor_force_result sdf_hfx::get_cursor_force(const glm::vec3& cursor) {
    if (!distance_fn) throw std::logic_error("sdf_hfx: no distance function");
    const sdf::eval::cached_sdf f(*distance_fn);
    update_frame();
    const glm::vec3 p = glm::vec3(frame.to_local * glm::vec4(cursor, 1.f));
    const float d = f(p);
    const glm::vec3 n = sdf::eval::estimate_normal(f, p, k_normal_step);

    float folded = d;
    bool flip = false;
    if (symmetry == symmetry_mode::mirror) {
        folded = std::abs(d);
        flip = d < 0.f;
    } else if (symmetry == symmetry_mode::align) {
        folded = std::abs(d);
    }

    float t = 0.f;
    if (std::abs(d) <= std::numeric_limits<float>::max() && range != 0.f)
        t = std::clamp(folded / range, 0.f, 1.f);
    float e = core::math::apply_easing(t, ease);
    if (reverse_easing) e = 1.f - e;

    const float prev = last_eased;
    const auto& old = last_result;
    cursor_force_result r;
    r.in_range = d >= 0.f && d < range;
    r.range_entered = !old.range_entered && prev <= 0.f && e > prev;
    r.range_exited = !old.range_exited && e <= 0.f && prev > e;
    r.field_entered = !old.field_entered && e >= 1.f && e > prev;
    r.field_exited = !old.field_exited && prev >= 1.f && e < prev;
    last_eased = e;

    r.force = force_scale * e * transform.transform_direction(n);
    if (flip) r.force = -r.force;
    // A NaN here would make the arm refuse the whole tick's sum.
    if (!finite(r.force)) r.force = glm::vec3(0.f);
    last_result = r;
    return r;
}

}  // namespace korva::modules::sdf_hfx
