#include "core/math/easing.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "core/json/reader.hpp"
#include "support/json_read.hpp"
#include "support/json_text.hpp"

namespace {

using korva::core::math::apply_easing;
using korva::core::math::easing_type;
using korva::core::json::error_code;
using korva::test::json_text;
namespace json = korva::core::json;

constexpr std::array<float, 6> progress = {0.f, 0.25f, 0.5f, 0.8f, 0.95f, 1.f};

struct curve_case {
    easing_type type;
    std::array<double, 6> expected;  // at each progress value
};

// Reference values of the curves' textbook forms, in double precision; 0.8 and 0.95 reach
// the third and fourth bounce arcs.
constexpr curve_case curves[] = {
    {easing_type::linear, {0, 0.25, 0.5, 0.8, 0.95, 1}},
    {easing_type::quadratic_in, {0, 0.0625, 0.25, 0.64, 0.9025, 1}},
    {easing_type::quadratic_out, {0, 0.4375, 0.75, 0.96, 0.9975, 1}},
    {easing_type::quadratic_in_out, {0, 0.125, 0.5, 0.92, 0.995, 1}},
    {easing_type::cubic_in, {0, 0.015625, 0.125, 0.512, 0.857375, 1}},
    {easing_type::cubic_out, {0, 0.578125, 0.875, 0.992, 0.999875, 1}},
    {easing_type::cubic_in_out, {0, 0.0625, 0.5, 0.968, 0.9995, 1}},
    {easing_type::quintic_in, {0, 0.0009765625, 0.03125, 0.32768, 0.773780937, 1}},
    {easing_type::quintic_out, {0, 0.762695312, 0.96875, 0.99968, 0.999999688, 1}},
    {easing_type::quintic_in_out, {0, 0.015625, 0.5, 0.99488, 0.999995, 1}},
    {easing_type::quartic_in, {0, 0.00390625, 0.0625, 0.4096, 0.81450625, 1}},
    {easing_type::quartic_out, {0, 0.68359375, 0.9375, 0.9984, 0.99999375, 1}},
    {easing_type::quartic_in_out, {0, 0.03125, 0.5, 0.9872, 0.99995, 1}},
    {easing_type::sine_in, {0, 0.0761204675, 0.292893219, 0.690983006, 0.921540904, 1}},
    {easing_type::sine_out, {0, 0.382683432, 0.707106781, 0.951056516, 0.996917334, 1}},
    {easing_type::sine_in_out, {0, 0.146446609, 0.5, 0.904508497, 0.99384417, 1}},
    {easing_type::exponential_in, {0, 0.00552427173, 0.03125, 0.25, 0.707106781, 1}},
    {easing_type::exponential_out, {0, 0.823223305, 0.96875, 0.99609375, 0.998618932, 1}},
    {easing_type::exponential_in_out,
     {0.00048828125, 0.015625, 0.5, 0.9921875, 0.999023438, 0.999511719}},
    {easing_type::elastic_in, {0, -0.00510376158, -0.0220970869, -0.146946313, 0.369462278, 1}},
    {easing_type::elastic_out, {0, 0.932350487, 1.02209709, 1.00316022, 0.998822446, 1}},
    {easing_type::elastic_in_out, {0, -0.0110485435, 0.5, 0.992569871, 0.999129876, 1}},
    {easing_type::bounce_in, {-1.77635684e-15, 0.0411357341, 0.28125, 0.6975, 0.98109375, 1}},
    {easing_type::bounce_out, {0, 0.47265625, 0.71875, 0.912243767, 0.973, 1}},
    {easing_type::bounce_in_out, {-8.8817842e-16, 0.140625, 0.5, 0.8635, 1, 1}},
    {easing_type::back_in, {-0, -0.0641365625, -0.0876975, 0.29419776, 0.780591202, 1}},
    {easing_type::back_out, {2.22044605e-16, 0.817409688, 1.0876975, 1.04645056, 1.00391625, 1}},
    {easing_type::back_in_out, {-0, -0.0996818437, 0.5, 1.09255566, 1.01117709, 1}},
    {easing_type::circular_in, {0, 0.0317541634, 0.133974596, 0.4, 0.6877501, 1}},
    {easing_type::circular_out, {0, 0.661437828, 0.866025404, 0.979795897, 0.998749218, 1}},
    {easing_type::circular_in_out, {0, 0.0669872981, 0.5, 0.958257569, 0.997493719, 1}},
};

TEST(Easing, EveryCurveMatchesItsReferenceValues) {
    ASSERT_EQ(std::size(curves), 31u);
    for (std::size_t i = 0; i < std::size(curves); ++i) {
        const auto& c = curves[i];
        ASSERT_EQ(static_cast<std::size_t>(c.type), i);
        for (std::size_t k = 0; k < progress.size(); ++k)
            EXPECT_NEAR(apply_easing(progress[k], c.type), c.expected[k], 4e-6)
                << fmt::format("{} at {}", c.type, progress[k]);
    }
}

TEST(Easing, ProgressIsClampedForEveryCurve) {
    for (const auto& c : curves) {
        EXPECT_EQ(apply_easing(-3.f, c.type), apply_easing(0.f, c.type))
            << fmt::format("{}", c.type);
        EXPECT_EQ(apply_easing(7.f, c.type), apply_easing(1.f, c.type))
            << fmt::format("{}", c.type);
    }
}

TEST(Easing, ExactEndValues) {
    const struct {
        easing_type type;
        float t;
        float expected;
    } cases[] = {
        {easing_type::exponential_in, 0.f, 0.f},
        {easing_type::exponential_out, 1.f, 1.f},
        {easing_type::exponential_in_out, 0.f, 0.00048828125f},
        {easing_type::exponential_in_out, 1.f, 1.f - 0.00048828125f},
        {easing_type::bounce_out, 1.f, 1.f},
        {easing_type::bounce_in, 0.f, 0.f},
        {easing_type::linear, 0.5f, 0.5f},
    };
    for (const auto& c : cases)
        EXPECT_EQ(apply_easing(c.t, c.type), c.expected) << fmt::format("{} at {}", c.type, c.t);
}

TEST(Easing, BackAndElasticCurvesLeaveTheUnitRange) {
    float lowest = 1.f, highest = 0.f;
    for (int i = 0; i <= 100; ++i) {
        lowest = std::min(lowest, apply_easing(i / 100.f, easing_type::back_in));
        highest = std::max(highest, apply_easing(i / 100.f, easing_type::back_out));
    }
    EXPECT_NEAR(lowest, -0.1f, 0.01f);
    EXPECT_GT(highest, 1.09f);
    EXPECT_LT(apply_easing(0.5f, easing_type::elastic_in), 0.f);
    EXPECT_GT(apply_easing(0.5f, easing_type::elastic_out), 1.f);
}

TEST(Easing, UnknownTypeActsAsLinearAndPrintsItsNumber) {
    const auto unknown = static_cast<easing_type>(31);
    EXPECT_EQ(apply_easing(0.3f, unknown), 0.3f);
    EXPECT_EQ(apply_easing(9.f, unknown), 1.f);
    EXPECT_EQ(fmt::format("{}", unknown), "31");
    EXPECT_EQ(fmt::format("{}", static_cast<easing_type>(-2)), "-2");
}

TEST(Easing, NanProgressPassesThrough) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const auto type :
         {easing_type::linear, easing_type::quadratic_in_out, easing_type::sine_out,
          easing_type::bounce_in, easing_type::circular_in_out, easing_type::back_in_out})
        EXPECT_TRUE(std::isnan(apply_easing(nan, type))) << fmt::format("{}", type);
}

