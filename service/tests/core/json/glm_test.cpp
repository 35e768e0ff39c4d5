#include "core/json/glm.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include <boost/describe.hpp>

#include "core/json/reader.hpp"
#include "support/json_text.hpp"

namespace json = korva::core::json;
using json::error_code;
using korva::test::json_text;
using korva::test::pretty_json_text;

namespace {

struct pose {
    std::optional<glm::vec3> position;
    std::optional<glm::vec3> scale;
};
BOOST_DESCRIBE_STRUCT(pose, (), (position, scale))

TEST(JsonGlm, CompactFormsKeepTheirKeyOrder) {
    EXPECT_EQ(json_text(glm::vec3(0.5f, 2.5f, -0.125f)), R"({"x":0.5,"y":2.5,"z":-0.125})");
    EXPECT_EQ(json_text(glm::vec3(0.5f, 0.0f, -0.25f)), R"({"x":0.5,"y":0,"z":-0.25})");
    EXPECT_EQ(json_text(glm::vec2(0.1f, -0.0f)), R"({"x":0.1,"y":-0})");
    // The constructor takes w first; the text has it last.
    EXPECT_EQ(json_text(glm::quat(1.0f, 2.0f, 3.0f, 4.0f)), R"({"x":2,"y":3,"z":4,"w":1})");
    EXPECT_EQ(json_text(pose{std::nullopt, glm::vec3(1.0f)}), R"({"scale":{"x":1,"y":1,"z":1}})");
    EXPECT_EQ(json_text(glm::vec3(std::numeric_limits<float>::quiet_NaN(), 1.0f, 2.0f)),
              R"({"x":null,"y":1,"z":2})");
    EXPECT_EQ(pretty_json_text(pose{glm::vec3(1.0f, 2.0f, 3.0f), std::nullopt}), R"({
   "position": {
      "x": 1,
      "y": 2,
      "z": 3
   }
})");
}

TEST(JsonGlm, QuaternionComponentsLandInTheirNamedMembers) {
    glm::quat q(1.0f, 0.0f, 0.0f, 0.0f);
    ASSERT_TRUE(json::read(R"({"w":0.5,"z":4,"x":2,"y":3})", q).ok());
    EXPECT_EQ(q, glm::quat(0.5f, 2.0f, 3.0f, 4.0f));
    ASSERT_TRUE(json::read(R"({"w":-1})", q).ok());
    EXPECT_EQ(q, glm::quat(-1.0f, 2.0f, 3.0f, 4.0f));
}

TEST(JsonGlm, VectorReadsOverTheTarget) {
    struct vec_case {
        const char* text;
        glm::vec3 expected;
    };
    static const vec_case cases[] = {
        {R"({"z":3})", {1, 2, 3}},
        {R"({"x":1,"x":2})", {2, 2, 0}},
        {"{}", {1, 2, 0}},
        {R"({"X":5})", {1, 2, 0}},
        {R"({"w":5,"more":{"a":[1,{"b":2}]},"y":-1})", {1, -1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        glm::vec3 v(1, 2, 0);
        ASSERT_TRUE(json::read(c.text, v).ok());
        EXPECT_EQ(v, c.expected);
    }
}

TEST(JsonGlm, OptionalVectorStartsAtZeroAndNullEmptiesIt) {
    pose p;
    ASSERT_TRUE(json::read(R"({"position":{"z":3},"scale":{}})", p).ok());
    EXPECT_EQ(p.position, glm::vec3(0, 0, 3));
    EXPECT_EQ(p.scale, glm::vec3(0, 0, 0));
    ASSERT_TRUE(json::read(R"({"position":{"x":1},"scale":null})", p).ok());
    EXPECT_EQ(p.position, glm::vec3(1, 0, 3));
    EXPECT_FALSE(p.scale);
}

TEST(JsonGlm, MalformedVectorsFail) {
    struct bad_case {
        const char* text;
        error_code lenient;
        error_code strict;
    };
    static const bad_case cases[] = {
        {"[1,2,3]", error_code::expected_brace, error_code::expected_brace},
        {R"("x")", error_code::expected_brace, error_code::expected_brace},
        {"1", error_code::expected_brace, error_code::expected_brace},
        {R"({"x":"1"})", error_code::parse_number_failure, error_code::parse_number_failure},
        {R"({"x":null})", error_code::parse_number_failure, error_code::parse_number_failure},
        {R"({"x":1 "y":2})", error_code::expected_comma, error_code::expected_comma},
        {R"({"x" 1})", error_code::expected_colon, error_code::expected_colon},
        {R"({x:1})", error_code::expected_quote, error_code::expected_quote},
        {R"({"X":1})", error_code::none, error_code::unknown_key},
        {R"({"x":1,"n":{"a":[1]}})", error_code::none, error_code::unknown_key},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        glm::vec3 v(0);
        EXPECT_EQ(json::read(c.text, v).code, c.lenient);
        EXPECT_EQ(json::read(c.text, v, json::strict).code, c.strict);
    }

    glm::vec3 nan_back(0);
    EXPECT_EQ(json::read(json_text(glm::vec3(std::numeric_limits<float>::infinity())), nan_back)
                  .code,
              error_code::parse_number_failure);

    pose p;
    EXPECT_EQ(json::read(R"({"position":nul})", p).code, error_code::syntax_error);
    EXPECT_EQ(json::read(R"({"position":[1,2,3]})", p).code, error_code::expected_brace);
}

}  // namespace
