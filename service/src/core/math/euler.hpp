#pragma once

#include <fmt/format.h>

#include <array>
#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <cstdint>
#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>
#include <optional>
#include <string_view>

#include "core/json/glm.hpp"
#include "core/math/format.hpp"

namespace korva::core::math {

// Tait-Bryan orders; the letters name the factors of the quaternion product, left to right.
enum class euler_order : std::uint8_t { XYZ = 0, XZY = 1, YXZ = 2, YZX = 3, ZXY = 4, ZYX = 5 };
BOOST_DESCRIBE_ENUM(euler_order, XYZ, XZY, YXZ, YZX, ZXY, ZYX)

// Exactly three characters, compared without regard to case.
std::optional<euler_order> euler_order_from_string(std::string_view text) noexcept;

// Euler angles are indexed by axis whatever the order: x about X, y about Y, z about Z, radians.
// An order outside the enumeration gives the identity.
glm::quat euler_rad_to_quat(const glm::vec3& angles, euler_order order) noexcept;
// q is taken as unit length. No gimbal-lock handling. An unknown order gives zero angles.
glm::vec3 quat_to_euler_rad(const glm::quat& q, euler_order order) noexcept;

// |a - b| < epsilon.
bool is_almost_equal(float a, float b, float epsilon) noexcept;
bool is_almost_equal(double a, double b, double epsilon) noexcept;
// Every component.
bool is_almost_equal(const glm::vec3& a, const glm::vec3& b, float epsilon) noexcept;
// Same orientation: q and -q are equal; both are normalised first.
bool is_almost_equal(const glm::quat& a, const glm::quat& b, float epsilon) noexcept;

// Radians in [0, pi] between two orientations.
float angle_between(const glm::quat& a, const glm::quat& b) noexcept;

// Three per-joint values (the arm's joint angles or torques); no order and no unit of its own.
// JSON {"a0","a1","a2"}. Commands that take either one or a vec3 read a
// std::variant<glm::vec3, angles3>: the first of its keys picks the type, {} a vec3.
struct angles3 {
    float a0 = 0.f;
    float a1 = 0.f;
    float a2 = 0.f;

    constexpr angles3() noexcept = default;
    constexpr angles3(float v0, float v1, float v2) noexcept : a0(v0), a1(v1), a2(v2) {}
    constexpr explicit angles3(const std::array<float, 3>& v) noexcept
        : a0(v[0]), a1(v[1]), a2(v[2]) {}
    constexpr explicit angles3(const glm::vec3& v) noexcept : a0(v.x), a1(v.y), a2(v.z) {}
};
BOOST_DESCRIBE_STRUCT(angles3, (), (a0, a1, a2))

}  // namespace korva::core::math

template <>
struct fmt::formatter<korva::core::math::angles3> : korva::core::math::detail::no_spec_formatter {
    template <class FormatContext>
    auto format(const korva::core::math::angles3& a, FormatContext& ctx) const
        -> decltype(ctx.out()) {
        return fmt::format_to(ctx.out(), "angles3({:.3f}, {:.3f}, {:.3f})", a.a0, a.a1, a.a2);
    }
};

template <>
struct fmt::formatter<korva::core::math::euler_order>
    : korva::core::math::detail::enum_name_formatter<korva::core::math::euler_order> {};
