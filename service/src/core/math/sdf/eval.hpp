#pragma once

#include <functional>
#include <glm/vec3.hpp>

#include "core/math/sdf/shape.hpp"

namespace korva::core::math::sdf::sdf3::eval {

// Point in the shape's own frame to signed distance, negative inside. Owns its data; pure, so
// any number of threads may call one at once.
using sdf_function = std::function<float(const glm::vec3&)>;

// Refers to a distance function without owning it; the owner keeps the function alive.
class cached_sdf {
public:
    cached_sdf(const sdf_function& function) noexcept : _function(&function) {}

    // An empty function throws std::bad_function_call.
    float operator()(const glm::vec3& p) const { return (*_function)(p); }

private:
    const sdf_function* _function;
};

// Kinds without a formula of their own, and values outside the enumeration, are spheres of
// radius r. Allocates once, here; evaluating allocates nothing.
sdf_function make_sdf(const primitives::shape& s);

// Central differences with step eps, normalised; not divided by the step, so any eps works for
// a linear field. NaN where all six samples are equal.
glm::vec3 estimate_normal(const cached_sdf& sdf, const glm::vec3& p, float eps);

}  // namespace korva::core::math::sdf::sdf3::eval
