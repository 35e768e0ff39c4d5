#include "core/math/euler.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <glm/gtc/quaternion.hpp>
#include <optional>
#include <string>
#include <variant>

#include "core/json/reader.hpp"
#include "support/glm_expect.hpp"
#include "support/json_read.hpp"
#include "support/json_text.hpp"

namespace {

using namespace korva::core::math;
using korva::core::json::error_code;
using korva::test::json_text;
using korva::test::near;
using korva::test::same_rotation;
namespace json = korva::core::json;

constexpr float pi = 3.14159265f;

glm::quat xyzw(float x, float y, float z, float w) { return glm::quat(w, x, y, z); }

glm::quat about(float angle, float x, float y, float z) {
    return glm::angleAxis(angle, glm::vec3(x, y, z));
}

struct order_text_case {
    const char* text;
    std::optional<euler_order> expected;
};

class EulerOrderText : public testing::TestWithParam<order_text_case> {};

TEST_P(EulerOrderText, ReadsThreeLettersWithoutRegardToCase) {
    EXPECT_EQ(euler_order_from_string(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, EulerOrderText,
    testing::Values(order_text_case{"XYZ", euler_order::XYZ},
                    order_text_case{"xzy", euler_order::XZY},
                    order_text_case{"YxZ", euler_order::YXZ},
                    order_text_case{"YZX", euler_order::YZX},
                    order_text_case{"zxy", euler_order::ZXY},
                    order_text_case{"ZYX", euler_order::ZYX}, order_text_case{"ZX", std::nullopt},
                    order_text_case{"ZXYX", std::nullopt}, order_text_case{"XXY", std::nullopt},
                    order_text_case{"", std::nullopt}, order_text_case{"ZX ", std::nullopt}));

struct order_case {
    euler_order order;
    // The factors of the product, left to right, as axis indices.
    int first, second, third;
};

class EulerOrders : public testing::TestWithParam<order_case> {};

TEST_P(EulerOrders, AnglesBecomeTheProductOfTheAxisTurnsInOrder) {
    const auto& c = GetParam();
    const glm::vec3 angles(0.3f, -0.5f, 0.7f);
    const auto turn = [&](int axis) {
        glm::vec3 unit(0.f);
        unit[axis] = 1.f;
        return glm::angleAxis(angles[axis], unit);
    };
    EXPECT_TRUE(near(euler_rad_to_quat(angles, c.order),
                     turn(c.first) * turn(c.second) * turn(c.third), 1e-6f));
}

TEST_P(EulerOrders, QuaternionsComeBackAsTheirAngles) {
    const auto order = GetParam().order;
    for (const glm::vec3 angles : {glm::vec3(0.3f, -0.5f, 0.7f), glm::vec3(-1.4f, 1.2f, 1.45f),
                                   glm::vec3(0.f), glm::vec3(1.f, -1.5f, -0.1f)}) {
        const glm::quat q = euler_rad_to_quat(angles, order);
        EXPECT_TRUE(near(quat_to_euler_rad(q, order), angles, 1e-5f)) << fmt::format("{}", angles);
    }
}

TEST_P(EulerOrders, CloseToGimbalLockTheAnglesStillComeBack) {
    const auto& c = GetParam();
    glm::vec3 angles(0.4f);
    angles[c.second] = pi / 2 - 0.01f;
    const glm::quat q = euler_rad_to_quat(angles, c.order);
    EXPECT_TRUE(near(quat_to_euler_rad(q, c.order), angles, 1e-4f));
    EXPECT_TRUE(same_rotation(euler_rad_to_quat(quat_to_euler_rad(q, c.order), c.order), q, 1e-5f));
}

INSTANTIATE_TEST_SUITE_P(
    All, EulerOrders,
    testing::Values(order_case{euler_order::XYZ, 0, 1, 2}, order_case{euler_order::XZY, 0, 2, 1},
                    order_case{euler_order::YXZ, 1, 0, 2}, order_case{euler_order::YZX, 1, 2, 0},
                    order_case{euler_order::ZXY, 2, 0, 1}, order_case{euler_order::ZYX, 2, 1, 0}));

TEST(EulerConversion, GoldenValues) {
    const glm::vec3 angles(0.3f, -0.5f, 0.7f);
    EXPECT_TRUE(near(euler_rad_to_quat(angles, euler_order::XYZ),
                     xyzw(0.05213f, -0.27944f, 0.29378f, 0.91263f), 1e-5f));
    EXPECT_TRUE(near(euler_rad_to_quat(angles, euler_order::ZXY),
                     xyzw(0.2199f, -0.18015f, 0.29378f, 0.91263f), 1e-5f));
}

TEST(EulerConversion, AtGimbalLockTheOuterAnglesAreLost) {
    const glm::quat q = euler_rad_to_quat({0.4f, pi / 2, 0.4f}, euler_order::XYZ);
    EXPECT_TRUE(near(quat_to_euler_rad(q, euler_order::XYZ), {0.f, 1.5703f, 0.f}, 1e-3f));
}

TEST(EulerConversion, UnknownOrderGivesIdentityAndZeroAngles) {
    const auto unknown = static_cast<euler_order>(6);
    EXPECT_EQ(euler_rad_to_quat({0.3f, 0.2f, 0.1f}, unknown), xyzw(0, 0, 0, 1));
    EXPECT_EQ(quat_to_euler_rad(about(0.5f, 1, 0, 0), unknown), glm::vec3(0.f));
}

struct almost_case {
    const char* name;
    bool result;
};

TEST(AlmostEqual, ScalarsAndVectorsAreStrictQuaternionsInclusive) {
    const glm::quat q = about(0.8f, 0, 1, 0);
    const glm::quat half = xyzw(1, 0, 0, 1);
    const float dot = glm::normalize(half).w;  // against the identity
    const almost_case cases[] = {
        {"floats within", is_almost_equal(1.f, 1.0000005f, 1e-6f)},
        {"doubles within", is_almost_equal(0.1, 0.14, 0.05)},
        {"vectors within",
         is_almost_equal(glm::vec3(1, 2, 3), glm::vec3(1.005f, 2, 2.995f), 0.01f)},
        {"q and -q", is_almost_equal(q, -q, 1e-6f)},
        {"zero is the identity", is_almost_equal(xyzw(0, 0, 0, 0), xyzw(0, 0, 0, 1), 1e-6f)},
        {"length is ignored", is_almost_equal(xyzw(0, 0, 0, 5), xyzw(0, 0, 0, 1), 1e-6f)},
        {"equal quaternions with zero epsilon", is_almost_equal(q, q, 0.f)},
        {"dot exactly one minus epsilon", is_almost_equal(xyzw(0, 0, 0, 1), half, 1.f - dot)},
    };
    for (const auto& c : cases) EXPECT_TRUE(c.result) << c.name;

    const almost_case not_equal[] = {
        {"floats exactly epsilon apart", is_almost_equal(1.f, 1.5f, 0.5f)},
        {"equal floats with zero epsilon", is_almost_equal(1.f, 1.f, 0.f)},
        {"doubles exactly epsilon apart", is_almost_equal(1.0, 1.5, 0.5)},
        {"one vector component off",
         is_almost_equal(glm::vec3(1, 2, 3), glm::vec3(1, 2.02f, 3), 0.01f)},
        {"dot just below one minus epsilon",
         is_almost_equal(xyzw(0, 0, 0, 1), half, 1.f - std::nextafter(dot, 1.f))},
        {"different rotations", is_almost_equal(q, about(0.9f, 0, 1, 0), 1e-4f)},
    };
    for (const auto& c : not_equal) EXPECT_FALSE(c.result) << c.name;
}

TEST(AngleBetween, IsTheTurnBetweenOrientations) {
    const glm::quat id = xyzw(0, 0, 0, 1);
    const struct {
        glm::quat a, b;
        float expected;
    } cases[] = {
        {id, id, 0.f},
        {id, about(pi / 2, 0, 0, 1), pi / 2},
        {id, about(pi, 1, 0, 0), pi},
        {id, about(3 * pi / 2, 0, 1, 0), pi / 2},
        {about(0.7f, 1, 0, 0), -about(0.7f, 1, 0, 0), 0.f},
        {2.f * id, 3.f * about(0.5f, 0, 0, 1), 0.5f},
    };
    for (const auto& c : cases) EXPECT_NEAR(angle_between(c.a, c.b), c.expected, 1e-3f);
}

TEST(Angles3, IsBuiltFromFloatsArraysAndVectors) {
    const angles3 from_floats(1, 2, 3);
    const angles3 from_array(std::array<float, 3>{4, 5, 6});
    const angles3 from_vector(glm::vec3(7, 8, 9));
    EXPECT_EQ(fmt::format("{} {} {} {}", angles3{}, from_floats, from_array, from_vector),
              "angles3(0.000, 0.000, 0.000) angles3(1.000, 2.000, 3.000) "
              "angles3(4.000, 5.000, 6.000) angles3(7.000, 8.000, 9.000)");
}

struct quat_text_case {
    const char* pattern;
    glm::quat q;
    const char* expected;
};

class QuaternionText : public testing::TestWithParam<quat_text_case> {};

TEST_P(QuaternionText, FollowsTheFormatOptions) {
    const auto& c = GetParam();
    EXPECT_EQ(fmt::format(fmt::runtime(c.pattern), c.q), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, QuaternionText,
    testing::Values(
        quat_text_case{"{}", xyzw(0, 0, 0, 1), "quat(1.000, 0.000, 0.000, 0.000)"},
        quat_text_case{"{:q}", xyzw(0.1f, 0.2f, 0.3f, 0.9f), "quat(0.900, 0.100, 0.200, 0.300)"},
        quat_text_case{"{:q::.5f}", xyzw(0.1f, 0.2f, 0.3f, 0.9f),
                       "quat(0.90000, 0.10000, 0.20000, 0.30000)"},
        quat_text_case{"{::d}", xyzw(0, 0, 0, 1), "quat(1.000, 0.000, 0.000, 0.000)"},
        quat_text_case{"{:q::}", xyzw(0, 0.5f, 0, 1), "quat(1, 0, 0.5, 0)"},
        // Yaw is asin of a negated zero here.
        quat_text_case{"{:e}", about(0.5f, 1, 0, 0), "euler(0.500, -0.000, 0.000)"},
        quat_text_case{"{:e:d}", about(0.5f, 1, 0, 0), "euler(28.648, -0.000, 0.000)"},
        quat_text_case{"{:e:d:.1f}", about(-0.5f, 0, 0, 1), "euler(0.0, -0.0, -28.6)"},
        quat_text_case{"{:e::.2f}", about(0.25f, 0, 1, 0), "euler(0.00, 0.25, 0.00)"},
        // GLM's own pitch, yaw and roll convention.
        quat_text_case{"{:e}", glm::quat(glm::vec3(0.1f, 0.2f, 0.3f)),
                       "euler(0.100, 0.200, 0.300)"},
        quat_text_case{"{:e::.2f}", about(pi / 2, 0, 1, 0), "euler(0.00, 1.57, 0.00)"}));

TEST(QuaternionText, FormatOptionsAreCheckedWhenTheProgramIsBuilt) {
    const glm::quat q = about(0.5f, 1, 0, 0);
    EXPECT_EQ(fmt::format("{:e:d:.0f} {:q::.1f}", q, q),
              "euler(29, -0, 0) quat(1.0, 0.2, 0.0, 0.0)");
}

TEST(QuaternionText, RejectsOtherFormatOptions) {
    const glm::quat q = xyzw(0, 0, 0, 1);
    for (const char* pattern : {"{:x}", "{:e:x}", "{:qd}", "{:e:d:Q}", "{:ee}"})
        EXPECT_THROW((void)fmt::format(fmt::runtime(pattern), q), fmt::format_error) << pattern;
}

TEST(VectorText, ThreeDecimalsAndNoFormatOptions) {
    EXPECT_EQ(fmt::format("{}", glm::vec3(1, -2.5f, 0.0004f)), "vec3(1.000, -2.500, 0.000)");
    EXPECT_THROW((void)fmt::format(fmt::runtime("{:.1f}"), glm::vec3(1)), fmt::format_error);
}

TEST(EulerOrderText, PrintsTheName) {
    EXPECT_EQ(fmt::format("{} {}", euler_order::ZXY, static_cast<euler_order>(9)), "ZXY 9");
}

glm::vec3 values_of(const angles3& a) { return {a.a0, a.a1, a.a2}; }

TEST(Angles3Json, WritesAllThreeKeysInOrder) {
    EXPECT_EQ(json_text(angles3(1, -0.5f, 0.1f)), R"({"a0":1,"a1":-0.5,"a2":0.1})");
    EXPECT_EQ(json_text(angles3{}), R"({"a0":0,"a1":0,"a2":0})");
    EXPECT_EQ(json_text(std::optional<angles3>()), "null");
}

struct angles_read_case {
    const char* text;
    error_code code;
    glm::vec3 expected;  // read over (1, 2, 3)
};

TEST(Angles3Json, ReadsKeysInAnyOrderOverTheTarget) {
    static const angles_read_case cases[] = {
        {R"({"a2":9,"a0":7})", error_code::none, {7, 2, 9}},
        {R"({"x":5,"A1":5,"more":{"a1":[5]}})", error_code::none, {1, 2, 3}},
        {"{}", error_code::none, {1, 2, 3}},
        {R"({"a1":4,"a1":6})", error_code::none, {1, 6, 3}},
        {"[1,2,3]", error_code::expected_brace, {1, 2, 3}},
        {R"({"a0" 4})", error_code::expected_colon, {1, 2, 3}},
        {R"({a0:4})", error_code::expected_quote, {1, 2, 3}},
        {R"({"a0":4 "a1":5})", error_code::expected_comma, {4, 2, 3}},
        {R"({"a0":4,"a1":"5"})", error_code::parse_number_failure, {4, 2, 3}},
        {R"({"a2":1e99})", error_code::parse_number_failure, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        angles3 a(1, 2, 3);
        EXPECT_EQ(json::error_name(json::read(c.text, a).code), json::error_name(c.code));
        EXPECT_EQ(values_of(a), c.expected);
    }
}

struct optional_angles_case {
    const char* text;
    std::optional<angles3> before;
    error_code code;
    std::optional<glm::vec3> expected;
};

TEST(Angles3Json, OptionalStartsAtZeroAndNullEmptiesIt) {
    const std::optional<angles3> empty;
    const std::optional<angles3> held = angles3(1, 2, 3);
    const optional_angles_case cases[] = {
        {"null", held, error_code::none, std::nullopt},
        {" null", empty, error_code::none, std::nullopt},
        {"{}", empty, error_code::none, glm::vec3(0)},
        {R"({"a1":5})", empty, error_code::none, glm::vec3(0, 5, 0)},
        {R"({"a1":5})", held, error_code::none, glm::vec3(1, 5, 3)},
        {"nul", held, error_code::syntax_error, glm::vec3(1, 2, 3)},
        {"nothing", held, error_code::syntax_error, glm::vec3(1, 2, 3)},
        {"[0,0,0]", empty, error_code::expected_brace, glm::vec3(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto a = c.before;
        EXPECT_EQ(json::error_name(json::read(c.text, a).code), json::error_name(c.code));
        ASSERT_EQ(a.has_value(), c.expected.has_value());
        if (a) {
            EXPECT_EQ(values_of(*a), *c.expected);
        }
    }
}

using vector_or_angles = std::variant<glm::vec3, angles3>;

struct choice_case {
    const char* text;
    vector_or_angles before;
    error_code code;
    bool angles;  // the alternative held afterwards
    glm::vec3 expected;
};

TEST(Angles3Json, TheFirstKnownKeyChoosesBetweenVectorAndAngles) {
    const glm::vec3 v(1, 2, 3);
    const angles3 a(1, 2, 3);
    const choice_case cases[] = {
        {R"({"a1": 2})", v, error_code::none, true, {0, 2, 0}},
        {R"({"foo": 1, "y": 2})", a, error_code::none, false, {0, 2, 0}},
        // The held alternative is read over; the other one's keys are then unknown.
        {R"({"a0":7,"x":9})", a, error_code::none, true, {7, 2, 3}},
        {R"({"z":7,"a0":9})", v, error_code::none, false, {1, 2, 7}},
        {"{}", a, error_code::none, false, {0, 0, 0}},
        {"{}", v, error_code::none, false, {1, 2, 3}},
        {R"({"q":{"a0":1}})", v, error_code::none, false, {1, 2, 3}},
        {"[1, 2, 3]", v, error_code::no_matching_variant_type, false, {1, 2, 3}},
        {"null", a, error_code::no_matching_variant_type, true, {1, 2, 3}},
        {R"("x")", a, error_code::no_matching_variant_type, true, {1, 2, 3}},
        {"3", v, error_code::no_matching_variant_type, false, {1, 2, 3}},
        {R"({"a2":"1"})", v, error_code::parse_number_failure, true, {0, 0, 0}},
        {R"({"x":1,})", a, error_code::expected_quote, false, {1, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto choice = c.before;
        EXPECT_EQ(json::error_name(json::read(c.text, choice).code), json::error_name(c.code));
        ASSERT_EQ(std::holds_alternative<angles3>(choice), c.angles);
        EXPECT_EQ(c.angles ? values_of(std::get<angles3>(choice)) : std::get<glm::vec3>(choice),
                  c.expected);
    }
}

TEST(EulerOrderJson, TravelsAsItsName) {
    EXPECT_EQ(json_text(euler_order::ZXY), R"("ZXY")");
    EXPECT_EQ(json_text(static_cast<euler_order>(6)), "6");
    korva::test::expect_json_reads(euler_order::XYZ,
                                   {
                                       {R"("YZX")", error_code::none, euler_order::YZX},
                                       {R"("zxy")", error_code::unexpected_enum, euler_order::XYZ},
                                       {"4", error_code::expected_quote, euler_order::XYZ},
                                   });
}

}  // namespace
