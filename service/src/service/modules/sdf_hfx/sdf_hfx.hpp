#pragma once

// One signed-distance force effect on an arm of a session: a shape placed in
// the session's workspace whose force ramps with the distance from its
// surface along an easing curve.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/describe/enum.hpp>
#include <fmt/format.h>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "core/math/easing.hpp"
#include "core/math/format.hpp"
#include "core/math/sdf/eval.hpp"
#include "core/math/sdf/shape.hpp"
#include "core/math/transform.hpp"

namespace korva::modules::sdf_hfx {

// How the inside of the shape (negative distance) is treated.
enum class symmetry_mode : std::int32_t { single = 0, mirror = 1, align = 2 };
BOOST_DESCRIBE_ENUM(symmetry_mode, single, mirror, align)

// How an effect's force enters its arm's sum.
enum class blending_mode : std::int32_t { additive = 0, multiply = 1 };
BOOST_DESCRIBE_ENUM(blending_mode, additive, multiply)

// Names, or the number for a value outside the enumeration.
std::string to_string(symmetry_mode mode);
std::string to_string(blending_mode mode);

struct cursor_force_result {
    glm::vec3 force{0.f};  // workspace axes
    bool in_range = false;       // 0 <= signed distance < range
    bool range_entered = false;  // pulses: true for one evaluation at most
    bool range_exited = false;
    bool field_entered = false;
    bool field_exited = false;
};

using sdf_shape = core::math::sdf::sdf3::primitives::shape;

// A sphere with its kind's parameters: the shape of a new effect.
sdf_shape default_effect_shape() noexcept;

struct sdf_hfx {
    std::string id = "undefined";
    sdf_shape shape = default_effect_shape();  // in the effect's local frame
    core::transform transform;                 // local frame in the session's workspace
    float force_scale = 1.f;                   // force at eased value 1
    float range = 1.f;                         // ramp length, local units
    core::math::easing_type ease = core::math::easing_type::linear;
    bool reverse_easing = false;
    symmetry_mode symmetry = symmetry_mode::single;
    blending_mode blend = blending_mode::additive;
    // Evaluation state, read back by the next evaluation.
    float last_eased = 0.f;
    cursor_force_result last_result;
    // Built once from `shape` by the store; copies share it.
    std::shared_ptr<const core::math::sdf::sdf3::eval::sdf_function> distance_fn;
    // The inverse of `transform`'s matrix and the transform it was taken
    // of: the store keeps it with the effect, so the tick's copies need not
    // invert a matrix each; a transform changed since is inverted again.
    struct local_frame {
        core::transform of;
        glm::mat4 to_local{1.f};
    };
    local_frame frame;

    // Cursor in the workspace. Advances the evaluation state; a force that
    // cannot be computed (a flat gradient, degenerate geometry) is zero.
    // Throws std::logic_error without a distance function.
    cursor_force_result get_cursor_force(const glm::vec3& cursor);
    // `frame` brought up to date with `transform`.
    void update_frame() noexcept;
};

}  // namespace korva::modules::sdf_hfx

template <>
struct fmt::formatter<korva::modules::sdf_hfx::symmetry_mode>
    : korva::core::math::detail::enum_name_formatter<korva::modules::sdf_hfx::symmetry_mode> {};
template <>
struct fmt::formatter<korva::modules::sdf_hfx::blending_mode>
    : korva::core::math::detail::enum_name_formatter<korva::modules::sdf_hfx::blending_mode> {};
