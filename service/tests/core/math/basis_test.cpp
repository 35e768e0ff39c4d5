#include "core/math/basis.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <glm/gtc/quaternion.hpp>
#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "support/glm_expect.hpp"
#include "support/json_text.hpp"
#include "support/log_capture.hpp"

namespace {

using korva::core::axes;
using korva::core::basis_converter;
using korva::core::json::error_code;
using korva::core::log::severity;
using korva::test::json_text;
using korva::test::pretty_json_text;
namespace json = korva::core::json;
using korva::test::near;
using korva::test::same_rotation;

std::string grammar_error_for(const std::string& text) {
    return "Invalid basis permutation: " + text + ", expected [+-_]?[xXyYzZ]{3}, using default";
}

struct parse_case {
    const char* text;
    axes expected;
    const char* canonical;
    bool rejected;  // by the grammar: logs and gives XYZ
};

class AxesFromString : public testing::TestWithParam<parse_case> {
protected:
    korva::test::log_capture capture;
};

TEST_P(AxesFromString, ReadsSignedSlotsOrFallsBackToXyz) {
    const auto& c = GetParam();
    const auto a = axes::from_string(c.text);
    EXPECT_EQ(a, c.expected);
    EXPECT_EQ(axes::to_string(a), c.canonical);
    const auto records = capture.records();
    if (c.rejected) {
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].severity, severity::ERROR);
        EXPECT_EQ(records[0].message, grammar_error_for(c.text));
        EXPECT_EQ(records[0].function, "from_string");
        EXPECT_NE(records[0].file.find("src/core/math/basis"), std::string::npos);
    } else {
        EXPECT_TRUE(records.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, AxesFromString,
    testing::Values(parse_case{"XZ-Y", {{0, 2, 4}}, "XZ-Y", false},
                    parse_case{"XZ_Y", {{0, 2, 4}}, "XZ-Y", false},
                    parse_case{"xz-y", {{0, 2, 4}}, "XZ-Y", false},
                    parse_case{"+X+Z-Y", {{0, 2, 4}}, "XZ-Y", false},
                    parse_case{"+X_Z-Y", {{0, 5, 4}}, "X-Z-Y", false},
                    parse_case{"-x-Y_z", {{3, 4, 5}}, "-X-Y-Z", false},
                    parse_case{"YZX", {{1, 2, 0}}, "YZX", false},
                    parse_case{"XXY", {{0, 0, 1}}, "XXY", false},
                    parse_case{"X-XY", {{0, 3, 1}}, "X-XY", false},
                    parse_case{"XY", {}, "XYZ", true}, parse_case{"XYZW", {}, "XYZ", true},
                    parse_case{"AXBYCZ", {}, "XYZ", true}, parse_case{"X*YZ", {}, "XYZ", true},
                    parse_case{"1XYZ", {}, "XYZ", true}, parse_case{"X--YZ", {}, "XYZ", true},
                    parse_case{"XYZ-", {}, "XYZ", true}, parse_case{" XYZ", {}, "XYZ", true},
                    parse_case{"", {}, "XYZ", true}));

TEST(AxesFromStringLog, QuotesAtMostAPartOfALongText) {
    korva::test::log_capture capture;
    const std::string text = "XYZ" + std::string(5000, 'W');
    EXPECT_EQ(axes::from_string(text), axes{});
    EXPECT_EQ(capture.messages(),
              std::vector<std::string>{grammar_error_for(text.substr(0, 256) + "... (5003 bytes)")});
}

struct from_text_case {
    const char* text;
    const char* permutation;  // permutation_to_string() afterwards
    bool deprecated;
    bool valid;
    std::size_t grammar_errors;
    std::size_t warnings;
};

class PermutationFromString : public testing::TestWithParam<from_text_case> {
protected:
    korva::test::log_capture capture;
};

TEST_P(PermutationFromString, SplitsOffATrailingDeprecatedWord) {
    const auto& c = GetParam();
    basis_converter b(axes{{1, 2, 0}}, true);
    b.permutation_from_string(c.text);
    EXPECT_EQ(b.permutation_to_string(), c.permutation);
    EXPECT_EQ(b.is_deprecated(), c.deprecated);
    EXPECT_EQ(basis_converter::is_valid_permutation(b.get_permutation()), c.valid);
    EXPECT_EQ(capture.count("expected [+-_]"), c.grammar_errors);
    std::size_t warnings = 0;
    for (const auto& r : capture.records())
        if (r.severity == severity::WARNING) {
            ++warnings;
            EXPECT_EQ(r.function, "permutation_from_string");
        }
    EXPECT_EQ(warnings, c.warnings);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PermutationFromString,
    testing::Values(from_text_case{"XZ-Y", "XZ-Y", false, true, 0, 0},
                    from_text_case{"XZ-Y deprecated", "XZ-Y deprecated", true, true, 0, 0},
                    from_text_case{"XZ-Y  deprecated", "XZ-Y deprecated", true, true, 0, 0},
                    from_text_case{" XZ-Y", "XZ-Y", false, true, 0, 0},
                    from_text_case{"XZ-Y deprecated ", "XZ-Y", false, true, 0, 0},
                    from_text_case{"XZ-Y other", "XZ-Y", false, true, 0, 0},
                    from_text_case{"XZ-Y other deprecated", "XZ-Y deprecated", true, true, 0, 0},
                    from_text_case{"deprecated", "XYZ", false, true, 1, 0},
                    from_text_case{"", "XYZ", false, true, 1, 0},
                    from_text_case{"XXY", "XXY", false, false, 0, 1},
                    from_text_case{"X-XY deprecated", "X-XY deprecated", true, false, 0, 1}));

TEST(PermutationFromString, WarnsWithThePieceThatWasRead) {
    korva::test::log_capture capture;
    basis_converter b;
    b.permutation_from_string("XXY deprecated");
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].message, "Invalid basis permutation: XXY");
}

