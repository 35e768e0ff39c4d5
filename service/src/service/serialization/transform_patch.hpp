#pragma once

#include <optional>

#include <boost/describe/class.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "core/json/glm.hpp"
#include "core/math/euler.hpp"
#include "core/math/transform.hpp"
#include "service/serialization/serial_options.hpp"

namespace korva::serialization {

// A rotation on the wire: the scalar first, never normalised; `euler`, when
// present, is a second form of it and wins on input.
struct quaternion {
    float w = 1.f;
    float x = 0.f;
    float y = 0.f;
    float z = 0.f;
    // Angles about X, Y and Z, in the session's unit and order.
    std::optional<glm::vec3> euler;

    // The rotation as received: from `euler` when present, else (x, y, z, w) as is.
    glm::quat as_quat(bool degrees, core::math::euler_order order) const noexcept;
    // Fills `euler` from the four numbers, or clears it when `output` is off.
    void prepare_euler_output(bool output, bool degrees, core::math::euler_order order);
    // Output only with the preview master switch and euler.output both on.
    void prepare_euler_output(const serial_options& options);

    static quaternion from(const glm::quat& q) noexcept { return {q.w, q.x, q.y, q.z, {}}; }
};

// A transform whose members may each be absent.
struct transform_patch {
    std::optional<glm::vec3> position;
    std::optional<quaternion> rotation;
    std::optional<glm::vec3> scale;

    // Members that hold their neutral value are left out unless `include_all`.
    static transform_patch from(const core::transform& t, bool include_all);
    static transform_patch from(const core::transform& t, const transform_shape_options& shape);
    // As from(), but a velocity's neutral scale is zero.
    static transform_patch from_velocity(const core::transform& t, bool include_all);
    static transform_patch from_velocity(const core::transform& t,
                                         const transform_shape_options& shape);
    static transform_patch rotation_only(const glm::quat& q, bool default_values,
                                         bool all_components = false);
    static transform_patch rotation_only(const glm::quat& q, const transform_shape_options& shape);

    // The identity with every present member put in.
    core::transform to_transform(bool degrees, core::math::euler_order order) const noexcept;
};

// A pivot point that may be absent.
struct pivot_patch {
    std::optional<glm::vec3> position;
};

BOOST_DESCRIBE_STRUCT(quaternion, (), (w, x, y, z, euler))
BOOST_DESCRIBE_STRUCT(transform_patch, (), (position, rotation, scale))
BOOST_DESCRIBE_STRUCT(pivot_patch, (), (position))

}  // namespace korva::serialization
