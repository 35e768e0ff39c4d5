// build: own translation unit

#include "service/serialization/transform_patch.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace {

using korva::core::transform;
using korva::core::math::euler_order;
using korva::serialization::quaternion;
using korva::serialization::serial_options;
using korva::serialization::transform_patch;

std::string json_of(const auto& value) {
    std::string out;
    korva::core::json::write(value, out);
    return out;
}

transform with(glm::vec3 position, glm::quat rotation, glm::vec3 scale) {
    transform t;
    t.position = position;
    t.rotation = rotation;
    t.scale = scale;
    return t;
}

const glm::quat k_identity(1.f, 0.f, 0.f, 0.f);

struct build_case {
    const char* name;
    transform_patch patch;
    const char* json;
};

void PrintTo(const build_case& c, std::ostream* os) {
    *os << c.name;
}

class TransformPatchBuild : public ::testing::TestWithParam<build_case> {};

TEST_P(TransformPatchBuild, LeavesOutNeutralMembers) {
    EXPECT_EQ(json_of(GetParam().patch), GetParam().json);
}

const float nan = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Cases, TransformPatchBuild,
    ::testing::Values(
        build_case{"identity", transform_patch::from(transform::identity(), false), "{}"},
        build_case{"identity_all", transform_patch::from(transform::identity(), true),
                   R"({"position":{"x":0,"y":0,"z":0},"rotation":{"w":1,"x":0,"y":0,"z":0},)"
                   R"("scale":{"x":1,"y":1,"z":1}})"},
        build_case{"tiny_position",
                   transform_patch::from(with({0, 0, 1e-9f}, k_identity, glm::vec3(1)), false),
                   R"({"position":{"x":0,"y":0,"z":1e-09}})"},
        build_case{"negative_zero",
                   transform_patch::from(with({-0.f, 0, 0}, k_identity, glm::vec3(1)), false),
                   "{}"},
        build_case{"nan_position",
                   transform_patch::from(with({nan, 0, 0}, k_identity, glm::vec3(1)), false),
                   R"({"position":{"x":null,"y":0,"z":0}})"},
        build_case{"negated_identity",
                   transform_patch::from(with({}, glm::quat(-1.f, 0, 0, 0), glm::vec3(1)), false),
                   R"({"rotation":{"w":-1,"x":0,"y":0,"z":0}})"},
        build_case{"velocity_unit_scale",
                   transform_patch::from_velocity(with({}, k_identity, glm::vec3(1)), false),
                   R"({"scale":{"x":1,"y":1,"z":1}})"},
        build_case{"velocity_still",
                   transform_patch::from_velocity(with({}, k_identity, glm::vec3(0)), false), "{}"},
        build_case{"rotation_only_plain", transform_patch::rotation_only(k_identity, false), "{}"},
        build_case{"rotation_only_defaults", transform_patch::rotation_only(k_identity, true),
                   R"({"rotation":{"w":1,"x":0,"y":0,"z":0}})"},
        build_case{"rotation_only_all", transform_patch::rotation_only(k_identity, false, true),
                   R"({"position":{"x":0,"y":0,"z":0},"rotation":{"w":1,"x":0,"y":0,"z":0},)"
                   R"("scale":{"x":1,"y":1,"z":1}})"},
        build_case{"shape_ignores_nested",
                   transform_patch::from(
                       transform::identity(),
                       korva::serialization::transform_shape_options{
                           .default_values = false, .all_components = false, .nested_shape = true}),
                   "{}"},
        build_case{"shape_default_values",
                   transform_patch::from(transform::identity(),
                                         korva::serialization::transform_shape_options{
                                             .default_values = true}),
                   R"({"position":{"x":0,"y":0,"z":0},"rotation":{"w":1,"x":0,"y":0,"z":0},)"
                   R"("scale":{"x":1,"y":1,"z":1}})"}));

const glm::quat k_about_y_90(std::cos(0.7853982f), 0.f, std::sin(0.7853982f), 0.f);

TEST(Quaternion, EulerOutputNeedsThePreviewSwitch) {
    serial_options o;
    o.euler.output = true;
    quaternion q = quaternion::from(k_about_y_90);
    q.prepare_euler_output(o);
    EXPECT_FALSE(q.euler);
    o.preview.enabled = true;
    q.prepare_euler_output(o);
    ASSERT_TRUE(q.euler);
    EXPECT_NEAR(q.euler->x, 0.f, 1e-3);
    EXPECT_NEAR(q.euler->y, 90.f, 1e-3);
    EXPECT_NEAR(q.euler->z, 0.f, 1e-3);
    o.euler.output = false;
    q.prepare_euler_output(o);
    EXPECT_FALSE(q.euler);
}

