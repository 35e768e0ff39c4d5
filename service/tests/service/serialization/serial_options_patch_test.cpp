#include "service/serialization/serial_options_patch.hpp"

#include <string>

#include <gtest/gtest.h>

#include "service/serialization/overlay.hpp"

namespace {

using korva::core::json::error_code;
using korva::core::json::error_name;
using korva::serialization::api_stage;
using korva::serialization::inert_knob;
using korva::serialization::serial_options;
using korva::serialization::serial_options_patch;

std::string written(const serial_options_patch& p) {
    std::string out;
    EXPECT_TRUE(korva::serialization::write(p, out).ok());
    return out;
}

serial_options_patch patch_of(const std::string& text) {
    serial_options_patch p;
    EXPECT_TRUE(korva::serialization::read(p, text).ok()) << text;
    return p;
}

struct read_case {
    const char* text;
    error_code code;
    const char* written;  // the patch written back after a successful read
};

void PrintTo(const read_case& c, std::ostream* os) {
    *os << c.text;
}

class SerialOptionsPatchRead : public ::testing::TestWithParam<read_case> {};

TEST_P(SerialOptionsPatchRead, ReadsIntoAnEmptyPatch) {
    const auto& c = GetParam();
    serial_options_patch p;
    const auto result = korva::serialization::read(p, c.text);
    EXPECT_EQ(error_name(result.code), error_name(c.code));
    if (result.ok()) {
        EXPECT_EQ(written(p), c.written);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, SerialOptionsPatchRead,
    ::testing::Values(
        read_case{"{}", error_code::none, "{}"},
        read_case{R"({"preview":null})", error_code::none, "{}"},
        read_case{R"({"preview":{"enabled":null}})", error_code::none, R"({"preview":{}})"},
        read_case{R"({"sarn_grip":{"raw_data":true}})", error_code::none, R"({"sarn_grip":{}})"},
        read_case{R"({"Preview":{"enabled":true},"previews":{}})", error_code::none, "{}"},
        read_case{R"({"euler":{"order":"ZXY"},"mount":{"scope":"device"}})", error_code::none,
                  R"({"euler":{"order":"ZXY"},"mount":{"scope":"device"}})"},
        read_case{R"({"x":{"a":[{"b":"}\"]"}],"c":null},"euler":{"degrees":true}})",
                  error_code::none, R"({"euler":{"degrees":true}})"},
        // A key given twice is read again: groups merge, a later null clears.
        read_case{R"({"euler":{"output":true},"euler":{"degrees":false}})", error_code::none,
                  R"({"euler":{"output":true,"degrees":false}})"},
        read_case{R"({"euler":{"output":true},"euler":null})", error_code::none, "{}"},
        read_case{R"({"euler":{"output":true,"output":false}})", error_code::none,
                  R"({"euler":{"output":false}})"},
        read_case{R"({"mount":{"scope":"device"}}{"preview":{"enabled":true}})", error_code::none,
                  R"({"mount":{"scope":"device"}})"},
        read_case{R"({"sarn_grip":{"extended_data":{"raw_data":false},"explicit_custom":true,)"
                  R"("legacy_mode":false}})",
                  error_code::none,
                  R"({"sarn_grip":{"legacy_mode":false,"explicit_custom":true,)"
                  R"("extended_data":{"raw_data":false}}})"}));

INSTANTIATE_TEST_SUITE_P(
    Refused, SerialOptionsPatchRead,
    ::testing::Values(
        read_case{"", error_code::no_read_input, ""},
        read_case{"null", error_code::expected_brace, ""},
        read_case{R"({"preview":true})", error_code::expected_brace, ""},
        read_case{R"({"euler":{"order":"zxy"}})", error_code::unexpected_enum, ""},
        read_case{R"({"euler":{"order":"ZXY "}})", error_code::unexpected_enum, ""},
        read_case{R"({"euler":{"order":4}})", error_code::expected_quote, ""},
        read_case{R"({"mount":{"scope":"global"}})", error_code::unexpected_enum, ""},
        read_case{R"({"euler":{"output":1}})", error_code::expected_true_or_false, ""},
        read_case{R"({"euler":{"output":"true"}})", error_code::expected_true_or_false, ""},
        read_case{R"({"euler":{"output":nil}})", error_code::syntax_error, ""},
        read_case{R"({"preview":{"enabled":true},})", error_code::expected_quote, ""},
        read_case{"{", error_code::expected_quote, ""},
        read_case{R"({"preview":{"enabled":true})", error_code::expected_comma, ""},
        read_case{R"({"preview" {}})", error_code::expected_colon, ""},
        read_case{R"({"x":[1,2)", error_code::unexpected_end, ""}));