TEST(BasisConverter, KeepsAnInvalidPermutationWithAnError) {
    korva::test::log_capture capture;
    const basis_converter b(axes{{0, 0, 1}}, false);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, severity::ERROR);
    EXPECT_EQ(records[0].message, "Invalid basis permutation");
    EXPECT_EQ(records[0].function, "basis_converter");
    EXPECT_EQ(b.get_permutation(), (axes{{0, 0, 1}}));
    EXPECT_EQ(b.transform(glm::vec3(1, 2, 3)), glm::vec3(1, 1, 2));
}

TEST(BasisConverter, DefaultIsTheIdentity) {
    korva::test::log_capture capture;
    const basis_converter b;
    EXPECT_EQ(b.get_permutation(), axes{});
    EXPECT_FALSE(b.is_deprecated());
    EXPECT_EQ(b.transform(glm::vec3(1, 2, 3)), glm::vec3(1, 2, 3));
    EXPECT_TRUE(capture.records().empty());
}

struct vector_case {
    const char* text;
    glm::vec3 forward;  // transform((1, 2, 3))
    glm::vec3 back;     // inverse_transform((1, 2, 3))
};

class BasisVectors : public testing::TestWithParam<vector_case> {};

TEST_P(BasisVectors, ConvertThroughTheSignedMatrix) {
    const auto& c = GetParam();
    basis_converter b;
    b.permutation_from_string(c.text);
    EXPECT_EQ(b.transform(glm::vec3(1, 2, 3)), c.forward);
    EXPECT_EQ(b.inverse_transform(glm::vec3(1, 2, 3)), c.back);
    EXPECT_EQ(b.inverse_transform(b.transform(glm::vec3(1, 2, 3))), glm::vec3(1, 2, 3));
}