TEST(Quaternion, AsQuatPrefersEulerAndNeverNormalises) {
    const quaternion half{0.5f, 0.f, 0.f, 0.f, {}};
    const glm::quat raw = half.as_quat(true, euler_order::ZXY);
    EXPECT_EQ(raw.w, 0.5f);
    quaternion with_euler{0.5f, 0.f, 0.f, 0.f, glm::vec3(0, 90, 0)};
    const glm::quat deg = with_euler.as_quat(true, euler_order::ZXY);
    EXPECT_TRUE(korva::core::math::is_almost_equal(deg, k_about_y_90, 1e-5f));
    const glm::quat rad = with_euler.as_quat(false, euler_order::ZXY);
    EXPECT_TRUE(korva::core::math::is_almost_equal(
        rad, korva::core::math::euler_rad_to_quat(glm::vec3(0, 90, 0), euler_order::ZXY), 1e-5f));
}

TEST(TransformPatch, ToTransformStartsFromTheIdentity) {
    transform_patch p;
    p.scale = glm::vec3(2.f);
    const transform t = p.to_transform(true, euler_order::ZXY);
    EXPECT_EQ(t.position, glm::vec3(0.f));
    EXPECT_EQ(t.rotation, k_identity);
    EXPECT_EQ(t.scale, glm::vec3(2.f));
}

struct read_case {
    const char* start;  // the patch read over
    const char* text;
    const char* after;
};

void PrintTo(const read_case& c, std::ostream* os) {
    *os << c.text;
}

class TransformPatchRead : public ::testing::TestWithParam<read_case> {};

TEST_P(TransformPatchRead, ReadsOverThePatch) {
    const auto& c = GetParam();
    transform_patch p;
    ASSERT_TRUE(korva::core::json::read(c.start, p).ok());
    ASSERT_TRUE(korva::core::json::read(c.text, p).ok());
    EXPECT_EQ(json_of(p), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransformPatchRead,
    ::testing::Values(
        read_case{"{}", R"({"rotation":{"x":1}})", R"({"rotation":{"w":1,"x":1,"y":0,"z":0}})"},
        read_case{R"({"rotation":{"x":1}})", R"({"rotation":null})", "{}"},
        read_case{R"({"rotation":{"x":1}})", "{}", R"({"rotation":{"w":1,"x":1,"y":0,"z":0}})"},
        read_case{"{}", R"({"scale":{"x":2}})", R"({"scale":{"x":2,"y":0,"z":0}})"},
        read_case{"{}", R"({"rotation":{"euler":{"x":0,"y":90,"z":0}}})",
                  R"({"rotation":{"w":1,"x":0,"y":0,"z":0,"euler":{"x":0,"y":90,"z":0}}})"},
        read_case{"{}", R"({"position":{"x":1},"unknown":[1,{"a":2}],"position":{"y":2}})",
                  R"({"position":{"x":1,"y":2,"z":0}})"}));

TEST(TransformPatch, EulerSentAloneBuildsTheRotation) {
    transform_patch p;
    ASSERT_TRUE(korva::core::json::read(R"({"rotation":{"euler":{"x":0,"y":90,"z":0}}})", p).ok());
    const transform t = p.to_transform(true, euler_order::ZXY);
    EXPECT_TRUE(korva::core::math::is_almost_equal(t.rotation, k_about_y_90, 1e-5f));
}

TEST(PivotPatch, BodyErrors) {
    korva::serialization::pivot_patch p;
    EXPECT_EQ(korva::core::json::read("", p).code, korva::core::json::error_code::no_read_input);
    EXPECT_EQ(korva::core::json::read("[]", p).code, korva::core::json::error_code::expected_brace);
    EXPECT_EQ(json_of(p), "{}");
    ASSERT_TRUE(korva::core::json::read(R"({"position":{"x":1,"y":2,"z":3}} trailing)", p).ok());
    EXPECT_EQ(json_of(p), R"({"position":{"x":1,"y":2,"z":3}})");
}

}  // namespace
