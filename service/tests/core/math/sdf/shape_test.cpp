#include "core/math/sdf/shape.hpp"

#include <gtest/gtest.h>

#include <boost/describe/enum_to_string.hpp>
#include <cmath>
#include <limits>
#include <string_view>

#include "support/glm_expect.hpp"

namespace {

using namespace korva::core::math::sdf::sdf3::primitives;

// Compares every member, in declaration order.
void expect_parameters(const sdf_parameters& actual, const sdf_parameters& expected,
                       const char* label) {
    EXPECT_EQ(actual.r, expected.r) << label;
    EXPECT_EQ(actual.r1, expected.r1) << label;
    EXPECT_EQ(actual.r2, expected.r2) << label;
    EXPECT_EQ(actual.h, expected.h) << label;
    EXPECT_EQ(actual.t, expected.t) << label;
    EXPECT_EQ(actual.e, expected.e) << label;
    EXPECT_EQ(actual.le, expected.le) << label;
    EXPECT_EQ(actual.la, expected.la) << label;
    EXPECT_EQ(actual.lb, expected.lb) << label;
    EXPECT_EQ(actual.w, expected.w) << label;
    EXPECT_EQ(actual.c, expected.c) << label;
    EXPECT_EQ(actual.sc, expected.sc) << label;
    EXPECT_EQ(actual.a, expected.a) << label;
    EXPECT_EQ(actual.b, expected.b) << label;
    EXPECT_EQ(actual.n, expected.n) << label;
}

TEST(ShapeRecord, DefaultsOfTheRecordAndTheShape) {
    const sdf_parameters p;
    EXPECT_EQ(p.r, 1.f);
    EXPECT_EQ(p.r1, 1.f);
    EXPECT_EQ(p.r2, 0.5f);
    EXPECT_EQ(p.h, 0.f);
    EXPECT_EQ(p.t, 0.f);
    EXPECT_EQ(p.e, 0.1f);
    EXPECT_EQ(p.le, 1.f);
    EXPECT_EQ(p.la, 1.f);
    EXPECT_EQ(p.lb, 2.f);
    EXPECT_EQ(p.w, 0.5f);
    EXPECT_EQ(p.c, glm::vec2(0.7071f, 0.7071f));
    EXPECT_EQ(p.sc, glm::vec2(1, 0));
    EXPECT_EQ(p.a, glm::vec3(0));
    EXPECT_EQ(p.b, glm::vec3(0));
    EXPECT_EQ(p.n, glm::vec3(0, 0, 1));
    EXPECT_EQ(shape{}.primitive, primitive::plane);
}

TEST(ShapeRecord, KindNamesAreTheTwentySevenJsonTexts) {
    constexpr std::string_view names[] = {"plane",
                                          "sphere",
                                          "box",
                                          "rounded_box",
                                          "box_frame",
                                          "torus",
                                          "capped_torus",
                                          "link",
                                          "infinite_cylinder",
                                          "cone",
                                          "capped_cone",
                                          "capped_cone_vertical",
                                          "rounded_cone",
                                          "rounded_cone_vertical",
                                          "capsule",
                                          "capsule_vertical",
                                          "capped_cylinder",
                                          "capped_cylinder_vertical",
                                          "rounded_cylinder",
                                          "solid_angle",
                                          "ellipsoid",
                                          "vesica_revolved",
                                          "rhombus",
                                          "pyramid",
                                          "octahedron",
                                          "hexagonal_prism",
                                          "triangular_prism"};
    for (std::size_t i = 0; i < std::size(names); ++i)
        EXPECT_EQ(boost::describe::enum_to_string(static_cast<primitive>(i), ""), names[i]);
    EXPECT_STREQ(boost::describe::enum_to_string(static_cast<primitive>(27), "none"), "none");
}

sdf_parameters with(void (*change)(sdf_parameters&)) {
    sdf_parameters p;
    change(p);
    return p;
}

struct kind_case {
    primitive kind;
    sdf_parameters expected;
};

TEST(ShapeDefaults, EachKindDiffersFromTheRecordAsListed) {
    using v3 = glm::vec3;
    const sdf_parameters record;
    const kind_case cases[] = {
        {primitive::plane, record},
        {primitive::sphere, record},
        {primitive::box, with([](auto& p) { p.b = v3(0.5f); })},
        {primitive::rounded_box, with([](auto& p) {
             p.b = v3(0.5f);
             p.r = 0.1f;
         })},
        {primitive::box_frame, with([](auto& p) { p.b = v3(0.5f); })},
        {primitive::torus, with([](auto& p) { p.r = 2; })},
        {primitive::capped_torus, with([](auto& p) { p.r = 2; })},
        {primitive::link, with([](auto& p) {
             p.r = 2;
             p.r2 = 0.2f;
         })},
        {primitive::infinite_cylinder, with([](auto& p) { p.r = 0.5f; })},
        {primitive::cone, with([](auto& p) { p.h = 1; })},
        {primitive::capped_cone, with([](auto& p) { p.b = v3(0, 1, 0); })},
        {primitive::capped_cone_vertical, with([](auto& p) { p.h = 1; })},
        {primitive::rounded_cone, with([](auto& p) {
             p.b = v3(0, 1, 0);
             p.r1 = 0.5f;
             p.r2 = 0.2f;
         })},
        {primitive::rounded_cone_vertical, with([](auto& p) { p.h = 1; })},
        {primitive::capsule, with([](auto& p) {
             p.a = v3(0, -0.5f, 0);
             p.b = v3(0, 0.5f, 0);
             p.r = 0.5f;
         })},
        {primitive::capsule_vertical, with([](auto& p) {
             p.h = 0.5f;
             p.r = 0.5f;
         })},
        {primitive::capped_cylinder, with([](auto& p) {
             p.a = v3(0, -1, 0);
             p.b = v3(0, 1, 0);
             p.r = 0.5f;
         })},
        {primitive::capped_cylinder_vertical, with([](auto& p) {
             p.h = 1;
             p.r = 0.5f;
         })},
        {primitive::rounded_cylinder, with([](auto& p) {
             p.r1 = 0.5f;
             p.r2 = 0.25f;
             p.h = 0.5f;
         })},
        {primitive::solid_angle, with([](auto& p) { p.r = 0.5f; })},
        {primitive::ellipsoid, with([](auto& p) { p.a = v3(1, 0.5f, 0.5f); })},
        {primitive::vesica_revolved, with([](auto& p) { p.b = v3(0, 1, 0); })},
        {primitive::rhombus, with([](auto& p) {
             p.r = 0.1f;
             p.h = 0.2f;
         })},
        {primitive::pyramid, with([](auto& p) { p.h = 1; })},
        {primitive::octahedron, with([](auto& p) { p.r = 0.5f; })},
        {primitive::hexagonal_prism, with([](auto& p) { p.h = 0.5f; })},
        {primitive::triangular_prism, with([](auto& p) { p.h = 0.5f; })},
        {static_cast<primitive>(27), record},
        {static_cast<primitive>(-1), record},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        expect_parameters(default_parameters(cases[i].kind), cases[i].expected,
                          boost::describe::enum_to_string(cases[i].kind, "outside"));
}

struct merge_case {
    const char* name;
    shape input;
    sdf_parameters expected;
};

TEST(ShapeMerge, OnlyMembersHoldingTheirRecordDefaultTakeTheKindsDefault) {
    const merge_case cases[] = {
        {"rounded box with r = 1",
         {primitive::rounded_box, {}},
         default_parameters(primitive::rounded_box)},
        {"rounded box with r = 0.9999",
         {primitive::rounded_box, with([](auto& p) { p.r = 0.9999f; })},
         with([](auto& p) {
             p.b = glm::vec3(0.5f);
             p.r = 0.9999f;
         })},
        {"capsule given r = 1 counts as not given",
         {primitive::capsule, with([](auto& p) {
              p.r = 1;
              p.a = glm::vec3(0, 0, 0.001f);
          })},
         with([](auto& p) {
             p.r = 0.5f;
             p.a = glm::vec3(0, 0, 0.001f);
             p.b = glm::vec3(0, 0.5f, 0);
         })},
        {"vertical capsule given h = 0",
         {primitive::capsule_vertical, {}},
         default_parameters(primitive::capsule_vertical)},
        {"given r1, r2 and h are kept",
         {primitive::rounded_cylinder, with([](auto& p) {
              p.r1 = 3;
              p.r2 = 4;
              p.h = 5;
          })},
         with([](auto& p) {
             p.r1 = 3;
             p.r2 = 4;
             p.h = 5;
         })},
        {"n, c, sc and the unmerged scalars are taken as given",
         {primitive::box_frame, with([](auto& p) {
              p.n = glm::vec3(0, 1, 0);
              p.c = glm::vec2(1, 2);
              p.sc = glm::vec2(3, 4);
              p.t = 5;
              p.e = 6;
              p.le = 7;
              p.la = 8;
              p.lb = 9;
              p.w = 10;
          })},
         with([](auto& p) {
             p.b = glm::vec3(0.5f);
             p.n = glm::vec3(0, 1, 0);
             p.c = glm::vec2(1, 2);
             p.sc = glm::vec2(3, 4);
             p.t = 5;
             p.e = 6;
             p.le = 7;
             p.la = 8;
             p.lb = 9;
             p.w = 10;
         })},
        {"kind outside the list keeps the record",
         {static_cast<primitive>(40), {}},
         sdf_parameters{}},
    };
    for (const auto& c : cases) expect_parameters(merge_with_defaults(c.input), c.expected, c.name);

    shape torus{primitive::torus,
                with([](auto& p) { p.r = std::numeric_limits<float>::quiet_NaN(); })};
    EXPECT_TRUE(std::isnan(merge_with_defaults(torus).r));
}

}  // namespace
