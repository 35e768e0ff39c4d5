#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <glm/gtc/quaternion.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <ostream>

// Readable GoogleTest output for the GLM types (found by argument-dependent lookup).
namespace glm {
inline void PrintTo(const vec2& v, std::ostream* os) {
    *os << fmt::format("vec2({}, {})", v.x, v.y);
}
inline void PrintTo(const vec3& v, std::ostream* os) {
    *os << fmt::format("vec3({}, {}, {})", v.x, v.y, v.z);
}
inline void PrintTo(const quat& q, std::ostream* os) {
    *os << fmt::format("quat(x={}, y={}, z={}, w={})", q.x, q.y, q.z, q.w);
}
}  // namespace glm

namespace korva::test {

namespace detail {
template <class V>
testing::AssertionResult near_components(const V& actual, const V& expected, float tolerance) {
    for (int i = 0; i < V::length(); ++i)
        if (!(std::abs(actual[i] - expected[i]) <= tolerance))
            return testing::AssertionFailure()
                   << testing::PrintToString(actual) << " differs from "
                   << testing::PrintToString(expected) << " by more than " << tolerance;
    return testing::AssertionSuccess();
}
}  // namespace detail

// Component by component, within tolerance.
inline testing::AssertionResult near(const glm::vec3& actual, const glm::vec3& expected,
                                     float tolerance) {
    return detail::near_components(actual, expected, tolerance);
}

inline testing::AssertionResult near(const glm::quat& actual, const glm::quat& expected,
                                     float tolerance) {
    return detail::near_components(actual, expected, tolerance);
}

// The same rotation: q or -q.
inline testing::AssertionResult same_rotation(const glm::quat& actual, const glm::quat& expected,
                                              float tolerance) {
    if (near(actual, expected, tolerance) || near(actual, -expected, tolerance))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << testing::PrintToString(actual) << " is not the rotation "
                                       << testing::PrintToString(expected);
}

}  // namespace korva::test
