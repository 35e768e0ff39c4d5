#pragma once

// JSON forms of the GLM values: objects of numbers, no array form.
//   glm::vec2 {"x","y"}   glm::vec3 {"x","y","z"}   glm::quat {"x","y","z","w"}
// glm::quat stores x, y, z, w (the scalar last, as written here) although its
// constructor takes w first. Unknown keys are skipped, or fail the read under
// json::strict.

#include <glm/ext/quaternion_float.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "core/json/meta.hpp"

template <>
struct korva::core::json::meta<glm::vec2> {
    static constexpr auto fields = json::fields("x", &glm::vec2::x, "y", &glm::vec2::y);
};

template <>
struct korva::core::json::meta<glm::vec3> {
    static constexpr auto fields =
        json::fields("x", &glm::vec3::x, "y", &glm::vec3::y, "z", &glm::vec3::z);
};

template <>
struct korva::core::json::meta<glm::quat> {
    static constexpr auto fields = json::fields("x", &glm::quat::x, "y", &glm::quat::y, "z",
                                                &glm::quat::z, "w", &glm::quat::w);
};