TEST(SerialOptionsPatch, PatchHasValueByType) {
    using namespace korva::serialization;
    EXPECT_FALSE(patch_has_value(serial_options_patch{}));
    EXPECT_FALSE(patch_has_value(preview_options_patch{}));
    EXPECT_FALSE(patch_has_value(experimental_options_patch{}));
    EXPECT_FALSE(patch_has_value(sarn_grip_options_patch{}));
    EXPECT_FALSE(patch_has_value(sarn_grip_extended_data_patch{}));
    EXPECT_FALSE(patch_has_value(euler_conversion_options_patch{}));
    EXPECT_FALSE(patch_has_value(transform_shape_options_patch{}));
    EXPECT_FALSE(patch_has_value(mount_options_patch{}));
    EXPECT_TRUE(patch_has_value(patch_of(R"({"euler":{}})")));
    euler_conversion_options_patch degrees_off;
    degrees_off.degrees = false;
    EXPECT_TRUE(patch_has_value(degrees_off));
    sarn_grip_options_patch empty_extended;
    empty_extended.extended_data.emplace();
    EXPECT_TRUE(patch_has_value(empty_extended));
    EXPECT_TRUE(patch_has_value(mount_options_patch{mount_scope::session}));
}

TEST(SerialOptionsPatch, OverlayChangesOnlyWhatThePatchSets) {
    serial_options o;
    o.euler.order = korva::core::math::euler_order::YZX;
    o.sarn_grip.explicit_custom = true;
    korva::serialization::overlay(patch_of(R"({"euler":{"degrees":false},)"
                                           R"("sarn_grip":{"extended_data":{"raw_data":false}}})"),
                                  o);
    EXPECT_EQ(o.euler.order, korva::core::math::euler_order::YZX);
    EXPECT_FALSE(o.euler.degrees);
    EXPECT_TRUE(o.sarn_grip.explicit_custom);
    EXPECT_FALSE(o.sarn_grip.extended_data.raw_data);
    EXPECT_FALSE(o.sarn_grip.extended_data.custom_fields);

    const serial_options before = o;
    korva::serialization::overlay(serial_options_patch{}, o);
    std::string a, b;
    korva::core::json::write(before, a);
    korva::core::json::write(o, b);
    EXPECT_EQ(a, b);
}

struct inert_case {
    const char* patch;
    std::vector<inert_knob> expected;
};

void PrintTo(const inert_case& c, std::ostream* os) {
    *os << c.patch;
}

class SerialOptionsInert : public ::testing::TestWithParam<inert_case> {};

// The options are those after the overlay, as every caller passes them.
TEST_P(SerialOptionsInert, ListsKnobsWhoseMasterIsOff) {
    const auto& c = GetParam();
    const auto patch = patch_of(c.patch);
    serial_options o;
    korva::serialization::overlay(patch, o);
    EXPECT_EQ(korva::serialization::inert_knobs(patch, o), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SerialOptionsInert,
    ::testing::Values(
        inert_case{R"({"mount":{"scope":"device"},"euler":{"output":true}})",
                   {{"euler.output", api_stage::preview}, {"mount.scope", api_stage::preview}}},
        inert_case{R"({"preview":{"enabled":true},"mount":{"scope":"device"},)"
                   R"("euler":{"output":true}})",
                   {}},
        inert_case{R"({"sarn_grip":{"extended_data":{}}})", {}},
        inert_case{R"({"transform":{"default_values":true,"all_components":false}})", {}},
        inert_case{R"({"transform":{"nested_shape":false},"preview":{"enabled":false}})",
                   {{"transform.nested_shape", api_stage::preview}}},
        inert_case{R"({"sarn_grip":{"extended_data":{"custom_fields":true,"raw_data":true},)"
                   R"("explicit_custom":false,"legacy_mode":true},"euler":{"order":"XYZ",)"
                   R"("degrees":true}})",
                   {{"sarn_grip.legacy_mode", api_stage::experimental},
                    {"sarn_grip.explicit_custom", api_stage::experimental},
                    {"sarn_grip.extended_data.raw_data", api_stage::experimental},
                    {"sarn_grip.extended_data.custom_fields", api_stage::experimental},
                    {"euler.degrees", api_stage::preview},
                    {"euler.order", api_stage::preview}}},
        inert_case{R"({"experimental":{"enabled":true},"sarn_grip":{"legacy_mode":false}})", {}}));

TEST(ApiStage, Names) {
    using korva::serialization::api_stage_name;
    EXPECT_EQ(api_stage_name(api_stage::stable), "stable");
    EXPECT_EQ(api_stage_name(api_stage::preview), "preview");
    EXPECT_EQ(api_stage_name(api_stage::experimental), "experimental");
    EXPECT_EQ(api_stage_name(static_cast<api_stage>(7)), "unknown");
}

}  // namespace