TEST(Easing, PrintsItsName) {
    EXPECT_EQ(fmt::format("{} {} {}", easing_type::linear, easing_type::quintic_in,
                          easing_type::circular_in_out),
              "linear quintic_in circular_in_out");
}

TEST(EasingJson, EveryNameRoundTripsAndOthersAreBareNumbers) {
    constexpr std::string_view names[] = {
        "linear",         "quadratic_in",   "quadratic_out",      "quadratic_in_out",
        "cubic_in",       "cubic_out",      "cubic_in_out",       "quintic_in",
        "quintic_out",    "quintic_in_out", "quartic_in",         "quartic_out",
        "quartic_in_out", "sine_in",        "sine_out",           "sine_in_out",
        "exponential_in", "exponential_out", "exponential_in_out", "elastic_in",
        "elastic_out",    "elastic_in_out", "bounce_in",          "bounce_out",
        "bounce_in_out",  "back_in",        "back_out",           "back_in_out",
        "circular_in",    "circular_out",   "circular_in_out"};
    static_assert(std::size(names) == 31);
    for (int i = 0; i < 31; ++i) {
        const auto type = static_cast<easing_type>(i);
        const auto text = json_text(type);
        EXPECT_EQ(text, fmt::format("\"{}\"", names[i]));
        easing_type back = easing_type::linear;
        EXPECT_TRUE(json::read(text, back).ok()) << text;
        EXPECT_EQ(back, type) << text;
    }
    EXPECT_EQ(json_text(static_cast<easing_type>(31)), "31");
    EXPECT_EQ(json_text(static_cast<easing_type>(-4)), "-4");
    EXPECT_EQ(json_text(std::vector{easing_type::sine_in, static_cast<easing_type>(40)}),
              R"(["sine_in",40])");
}

TEST(EasingJson, OnlyTheExactNamesRead) {
    const auto kept = easing_type::bounce_out;
    korva::test::expect_json_reads(kept, {
                                             {R"("Linear")", error_code::unexpected_enum, kept},
                                             {R"("linear ")", error_code::unexpected_enum, kept},
                                             {R"(" linear")", error_code::unexpected_enum, kept},
                                             {R"("")", error_code::unexpected_enum, kept},
                                             {"0", error_code::expected_quote, kept},
                                             {"null", error_code::expected_quote, kept},
                                             {"linear", error_code::expected_quote, kept},
                                             {R"("linear)", error_code::expected_quote, kept},
                                         });
}

}  // namespace
