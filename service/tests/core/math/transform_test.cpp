// build: own translation unit

#include "core/math/transform.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <glm/gtc/matrix_access.hpp>
#include <glm/gtc/quaternion.hpp>
#include <limits>

#include "core/json/reader.hpp"
#include "support/glm_expect.hpp"
#include "support/json_text.hpp"

namespace {

using korva::core::transform;
using korva::core::transform_validation;
using korva::core::json::error_code;
using korva::test::json_text;
using korva::test::near;
using korva::test::same_rotation;
namespace json = korva::core::json;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// Built from x, y, z, w, the order the quaternion is stored in.
glm::quat xyzw(float x, float y, float z, float w) { return glm::quat(w, x, y, z); }

transform make(glm::vec3 position, glm::quat rotation, glm::vec3 scale) {
    return {position, rotation, scale};
}

void expect_bitwise_equal(const transform& actual, const transform& expected) {
    EXPECT_EQ(std::memcmp(&actual, &expected, sizeof(transform)), 0)
        << fmt::format("{} vs {}", actual, expected);
}

TEST(TransformLayout, QuaternionIsStoredXyzwAndBuiltWxyz) {
    const glm::quat q(4.f, 1.f, 2.f, 3.f);
    float stored[4];
    std::memcpy(stored, &q, sizeof stored);
    EXPECT_EQ(stored[0], 1.f);
    EXPECT_EQ(stored[1], 2.f);
    EXPECT_EQ(stored[2], 3.f);
    EXPECT_EQ(stored[3], 4.f);
    EXPECT_EQ(q.w, 4.f);
}

TEST(TransformLayout, DefaultIsIdentityAndZeroHasNoScale) {
    expect_bitwise_equal(transform{}, transform::identity());
    const auto zero = transform::zero();
    EXPECT_EQ(zero.position, glm::vec3(0.f));
    EXPECT_EQ(zero.rotation, xyzw(0, 0, 0, 1));
    EXPECT_EQ(zero.scale, glm::vec3(0.f));
}

struct validity_case {
    const char* name;
    transform t;
    transform_validation expected;
};

class TransformValidity : public testing::TestWithParam<validity_case> {};

TEST_P(TransformValidity, ReportsTheFirstFailingGroup) {
    const auto& c = GetParam();
    EXPECT_EQ(c.t.validate(), c.expected);
    EXPECT_EQ(c.t.is_valid(), c.expected == transform_validation::ok);
}

const float max_float = std::numeric_limits<float>::max();

INSTANTIATE_TEST_SUITE_P(
    Cases, TransformValidity,
    testing::Values(
        validity_case{"identity", transform::identity(), transform_validation::ok},
        validity_case{"zero", transform::zero(), transform_validation::invalid_scale},
        validity_case{"largest_float_position",
                      make({max_float, -max_float, 0}, xyzw(0, 0, 0, 1), {1, 1, 1}),
                      transform_validation::ok},
        validity_case{"nan_position", make({nan, 0, 0}, xyzw(0, 0, 0, 1), {1, 1, 1}),
                      transform_validation::invalid_position},
        validity_case{"infinite_position", make({0, -inf, 0}, xyzw(0, 0, 0, 1), {1, 1, 1}),
                      transform_validation::invalid_position},
        validity_case{"short_rotation_within_tolerance",
                      make({}, xyzw(0, 0, 0, 0.9995f), {1, 1, 1}), transform_validation::ok},
        validity_case{"short_rotation_outside_tolerance",
                      make({}, xyzw(0, 0, 0, 0.9994f), {1, 1, 1}),
                      transform_validation::invalid_rotation},
        validity_case{"long_rotation_within_tolerance", make({}, xyzw(0, 0, 0, 1.0004f), {1, 1, 1}),
                      transform_validation::ok},
        validity_case{"negative_unit_rotation", make({}, xyzw(0, 0, 0, -1), {1, 1, 1}),
                      transform_validation::ok},
        validity_case{"zero_rotation", make({}, xyzw(0, 0, 0, 0), {1, 1, 1}),
                      transform_validation::invalid_rotation},
        validity_case{"nan_rotation", make({}, xyzw(nan, 0, 0, 1), {1, 1, 1}),
                      transform_validation::invalid_rotation},
        validity_case{"negative_scale", make({}, xyzw(0, 0, 0, 1), {-2, 1, 1}),
                      transform_validation::ok},
        validity_case{"tiny_scale", make({}, xyzw(0, 0, 0, 1), {1, 1e-13f, 1}),
                      transform_validation::invalid_scale},
        validity_case{"infinite_scale", make({}, xyzw(0, 0, 0, 1), {1, 1, inf}),
                      transform_validation::invalid_scale},
        validity_case{"position_reported_before_rotation_and_scale",
                      make({nan, 0, 0}, xyzw(0, 0, 0, 2), {0, 1, 1}),
                      transform_validation::invalid_position},
        validity_case{"rotation_reported_before_scale", make({}, xyzw(0, 0, 0, 2), {0, 1, 1}),
                      transform_validation::invalid_rotation}),
    [](const auto& info) { return std::string(info.param.name); });

struct repair_case {
    const char* name;
    transform input;
    transform sanitized;
    transform sanitize_once;
    transform sanitize_twice;
};

class TransformRepair : public testing::TestWithParam<repair_case> {};

TEST_P(TransformRepair, SanitizedRepairsAllGroupsAndSanitizeOnlyTheReportedOne) {
    const auto& c = GetParam();
    expect_bitwise_equal(c.input.sanitized(), c.sanitized);
    transform t = c.input;
    t.sanitize();
    expect_bitwise_equal(t, c.sanitize_once);
    t.sanitize();
    expect_bitwise_equal(t, c.sanitize_twice);
}

const glm::quat unit = xyzw(0, 0, 0, 1);

INSTANTIATE_TEST_SUITE_P(
    Cases, TransformRepair,
    testing::Values(repair_case{"faults_in_every_group",
                                make({nan, 0, 0}, xyzw(0, 0, 0, 2), {0, 2, 3}),
                                make({0, 0, 0}, unit, {1, 2, 3}), make({0, 0, 0}, unit, {0, 2, 3}),
                                make({0, 0, 0}, unit, {1, 1, 1})},
                    repair_case{"long_rotation_is_renormalised_by_a_position_repair",
                                make({nan, 2, 3}, xyzw(0, 0, 0, 2), {0, 2, 3}),
                                make({0, 0, 0}, unit, {1, 2, 3}), make({0, 0, 0}, unit, {0, 2, 3}),
                                make({0, 0, 0}, unit, {1, 1, 1})},
                    repair_case{"infinite_scale_becomes_unit", make({1, 2, 3}, unit, {0, 2, inf}),
                                make({1, 2, 3}, unit, {1, 1, 1}), make({1, 2, 3}, unit, {1, 1, 1}),
                                make({1, 2, 3}, unit, {1, 1, 1})},
                    repair_case{"scale_repair_resets_the_whole_scale",
                                make({1, 2, 3}, xyzw(0, 0, 0, 1.0004f), {0, 2, 3}),
                                make({1, 2, 3}, unit, {1, 2, 3}), make({1, 2, 3}, unit, {1, 1, 1}),
                                make({1, 2, 3}, unit, {1, 1, 1})},
                    repair_case{"invalid_rotation_becomes_identity_keeping_the_rest",
                                make({1, 2, 3}, xyzw(0, 0, 0, 2), {-2, 1e-13f, 3}),
                                make({1, 2, 3}, unit, {-2, 1, 3}),
                                make({1, 2, 3}, unit, {-2, 1e-13f, 3}),
                                make({1, 2, 3}, unit, {1, 1, 1})},
                    repair_case{"valid_almost_unit_rotation_is_left_by_sanitize",
                                make({1, 2, 3}, xyzw(0, 0, 0, 1.0004f), {1, 2, 3}),
                                make({1, 2, 3}, unit, {1, 2, 3}),
                                make({1, 2, 3}, xyzw(0, 0, 0, 1.0004f), {1, 2, 3}),
                                make({1, 2, 3}, xyzw(0, 0, 0, 1.0004f), {1, 2, 3})},
                    repair_case{"zero_rotation_with_a_position_fault",
                                make({inf, 0, 0}, xyzw(0, 0, 0, 0), {1, 1, 1}),
                                make({0, 0, 0}, unit, {1, 1, 1}), make({0, 0, 0}, unit, {1, 1, 1}),
                                make({0, 0, 0}, unit, {1, 1, 1})}),
    [](const auto& info) { return std::string(info.param.name); });

// A quarter turn about Z with a non-uniform scale and an offset.
class TransformMapping : public testing::Test {
protected:
    const glm::quat quarter_z = glm::angleAxis(glm::radians(90.f), glm::vec3(0, 0, 1));
    const transform t = make({1, 2, 3}, quarter_z, {2, 3, 4});
};

TEST_F(TransformMapping, MapsScaleThenRotationThenTranslation) {
    EXPECT_TRUE(near(t.transform_point({1, 1, 1}), {-2, 4, 7}, 1e-5f));
    EXPECT_TRUE(near(t.transform_vector({1, 1, 1}), {-3, 2, 4}, 1e-5f));
    EXPECT_TRUE(near(t.transform_direction(glm::vec3(1, 1, 1)), {-1, 1, 1}, 1e-5f));
    EXPECT_EQ(t.transform_scale({1, -1, 0.5f}), glm::vec3(2, 3, 2));

    const glm::vec4 through_matrix = t.get_matrix() * glm::vec4(1, 1, 1, 1);
    EXPECT_TRUE(near(glm::vec3(through_matrix), t.transform_point({1, 1, 1}), 1e-5f));
    EXPECT_EQ(glm::row(t.get_matrix(), 3), glm::vec4(0, 0, 0, 1));
}

TEST_F(TransformMapping, InverseMappingsUndoTheForwardOnes) {
    const glm::vec3 p(0.3f, -1.2f, 2.5f);
    EXPECT_TRUE(near(t.inverse_transform_point(t.transform_point(p)), p, 1e-5f));
    EXPECT_TRUE(near(t.inverse_transform_vector(t.transform_vector(p)), p, 1e-5f));
    EXPECT_TRUE(near(t.inverse_transform_direction(t.transform_direction(p)), p, 1e-5f));
    EXPECT_TRUE(near(t.inverse_transform_scale(t.transform_scale(p)), glm::abs(p), 1e-5f));
}

TEST_F(TransformMapping, RotationsComposeWithTheTransformOnTheLeft) {
    const glm::quat about_x = glm::angleAxis(0.7f, glm::vec3(1, 0, 0));
    EXPECT_TRUE(near(t.transform_direction(about_x), quarter_z * about_x, 1e-6f));
    EXPECT_FALSE(near(t.transform_direction(about_x), about_x * quarter_z, 1e-3f));
    EXPECT_TRUE(
        near(t.inverse_transform_direction(t.transform_direction(about_x)), about_x, 1e-6f));
}

TEST(TransformIdentity, MapsEverythingToItself) {
    const auto id = transform::identity();
    const glm::quat q = glm::angleAxis(0.4f, glm::normalize(glm::vec3(1, 2, 3)));
    for (const glm::vec3 v : {glm::vec3(0), glm::vec3(1, -2, 3), glm::vec3(-1e6f, 5e-4f, 7)}) {
        EXPECT_EQ(id.transform_point(v), v);
        EXPECT_EQ(id.transform_vector(v), v);
        EXPECT_EQ(id.transform_direction(v), v);
        EXPECT_EQ(id.transform_scale(v), glm::abs(v));
        EXPECT_EQ(id.inverse_transform_point(v), v);
        EXPECT_EQ(id.inverse_transform_vector(v), v);
        EXPECT_EQ(id.inverse_transform_scale(v), glm::abs(v));
    }
    EXPECT_TRUE(near(id.transform_direction(q), q, 0));
    EXPECT_TRUE(near(id.inverse_transform_direction(q), q, 0));
}

TEST(TransformCompose, AppliesTheRightOperandFirst) {
    const auto a = make({1, 0, 0}, glm::angleAxis(0.5f, glm::vec3(0, 1, 0)), {2, 2, 2});
    const auto b = make({0, 3, 0}, glm::angleAxis(1.1f, glm::vec3(1, 0, 0)), {1, 2, 3});
    const auto ab = compose(a, b);
    const glm::vec3 p(0.5f, -1, 2);
    EXPECT_TRUE(near(ab.transform_point(p), a.transform_point(b.transform_point(p)), 1e-5f));
    EXPECT_EQ(ab.scale, glm::vec3(2, 4, 6));
}

TEST(TransformCompose, WithIdentityRenormalisesTheRotation) {
    const auto t = make({1, 2, 3}, xyzw(0, 0, 0, 2), {1, 2, 3});
    const auto c = compose(transform::identity(), t);
    EXPECT_EQ(c.position, t.position);
    EXPECT_TRUE(near(c.rotation, unit, 0));
    EXPECT_EQ(c.scale, t.scale);
}

TEST(TransformInverse, UndoesAUniformScale) {
    const auto t =
        make({1, -2, 3}, glm::angleAxis(0.9f, glm::normalize(glm::vec3(1, 1, 0))), {2, 2, 2});
    for (const auto& c : {compose(t, inverse(t)), compose(inverse(t), t)}) {
        EXPECT_TRUE(near(c.position, glm::vec3(0), 1e-5f));
        EXPECT_TRUE(same_rotation(c.rotation, unit, 1e-6f));
        EXPECT_TRUE(near(c.scale, glm::vec3(1), 1e-6f));
    }
}

TEST(TransformInverse, NonUniformScaleMapsOnlyThePositionBack) {
    const auto t = make({1, -2, 3}, glm::angleAxis(0.9f, glm::vec3(0, 0, 1)), {1, 2, 4});
    const auto inv = inverse(t);
    EXPECT_TRUE(near(inv.transform_point(t.position), glm::vec3(0), 1e-6f));
    EXPECT_TRUE(near(inv.position, -inv.transform_vector(t.position), 1e-6f));
    const auto c = compose(t, inv);
    EXPECT_TRUE(same_rotation(c.rotation, unit, 1e-6f));
    EXPECT_EQ(c.scale, glm::vec3(1));
    EXPECT_GT(glm::length(c.position), 0.1f);
}

TEST(TransformInverse, ZeroScaleIsNotGuarded) {
    const auto inv = inverse(make({1, 2, 3}, unit, {0, 1, 1}));
    EXPECT_TRUE(std::isinf(inv.scale.x));
    EXPECT_TRUE(std::isnan(inv.position.x));
}

TEST(TransformPivot, KeepPointMapsTheLocalPointOntoTheWorldPoint) {
    const auto t = make({5, 5, 5}, glm::angleAxis(1.2f, glm::vec3(0, 1, 0)), {2, 1, 3});
    const glm::vec3 local(1, 2, 3), world(-4, 0, 9);
    const auto moved = pivot_keep_point(t, local, world);
    EXPECT_TRUE(near(moved.transform_point(local), world, 1e-5f));
    EXPECT_EQ(moved.rotation, t.rotation);
    EXPECT_EQ(moved.scale, t.scale);
}

TEST(TransformPivot, KeepRotationIgnoresTheOwnRotation) {
    const auto t = make({5, 5, 5}, glm::angleAxis(1.2f, glm::vec3(0, 1, 0)), {2, 1, 3});
    const glm::quat a = glm::angleAxis(0.3f, glm::vec3(1, 0, 0));
    const glm::quat world = glm::angleAxis(-0.8f, glm::vec3(0, 0, 1));
    EXPECT_TRUE(same_rotation(pivot_keep_rotation(t, a, a).rotation, unit, 1e-6f));
    const auto turned = pivot_keep_rotation(t, a, world);
    EXPECT_TRUE(same_rotation(turned.rotation * a, world, 1e-6f));
    EXPECT_EQ(turned.position, t.position);
    EXPECT_EQ(turned.scale, t.scale);
}

TEST(TransformText, PrintsPositionRotationAndScale) {
    EXPECT_EQ(fmt::format("{}", transform::identity()),
              "transform(pos=vec3(0.000, 0.000, 0.000), rot=quat(1.000, 0.000, 0.000, 0.000), "
              "scale=vec3(1.000, 1.000, 1.000))");
    EXPECT_EQ(
        fmt::format("{}", make({1.5f, -2, 0.0004f}, xyzw(0.1f, 0.2f, 0.3f, 0.9f), {-2, 1, 1})),
        "transform(pos=vec3(1.500, -2.000, 0.000), rot=quat(0.900, 0.100, 0.200, 0.300), "
        "scale=vec3(-2.000, 1.000, 1.000))");
}

TEST(TransformJson, WritesAllThreeMembersNestedInOrder) {
    EXPECT_EQ(json_text(transform::identity()),
              R"({"position":{"x":0,"y":0,"z":0},"rotation":{"x":0,"y":0,"z":0,"w":1},)"
              R"("scale":{"x":1,"y":1,"z":1}})");
    EXPECT_EQ(json_text(make({1.5f, -2, 0.1f}, xyzw(0.1f, 0.2f, 0.3f, 0.9f), {-2, nan, 1e-13f})),
              R"({"position":{"x":1.5,"y":-2,"z":0.1},"rotation":{"x":0.1,"y":0.2,"z":0.3,"w":0.9},)"
              R"("scale":{"x":-2,"y":null,"z":1e-13}})");
}

TEST(TransformJson, RoundTripsBitForBit) {
    const transform t = make({1.5f, -2.25f, 1e-7f}, xyzw(0.1f, -0.2f, 0.3f, 0.9f), {-2, 3, 0.001f});
    transform back = transform::zero();
    ASSERT_TRUE(json::read(json_text(t), back).ok());
    expect_bitwise_equal(back, t);
}

struct transform_read_case {
    const char* text;
    error_code code;
    transform expected;  // read over the identity
};

TEST(TransformJson, ReadsKeysInAnyOrderOverTheTarget) {
    const glm::vec3 zero(0), one(1);
    const glm::quat unit = xyzw(0, 0, 0, 1);
    const transform_read_case cases[] = {
        {R"({"scale": {"x": 2}})", error_code::none, make(zero, unit, {2, 1, 1})},
        {R"({"rotation":{"w":0.5,"x":0.5},"position":{"z":3,"x":1}})", error_code::none,
         make({1, 0, 3}, xyzw(0.5f, 0, 0, 0.5f), one)},
        {"{}", error_code::none, transform::identity()},
        // Unknown and differently cased keys are skipped whole; nothing is validated.
        {R"({"Position":{"x":1},"extra":[1,{"a":"}"}],"scale":{"y":0}})", error_code::none,
         make(zero, unit, {1, 0, 1})},
        {R"({"position":{"x":1},"position":{"y":2}})", error_code::none, make({1, 2, 0}, unit, one)},
        // The first error ends the read; members read before it stay.
        {R"({"position": [1, 2, 3]})", error_code::expected_brace, transform::identity()},
        {"[]", error_code::expected_brace, transform::identity()},
        {R"({"position":{"x":4},"scale":{"x":"2"}})", error_code::parse_number_failure,
         make({4, 0, 0}, unit, one)},
        {R"({"rotation":{"w":null}})", error_code::parse_number_failure, transform::identity()},
        {R"({"scale" {"x":2}})", error_code::expected_colon, transform::identity()},
        {R"({scale:{"x":2}})", error_code::expected_quote, transform::identity()},
        {R"({"position":{"x":4} "scale":{"x":2}})", error_code::expected_comma,
         make({4, 0, 0}, unit, one)},
        {R"({"position":{"x":4 "y":1}})", error_code::expected_comma, make({4, 0, 0}, unit, one)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        transform t = transform::identity();
        EXPECT_EQ(json::error_name(json::read(c.text, t).code), json::error_name(c.code));
        expect_bitwise_equal(t, c.expected);
    }
}

}  // namespace
