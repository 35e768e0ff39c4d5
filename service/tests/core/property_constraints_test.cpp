#include "core/property_constraints.hpp"
#include "core/math/transform.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>
#include <gtest/gtest.h>

#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "support/log_capture.hpp"

namespace {

using korva::core::property_deduce_type_hint;
using korva::core::property_range;
using korva::core::property_type_hint;
using korva::core::property_type_hint_name;
using korva::core::log::severity;

constexpr const char* k_unsupported = "property_range::apply only supports numeric types";

struct range_case {
    const char* name;
    double min, max, step;
    std::any input;
    std::any expected;
};

void PrintTo(const range_case& c, std::ostream* os) { *os << c.name; }

// Compares two values of one of the numeric types a range handles.
template <class T>
bool same_as(const std::any& a, const std::any& b) {
    const T* x = std::any_cast<T>(&a);
    const T* y = std::any_cast<T>(&b);
    return x && y && *x == *y;
}

bool same_value(const std::any& a, const std::any& b) {
    return a.type() == b.type() &&
           (same_as<std::int32_t>(a, b) || same_as<std::uint32_t>(a, b) ||
            same_as<std::int64_t>(a, b) || same_as<std::uint64_t>(a, b) || same_as<float>(a, b) ||
            same_as<double>(a, b));
}

class RangeApply : public ::testing::TestWithParam<range_case> {
protected:
    korva::test::log_capture capture;
};

TEST_P(RangeApply, ClampsAndSnapsInPlaceKeepingTheType) {
    const auto& c = GetParam();
    const property_range range(c.min, c.max, c.step);
    std::any value = c.input;
    range.apply(value);
    EXPECT_TRUE(same_value(value, c.expected));
    EXPECT_TRUE(capture.records().empty());
}

constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Cases, RangeApply,
    ::testing::Values(
        range_case{"i32_below", 1, 1000, 0, std::int32_t{-5}, std::int32_t{1}},
        range_case{"i32_above", 1, 1000, 0, std::int32_t{5000}, std::int32_t{1000}},
        range_case{"i32_inside", 1, 1000, 0, std::int32_t{500}, std::int32_t{500}},
        range_case{"u32_half_rounds_up", 50, 10000, 10, std::uint32_t{55}, std::uint32_t{60}},
        range_case{"u32_snaps", 50, 10000, 10, std::uint32_t{57}, std::uint32_t{60}},
        range_case{"u32_above", 50, 10000, 10, std::uint32_t{10005}, std::uint32_t{10000}},
        range_case{"u32_below", 50, 10000, 10, std::uint32_t{3}, std::uint32_t{50}},
        range_case{"i32_negative_half", -100, 100, 10, std::int32_t{-15}, std::int32_t{-10}},
        range_case{"f32_step", 0, 180, 0.1, 12.34f, 12.3f},
        range_case{"f32_no_step", 0, 2, 0, 2.5f, 2.0f},
        range_case{"f64_step", 0, 1, 0.25, 0.3, 0.25},
        range_case{"i64_below", -10, 10, 0, std::int64_t{-11}, std::int64_t{-10}},
        range_case{"u64_above", 100, 60000, 0, std::uint64_t{70000}, std::uint64_t{60000}},
        range_case{"integer_truncates", 0, 10, 0.3, std::uint32_t{5}, std::uint32_t{5}},
        // A snap past the end of the held type saturates instead of wrapping.
        range_case{"u32_snap_past_max", 0, 1e10, 10, u32_max, u32_max},
        range_case{"u32_snap_below_zero", -10, 10, 3, std::uint32_t{0}, std::uint32_t{0}},
        range_case{"u64_max_in_wide_range", 0, 1e20, 0, u64_max, u64_max},
        range_case{"i32_range_wider_than_type", -1e12, 1e12, 0, std::int32_t{-7},
                   std::int32_t{-7}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RangeApplyUnsupported, LeavesOtherTypesAloneWithAWarningEachTime) {
    korva::test::log_capture capture;
    const property_range range(0, 10, 1);
    std::vector<std::any> values{std::uint8_t{200}, true, std::string("99"), std::any{},
                                 std::int16_t{50}};
    for (auto& v : values) range.apply(v);
    EXPECT_EQ(std::any_cast<std::uint8_t>(values[0]), 200);
    EXPECT_TRUE(std::any_cast<bool>(values[1]));
    EXPECT_EQ(std::any_cast<std::string>(values[2]), "99");
    EXPECT_FALSE(values[3].has_value());
    EXPECT_EQ(std::any_cast<std::int16_t>(values[4]), 50);

    const auto records = capture.records();
    ASSERT_EQ(records.size(), values.size());
    for (const auto& r : records) {
        EXPECT_EQ(r.severity, severity::WARNING);
        EXPECT_EQ(r.message, k_unsupported);
        EXPECT_EQ(r.function, "apply");
    }
}

TEST(RangeConstruction, BadBoundsAreFatalButTheRangeIsBuiltAsGiven) {
    struct bounds {
        double min, max;
        bool fatal;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const auto& b : {bounds{0, 1, false}, bounds{5, 5, true}, bounds{10, 5, true},
                          bounds{nan, 1, true}, bounds{0, nan, true}}) {
        korva::test::log_capture capture;
        const property_range range(b.min, b.max, 0);
        const auto records = capture.records();
        ASSERT_EQ(records.size(), b.fatal ? 1u : 0u) << b.min << " " << b.max;
        if (b.fatal) {
            EXPECT_EQ(records[0].severity, severity::FATAL);
            EXPECT_EQ(records[0].message, "property_range: min must be less than max");
            EXPECT_EQ(records[0].function, "property_range");
        }
    }
    // max is applied last, so an inverted range ends every value at max.
    korva::test::log_capture capture;
    const property_range inverted(10, 5, 0);
    std::any v = std::int32_t{7};
    inverted.apply(v);
    EXPECT_EQ(std::any_cast<std::int32_t>(v), 5);
}

TEST(RangeDescriptor, NamesTheThreeBoundsInOrder) {
    struct descriptor_case {
        double min, max, step;
        const char* json;
    };
    for (const auto& c : {descriptor_case{1, 1000, 0, R"({"range":{"min":1,"max":1000,"step":0}})"},
                          descriptor_case{0, 180, 0.1, R"({"range":{"min":0,"max":180,"step":0.1}})"},
                          descriptor_case{-2.5, 10000, 10,
                                          R"({"range":{"min":-2.5,"max":10000,"step":10}})"}}) {
        std::string text;
        ASSERT_TRUE(korva::core::json::write(property_range(c.min, c.max, c.step).get_json_descriptor(),
                                             text).ok());
        EXPECT_EQ(text, c.json);
    }
}

TEST(TypeHint, DeductionTable) {
    using enum property_type_hint;
    struct row {
        std::type_index type;
        property_type_hint hint;
    };
    const row rows[] = {
        {typeid(bool), BOOL},
        {typeid(std::uint8_t), INT},
        {typeid(std::uint16_t), INT},
        {typeid(std::uint32_t), INT},
        {typeid(std::uint64_t), INT},
        {typeid(float), FLOAT},
        {typeid(double), FLOAT},
        {typeid(std::string), STRING},
        {typeid(glm::vec2), VEC2},
        {typeid(glm::vec3), VEC3},
        {typeid(glm::vec4), VEC4},
        {typeid(std::vector<std::uint8_t>), ARR_INT},
        {typeid(std::vector<std::uint64_t>), ARR_INT},
        {typeid(std::vector<float>), ARR_FLOAT},
        {typeid(std::vector<double>), ARR_FLOAT},
        {typeid(std::vector<std::string>), ARR_STRING},
        {typeid(korva::core::transform), TRANSFORM},
        // Outside the table.
        {typeid(std::int32_t), GENERIC},
        {typeid(std::int64_t), GENERIC},
        {typeid(std::set<std::string>), GENERIC},
        {typeid(std::vector<std::int32_t>), GENERIC},
        {typeid(glm::dvec3), GENERIC},
        {typeid(const char*), GENERIC},
    };
    for (const auto& r : rows)
        EXPECT_EQ(property_deduce_type_hint(r.type), r.hint) << r.type.name();
}

TEST(TypeHint, NamesAreTheEnumeratorsOrDigits) {
    const char* names[] = {"BOOL",      "INT",     "FLOAT",     "STRING",     "VEC2",
                           "VEC3",      "VEC4",    "TRANSFORM", "ARR_INT",    "ARR_FLOAT",
                           "ARR_STRING", "GENERIC"};
    for (std::uint32_t i = 0; i < 12; ++i)
        EXPECT_EQ(property_type_hint_name(static_cast<property_type_hint>(i)), names[i]);
    EXPECT_EQ(property_type_hint_name(static_cast<property_type_hint>(12)), "12");
    EXPECT_EQ(property_type_hint_name(static_cast<property_type_hint>(4294967295u)), "4294967295");
}

}  // namespace