INSTANTIATE_TEST_SUITE_P(Permutations, BasisVectors,
                         testing::Values(vector_case{"XYZ", {1, 2, 3}, {1, 2, 3}},
                                         vector_case{"XZ-Y", {1, 3, -2}, {1, -3, 2}},
                                         vector_case{"XZ-Y deprecated", {1, -3, 2}, {1, 3, -2}},
                                         vector_case{"YZX", {2, 3, 1}, {3, 1, 2}},
                                         vector_case{"YZX deprecated", {3, 1, 2}, {2, 3, 1}},
                                         vector_case{"-X-Y-Z", {-1, -2, -3}, {-1, -2, -3}},
                                         vector_case{"XZY", {1, 3, 2}, {1, 3, 2}}));

TEST(BasisMatrix, HasOneSignedEntryPerRow) {
    const glm::mat3 m = basis_converter::generate_matrix(axes{{0, 2, 4}});
    // Column-major: m[column][row].
    const glm::mat3 expected(1, 0, 0,   // column x
                             0, 0, -1,  // column y
                             0, 1, 0);  // column z
    EXPECT_EQ(m, expected);
}

struct rotation_case {
    const char* text;
    glm::quat input;
    glm::quat expected;
};

class BasisRotations : public testing::TestWithParam<rotation_case> {};

TEST_P(BasisRotations, ConjugateTheRotationMatrix) {
    const auto& c = GetParam();
    basis_converter b;
    b.permutation_from_string(c.text);
    EXPECT_TRUE(near(b.transform(c.input), c.expected, 1e-6f));
}

const glm::quat turn_z = glm::angleAxis(0.6f, glm::vec3(0, 0, 1));
const glm::quat turn_xyz = glm::angleAxis(0.6f, glm::normalize(glm::vec3(1, 2, 3)));

INSTANTIATE_TEST_SUITE_P(
    Cases, BasisRotations,
    testing::Values(rotation_case{"XZY", turn_z, glm::angleAxis(-0.6f, glm::vec3(0, 1, 0))},
                    rotation_case{"XZ-Y", turn_z, glm::angleAxis(0.6f, glm::vec3(0, 1, 0))},
                    rotation_case{"-X-Y-Z", turn_xyz, turn_xyz},
                    rotation_case{"XZ-Y", glm::quat(0, 0, 0, 0), glm::quat(1, 0, 0, 0)},
                    rotation_case{"XZ-Y", 2.f * turn_z, glm::angleAxis(0.6f, glm::vec3(0, 1, 0))},
                    // The sign chosen by the matrix conversion: the largest component positive.
                    rotation_case{"XYZ", glm::quat(-1, 0, 0, 0), glm::quat(1, 0, 0, 0)}));

TEST(BasisRotations, EveryPermutationConvertsRotationsLikeTheVectorsTheyTurn) {
    const glm::vec3 v(0.3f, -1.1f, 2.f);
    int checked = 0;
    for (std::uint8_t x = 0; x < 6; ++x)
        for (std::uint8_t y = 0; y < 6; ++y)
            for (std::uint8_t z = 0; z < 6; ++z) {
                const axes a{{x, y, z}};
                if (!basis_converter::is_valid_permutation(a)) continue;
                for (const bool deprecated : {false, true}) {
                    const basis_converter b(a, deprecated);
                    const auto label = b.permutation_to_string();
                    const glm::quat q = b.transform(turn_xyz);
                    EXPECT_TRUE(near(q * b.transform(v), b.transform(turn_xyz * v), 1e-5f))
                        << label;
                    EXPECT_TRUE(same_rotation(b.inverse_transform(q), turn_xyz, 1e-6f)) << label;
                    EXPECT_EQ(b.inverse_transform(b.transform(v)), v) << label;
                    ++checked;
                }
            }
    EXPECT_EQ(checked, 96);
}

