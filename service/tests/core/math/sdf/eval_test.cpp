#include "core/math/sdf/eval.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "core/math/format.hpp"
#include "support/glm_expect.hpp"

namespace {

using namespace korva::core::math::sdf::sdf3;
using primitives::primitive;
using primitives::sdf_parameters;
using primitives::shape;

shape make(primitive kind, void (*change)(sdf_parameters&) = nullptr) {
    shape s{kind, {}};
    if (change) change(s.parameters);
    return s;
}

struct distance_case {
    const char* name;
    shape s;
    glm::vec3 p;
    float expected;
};

class SignedDistance : public testing::TestWithParam<distance_case> {};

TEST_P(SignedDistance, MatchesTheGeometry) {
    const auto& c = GetParam();
    EXPECT_NEAR(eval::make_sdf(c.s)(c.p), c.expected, 1e-5f) << fmt::format("at {}", c.p);
}

const shape offset_plane = make(primitive::plane, [](auto& p) { p.h = 0.5f; });
const shape offset_plane_long_normal = make(primitive::plane, [](auto& p) {
    p.h = 0.5f;
    p.n = glm::vec3(0, 2, 0);
});
const shape capsule_along_z =
    make(primitive::capsule_vertical, [](auto& p) { p.n = glm::vec3(0, 1, 0); });
const shape capsule_unrotated =
    make(primitive::capsule_vertical, [](auto& p) { p.n = glm::vec3(0, 0, -1); });
const shape capsule_diagonal =
    make(primitive::capsule_vertical, [](auto& p) { p.n = glm::vec3(1, 1, 0); });
const shape box_along_x = make(primitive::box, [](auto& p) {
    p.b = glm::vec3(1, 2, 3);
    p.n = glm::vec3(1, 0, 0);
});
const shape box_unrotated = make(primitive::box, [](auto& p) {
    p.b = glm::vec3(1, 2, 3);
    p.n = glm::vec3(0, 0, -1);
});
const shape thin_cylinder = make(primitive::capped_cylinder_vertical, [](auto& p) {
    p.h = 2;
    p.r = 0.25f;
    p.n = glm::vec3(0, 0, -1);
});
const shape ellipsoid_123 = make(primitive::ellipsoid, [](auto& p) {
    p.a = glm::vec3(1, 2, 3);
    p.n = glm::vec3(0, 0, -1);
});
const shape capsule_given_end =
    make(primitive::capsule, [](auto& p) { p.a = glm::vec3(0, 0, 0.001f); });

INSTANTIATE_TEST_SUITE_P(
    Kinds, SignedDistance,
    testing::Values(
        distance_case{"sphere_centre", make(primitive::sphere), {0, 0, 0}, -1},
        distance_case{"sphere_outside", make(primitive::sphere), {3, 0, 0}, 2},
        distance_case{"torus_is_a_sphere_of_two", make(primitive::torus), {0, 0, 0}, -2},
        distance_case{"torus_outside", make(primitive::torus), {3, 0, 0}, 1},
        distance_case{"infinite_cylinder_is_a_sphere_of_half",
                      make(primitive::infinite_cylinder),
                      {0, 0, 0},
                      -0.5f},
        distance_case{
            "octahedron_is_a_sphere_of_half", make(primitive::octahedron), {0, 2, 0}, 1.5f},
        distance_case{"rhombus_is_a_sphere_of_a_tenth", make(primitive::rhombus), {0, 0, 0}, -0.1f},
        distance_case{"cone_is_a_unit_sphere", make(primitive::cone), {0, 0, 2}, 1},
        distance_case{
            "unknown_kind_is_a_unit_sphere", make(static_cast<primitive>(40)), {0, 0, 0}, -1},
        distance_case{"plane_above", offset_plane, {0, 0, 1}, 1.5f},
        distance_case{"plane_offset", offset_plane, {0, 1, 0}, 0.5f},
        distance_case{"plane_normal_is_normalised", offset_plane_long_normal, {0, 1, 0}, 1.5f},
        distance_case{"vertical_capsule_points_down_by_default",
                      make(primitive::capsule_vertical),
                      {0, -0.5f, 0},
                      -0.5f},
        distance_case{
            "vertical_capsule_default_surface", make(primitive::capsule_vertical), {0, 0.5f, 0}, 0},
        distance_case{"vertical_capsule_along_z", capsule_along_z, {0, 0, 0.5f}, -0.5f},
        distance_case{"vertical_capsule_unrotated", capsule_unrotated, {0, 0.5f, 0}, -0.5f},
        distance_case{
            "vertical_capsule_diagonal", capsule_diagonal, {0.35355339f, 0, 0.35355339f}, -0.5f},
        distance_case{"box_along_x_reaches_two_on_x", box_along_x, {2, 0, 0}, 0},
        distance_case{"box_along_x_reaches_three_on_y", box_along_x, {0, 3, 0}, 0},
        distance_case{"box_along_x_reaches_one_on_z", box_along_x, {0, 0, 1}, 0},
        distance_case{"unrotated_box_face", box_unrotated, {2, 0, 0}, 1},
        distance_case{"unrotated_box_inside", box_unrotated, {0, 0, 0}, -1},
        distance_case{"unrotated_box_edge", box_unrotated, {2, 3, 0}, 1.41421356f},
        distance_case{"default_box_is_a_unit_cube", make(primitive::box), {0, 0, 0.75f}, 0.25f},
        distance_case{"rounded_box_face", make(primitive::rounded_box), {1, 0, 0}, 0.5f},
        distance_case{"rounded_box_inside", make(primitive::rounded_box), {0, 0, 0}, -0.5f},
        distance_case{
            "rounded_box_rounded_edge", make(primitive::rounded_box), {1, 1, 0}, 0.74852814f},
        distance_case{"vertical_cylinder_above_the_cap", thin_cylinder, {0, 2.5f, 0}, 0.5f},
        distance_case{"vertical_cylinder_below_the_cap", thin_cylinder, {0, -2.5f, 0}, 0.5f},
        distance_case{"vertical_cylinder_side", thin_cylinder, {0.5f, 0, 0}, 0.25f},
        distance_case{"vertical_cylinder_inside", thin_cylinder, {0, 0, 0}, -0.25f},
        distance_case{"ellipsoid_surface_x", ellipsoid_123, {1, 0, 0}, 0},
        distance_case{"ellipsoid_surface_y", ellipsoid_123, {0, 2, 0}, 0},
        distance_case{"ellipsoid_surface_z", ellipsoid_123, {0, 0, 3}, 0},
        distance_case{"ellipsoid_outside_x", ellipsoid_123, {2, 0, 0}, 1},
        distance_case{"ellipsoid_outside_y", ellipsoid_123, {0, 4, 0}, 2},
        distance_case{"ellipsoid_outside_z", ellipsoid_123, {0, 0, 6}, 3},
        distance_case{"ellipsoid_centre_is_the_smallest_radius_deep",
                      make(primitive::ellipsoid),
                      {0, 0, 0},
                      -0.5f},
        distance_case{
            "capsule_zero_end_takes_the_default", make(primitive::capsule), {0, -1, 0}, 0},
        distance_case{"capsule_given_end_is_kept", capsule_given_end, {0, -1, 0}, 0.5000005f},
        distance_case{"capped_cylinder_centre", make(primitive::capped_cylinder), {0, 0, 0}, -0.5f},
        distance_case{"capped_cylinder_cap", make(primitive::capped_cylinder), {0, 1, 0}, 0},
        distance_case{"capped_cylinder_side", make(primitive::capped_cylinder), {1, 0, 0}, 0.5f},
        distance_case{"capped_cylinder_beyond_the_rim",
                      make(primitive::capped_cylinder),
                      {0.5f + 3, 1 + 4, 0},
                      5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SignedDistanceDegenerate, ParametersWithoutAShapeGiveNonNumbers) {
    const struct {
        const char* name;
        shape s;
    } cases[] = {
        {"zero normal plane", make(primitive::plane, [](auto& p) { p.n = glm::vec3(0); })},
        {"zero normal sphere", make(primitive::sphere, [](auto& p) { p.n = glm::vec3(0); })},
        {"capsule of one point",
         make(primitive::capsule, [](auto& p) { p.a = p.b = glm::vec3(1, 1, 1); })},
        {"cylinder of one point",
         make(primitive::capped_cylinder, [](auto& p) { p.a = p.b = glm::vec3(1, 1, 1); })},
        {"flat ellipsoid", make(primitive::ellipsoid, [](auto& p) { p.a = glm::vec3(1, 0, 1); })},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(std::isfinite(eval::make_sdf(c.s)(glm::vec3(0.3f, 0.2f, 0.1f)))) << c.name;
}

TEST(SignedDistanceFunction, OwnsItsDataAndCopies) {
    shape s = make(primitive::sphere);
    auto f = eval::make_sdf(s);
    s.parameters.r = 5;
    const eval::sdf_function copy = f;
    f = nullptr;
    EXPECT_EQ(copy(glm::vec3(3, 0, 0)), 2.f);
}

TEST(EstimateNormal, IsTheNormalisedCentralDifference) {
    const eval::sdf_function linear = [](const glm::vec3& p) {
        return 2 * p.x + 3 * p.y + 5 * p.z;
    };
    const glm::vec3 expected = glm::vec3(2, 3, 5) / std::sqrt(38.f);
    for (const float eps : {0.001f, 0.5f, 3.f})
        EXPECT_TRUE(
            korva::test::near(eval::estimate_normal(linear, {0, 0, 0}, eps), expected, 1e-5f))
            << eps;
    EXPECT_TRUE(korva::test::near(eval::estimate_normal(linear, {1, -7, 2}, 3.f), expected, 1e-5f));

    const auto sphere = eval::make_sdf(make(primitive::sphere));
    EXPECT_TRUE(
        korva::test::near(eval::estimate_normal(sphere, {0, 2, 0}, 0.001f), {0, 1, 0}, 1e-4f));
    const auto box = eval::make_sdf(make(primitive::box));
    EXPECT_TRUE(
        korva::test::near(eval::estimate_normal(box, {0.1f, 0.2f, -1}, 0.001f), {0, 0, -1}, 1e-4f));
}

TEST(EstimateNormal, FlatFieldGivesNonNumbers) {
    const eval::sdf_function flat = [](const glm::vec3&) { return 4.f; };
    const glm::vec3 n = eval::estimate_normal(flat, {1, 2, 3}, 0.01f);
    EXPECT_TRUE(std::isnan(n.x) && std::isnan(n.y) && std::isnan(n.z));
}

TEST(EstimateNormal, EmptyFunctionThrows) {
    const eval::sdf_function empty;
    EXPECT_THROW((void)eval::estimate_normal(empty, {0, 0, 0}, 0.01f), std::bad_function_call);
}

}  // namespace