TEST(BasisTransforms, ConvertPositionRotationAndSignedScale) {
    basis_converter b;
    b.permutation_from_string("XZ-Y");
    const auto id = b.transform(korva::core::transform::identity());
    EXPECT_EQ(id.position, glm::vec3(0));
    EXPECT_TRUE(near(id.rotation, glm::quat(1, 0, 0, 0), 0));
    EXPECT_EQ(id.scale, glm::vec3(1, 1, -1));

    const korva::core::transform t{{1, 2, 3}, turn_z, {4, 5, 6}};
    const auto converted = b.transform(t);
    EXPECT_EQ(converted.position, glm::vec3(1, 3, -2));
    EXPECT_EQ(converted.scale, glm::vec3(4, 6, -5));
    EXPECT_TRUE(same_rotation(converted.rotation, glm::angleAxis(0.6f, glm::vec3(0, 1, 0)), 1e-6f));
    const auto back = b.inverse_transform(converted);
    EXPECT_EQ(back.position, t.position);
    EXPECT_EQ(back.scale, t.scale);
    EXPECT_TRUE(same_rotation(back.rotation, t.rotation, 1e-6f));
}

TEST(BasisText, NamesThePermutationAndItsSense) {
    EXPECT_EQ(fmt::format("{}", basis_converter(axes{{0, 2, 4}}, false)),
              "basis(permutation=\"XZ-Y\")");
    EXPECT_EQ(fmt::format("{}", basis_converter(axes{{3, 1, 5}}, true)),
              "basis(permutation=\"-XY-Z deprecated\")");
}

TEST(BasisJson, WritesThePermutationTextCompactOrIndented) {
    EXPECT_EQ(json_text(basis_converter()), R"({"permutation":"XYZ"})");
    EXPECT_EQ(json_text(basis_converter(axes{{0, 2, 4}}, true)),
              R"({"permutation":"XZ-Y deprecated"})");
    EXPECT_EQ(pretty_json_text(basis_converter(axes{{3, 1, 5}}, false)),
              "{\n   \"permutation\": \"-XY-Z\"\n}");
}

struct basis_read_case {
    const char* text;
    error_code code;
    const char* permutation;  // permutation_to_string() after reading over YZX
    std::size_t logged;
};

TEST(BasisJson, ReadingAppliesThePermutationText) {
    static const basis_read_case cases[] = {
        {R"({"permutation":"xz_y"})", error_code::none, "XZ-Y", 0},
        {R"({"permutation":"+X+Z-Y  deprecated"})", error_code::none, "XZ-Y deprecated", 0},
        {R"({"other":{"permutation":"XZY"},"permutation":"ZYX"})", error_code::none, "ZYX", 0},
        {"{}", error_code::none, "YZX", 0},
        // Off the grammar: the permutation's own ERROR, and XYZ.
        {R"({"permutation":"XYZW"})", error_code::none, "XYZ", 1},
        {R"({"permutation":"XXY"})", error_code::none, "XXY", 1},
        {R"({"permutation":5})", error_code::expected_quote, "YZX", 0},
        {R"({"permutation":null})", error_code::expected_quote, "YZX", 0},
        {R"({"permutation":["XZY"]})", error_code::expected_quote, "YZX", 0},
        {R"("XZY")", error_code::expected_brace, "YZX", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        basis_converter b(axes{{1, 2, 0}}, false);
        korva::test::log_capture capture;
        EXPECT_EQ(json::error_name(json::read(c.text, b).code), json::error_name(c.code));
        EXPECT_EQ(b.permutation_to_string(), c.permutation);
        EXPECT_EQ(capture.records().size(), c.logged);
    }
}

TEST(BasisJson, RoundTripKeepsTheMatrices) {
    const basis_converter original(axes{{0, 2, 4}}, true);
    basis_converter back;
    ASSERT_TRUE(json::read(json_text(original), back).ok());
    EXPECT_TRUE(back.is_deprecated());
    EXPECT_EQ(back.get_permutation(), original.get_permutation());
    EXPECT_EQ(back.transform(glm::vec3(1, 2, 3)), glm::vec3(1, -3, 2));
}

}  // namespace
