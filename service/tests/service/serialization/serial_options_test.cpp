// build: own translation unit

#include "service/serialization/serial_options.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/settings.hpp"
#include "support/log_capture.hpp"
#include "support/setting_reset.hpp"

namespace {

using korva::core::settings;
using korva::core::json::error_code;
using korva::core::json::error_name;
using korva::core::log::severity;
using korva::core::math::euler_order;
using korva::serialization::mount_scope;
using korva::serialization::serial_options;

const std::vector<std::string> k_option_keys{
    "session/serialization/preview/enabled",
    "session/serialization/experimental/enabled",
    "session/serialization/sarn_grip/legacy_mode",
    "session/serialization/sarn_grip/explicit_custom",
    "session/serialization/sarn_grip/extended_data/raw_data",
    "session/serialization/sarn_grip/extended_data/custom_fields",
    "session/serialization/euler/output",
    "session/serialization/euler/degrees",
    "session/serialization/euler/order",
    "session/serialization/transform/default_values",
    "session/serialization/transform/all_components",
    "session/serialization/transform/nested_shape",
    "session/serialization/mount/scope",
};

std::string json_of(const auto& value) {
    std::string out;
    korva::core::json::write(value, out);
    return out;
}

class SerialOptionsSettings : public ::testing::Test {
protected:
    std::vector<std::string> records(severity s) const {
        std::vector<std::string> out;
        for (const auto& r : capture.records())
            if (r.severity == s) out.push_back(r.message);
        return out;
    }
    korva::test::setting_reset restore{k_option_keys};
    korva::test::log_capture capture;
};

TEST_F(SerialOptionsSettings, FreshDefaultsMatchABuiltInRecord) {
    EXPECT_EQ(json_of(serial_options::from_global_settings()),
              R"({"preview":{"enabled":false},"experimental":{"enabled":false},)"
              R"("sarn_grip":{"legacy_mode":true,"explicit_custom":false,)"
              R"("extended_data":{"raw_data":true,"custom_fields":false}},)"
              R"("euler":{"output":false,"degrees":true,"order":"ZXY"},)"
              R"("transform":{"default_values":false,"all_components":false,"nested_shape":false},)"
              R"("mount":{"scope":"session"}})");
    EXPECT_EQ(json_of(serial_options{}), json_of(serial_options::from_global_settings()));
}

struct knob_case {
    const char* key;  // applied with a value other than its default
    const char* value;
    const char* message;
    std::function<bool(const serial_options&)> changed;
};

void PrintTo(const knob_case& c, std::ostream* os) {
    *os << c.key;
}

class SerialOptionsCallback : public SerialOptionsSettings,
                              public ::testing::WithParamInterface<knob_case> {};

constexpr const char* k_grip =
    "WSG serialization setting changed - existing sessions unaffected; new sessions will use the "
    "updated default";
constexpr const char* k_euler =
    "euler setting changed - existing sessions unaffected; new sessions will use the updated "
    "default";
constexpr const char* k_transform =
    "transform serialization setting changed - existing sessions unaffected; new sessions will use "
    "the updated default";

TEST_P(SerialOptionsCallback, StoresTheKnobAndLogsOneInfoLine) {
    const auto& c = GetParam();
    const serial_options before = serial_options::from_global_settings();
    ASSERT_TRUE(settings::apply_json(c.key, c.value));
    EXPECT_TRUE(c.changed(serial_options::from_global_settings()));
    EXPECT_FALSE(c.changed(before));
    EXPECT_EQ(records(severity::INFO), std::vector<std::string>{c.message});
    // An alias adds its deprecation notice, nothing else.
    for (const auto& w : records(severity::WARNING))
        EXPECT_NE(w.find("deprecated key"), std::string::npos) << w;
}

INSTANTIATE_TEST_SUITE_P(
    ThirteenKnobs, SerialOptionsCallback,
    ::testing::Values(
        knob_case{"session/serialization/preview/enabled", "true",
                  "preview setting changed - existing sessions keep their snapshot; global-only "
                  "consumers (paired_with response, GET /settings visibility) flip immediately",
                  [](const serial_options& o) { return o.preview.enabled; }},
        knob_case{"session/serialization/experimental/enabled", "true",
                  "experimental setting changed - existing sessions keep their snapshot; GET "
                  "/settings visibility flips immediately; new sessions will use the updated "
                  "default",
                  [](const serial_options& o) { return o.experimental.enabled; }},
        knob_case{"session/serialization/sarn_grip/legacy_mode", "false", k_grip,
                  [](const serial_options& o) { return !o.sarn_grip.legacy_mode; }},
        knob_case{"session/serialization/sarn_grip/explicit_custom", "true", k_grip,
                  [](const serial_options& o) { return o.sarn_grip.explicit_custom; }},
        knob_case{"session/serialization/sarn_grip/extended_data/raw_data", "false", k_grip,
                  [](const serial_options& o) { return !o.sarn_grip.extended_data.raw_data; }},
        knob_case{"session/serialization/sarn_grip/extended_data/custom_fields", "true", k_grip,
                  [](const serial_options& o) { return o.sarn_grip.extended_data.custom_fields; }},
        knob_case{"session/serialization/euler/output", "true", k_euler,
                  [](const serial_options& o) { return o.euler.output; }},
        knob_case{"session/serialization/euler/degrees", "false", k_euler,
                  [](const serial_options& o) { return !o.euler.degrees; }},
        knob_case{"session/serialization/euler/order", "\"zyx\"", k_euler,
                  [](const serial_options& o) { return o.euler.order == euler_order::ZYX; }},
        knob_case{"session/serialization/transform/default_values", "true", k_transform,
                  [](const serial_options& o) { return o.transform.default_values; }},
        knob_case{"session/serialization/transform/all_components", "true", k_transform,
                  [](const serial_options& o) { return o.transform.all_components; }},
        knob_case{"session/serialization/transform/nested_shape", "true",
                  "transform nested_shape setting changed - existing sessions unaffected; new "
                  "sessions will use the updated default",
                  [](const serial_options& o) { return o.transform.nested_shape; }},
        knob_case{"session/serialization/mount/scope", "\"device\"",
                  "mount scope setting changed - existing sessions unaffected; new sessions will "
                  "use the updated default",
                  [](const serial_options& o) { return o.mount.scope == mount_scope::device; }},
        // Through aliases: the canonical key's knob and callback.
        knob_case{"session/serialization/explicit_fields", "true", k_transform,
                  [](const serial_options& o) { return o.transform.default_values; }},
        knob_case{"serialization/force_complete_transforms", "true", k_transform,
                  [](const serial_options& o) { return o.transform.all_components; }},
        knob_case{"serialization/preview/enabled", "true",
                  "preview setting changed - existing sessions keep their snapshot; global-only "
                  "consumers (paired_with response, GET /settings visibility) flip immediately",
                  [](const serial_options& o) { return o.preview.enabled; }}));

// A text the knob cannot hold is refused: the old text and knob stay, and the
// WARNING names the text.
struct refused_case {
    const char* key;
    const char* good;  // applied first
    const char* bad;
    const char* warning;
};

void PrintTo(const refused_case& c, std::ostream* os) {
    *os << c.key << " " << c.bad;
}

class SerialOptionsRefused : public SerialOptionsSettings,
                             public ::testing::WithParamInterface<refused_case> {};

TEST_P(SerialOptionsRefused, KeepsTheOldTextAndKnob) {
    const auto& c = GetParam();
    ASSERT_TRUE(settings::apply_json(c.key, c.good));
    const std::string before = json_of(serial_options::from_global_settings());
    capture.clear();
    EXPECT_FALSE(settings::apply_json(c.key, c.bad));
    EXPECT_EQ(settings::get_json(c.key), c.good);
    EXPECT_EQ(json_of(serial_options::from_global_settings()), before);
    EXPECT_EQ(records(severity::WARNING), std::vector<std::string>{c.warning});
    EXPECT_TRUE(records(severity::INFO).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SerialOptionsRefused,
    ::testing::Values(refused_case{"session/serialization/euler/order", "\"yxz\"", "\"ZX\"",
                                   "invalid euler_order 'ZX', falling back to ZXY"},
                      refused_case{"session/serialization/euler/order", "\"yxz\"", "\"ABC\"",
                                   "invalid euler_order 'ABC', falling back to ZXY"},
                      refused_case{"session/serialization/euler/order", "\"yxz\"", "\"ZXYZ\"",
                                   "invalid euler_order 'ZXYZ', falling back to ZXY"},
                      refused_case{"session/serialization/euler/order", "\"yxz\"", "\"\"",
                                   "invalid euler_order '', falling back to ZXY"},
                      refused_case{"session/serialization/mount/scope", "\"device\"", "\"Device\"",
                                   "invalid mount scope 'Device', falling back to session"},
                      refused_case{"session/serialization/mount/scope", "\"device\"", "\" device\"",
                                   "invalid mount scope ' device', falling back to session"}));

TEST_F(SerialOptionsSettings, ResetPutsTheKnobBack) {
    ASSERT_TRUE(settings::apply_json("session/serialization/euler/degrees", "false"));
    ASSERT_TRUE(settings::apply_json("session/serialization/euler/order", "\"XYZ\""));
    settings::reset("session/serialization/euler/degrees");
    settings::reset("session/serialization/euler/order");
    const auto o = serial_options::from_global_settings();
    EXPECT_TRUE(o.euler.degrees);
    EXPECT_EQ(o.euler.order, euler_order::ZXY);
    EXPECT_EQ(settings::get_json("session/serialization/euler/order"), "\"ZXY\"");
}

// serial_options is a plain value, so a session's copy cannot change when a
// setting does; what can go wrong is from_global_settings() handing out a
// value cached before the change, which new sessions would then start from.
TEST_F(SerialOptionsSettings, FromGlobalSettingsReadsTheSettingsAtEachCall) {
    const serial_options earlier = serial_options::from_global_settings();
    ASSERT_TRUE(settings::apply_json("session/serialization/euler/order", "\"ZYX\""));
    EXPECT_EQ(earlier.euler.order, euler_order::ZXY);
    EXPECT_EQ(serial_options::from_global_settings().euler.order, euler_order::ZYX);
}

TEST(MountScope, OnlyTheExactWords) {
    EXPECT_EQ(korva::serialization::mount_scope_from_string("session"), mount_scope::session);
    EXPECT_EQ(korva::serialization::mount_scope_from_string("device"), mount_scope::device);
    for (const char* text : {"Device", " device", "device ", "", "global"})
        EXPECT_EQ(korva::serialization::mount_scope_from_string(text), std::nullopt) << text;
}

// Reading the whole record or its grip group over an existing value.
struct read_case {
    const char* text;
    error_code code;
    const char* after;  // the record's JSON after the read, "" for unchanged defaults
};

void PrintTo(const read_case& c, std::ostream* os) {
    *os << c.text;
}

class SerialOptionsRead : public ::testing::TestWithParam<read_case> {};

TEST_P(SerialOptionsRead, ReadsOverTheRecord) {
    const auto& c = GetParam();
    serial_options o;
    const auto result = korva::core::json::read(c.text, o);
    EXPECT_EQ(error_name(result.code), error_name(c.code));
    if (std::string(c.after).empty())
        EXPECT_EQ(json_of(o), json_of(serial_options{}));
    else
        EXPECT_EQ(json_of(o.euler), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SerialOptionsRead,
    ::testing::Values(
        read_case{"{}", error_code::none, ""},
        read_case{R"({"euler":{"order":"XYZ"}})", error_code::none,
                  R"({"output":false,"degrees":true,"order":"XYZ"})"},
        read_case{R"({"euler":{"order":"xyz"}})", error_code::unexpected_enum, ""},
        read_case{R"({"euler":{"order":4}})", error_code::expected_quote, ""},
        read_case{R"({"euler":{"output":1}})", error_code::expected_true_or_false, ""},
        read_case{R"({"euler":{"output":null}})", error_code::expected_true_or_false, ""},
        read_case{R"({"preview":true})", error_code::expected_brace, ""},
        read_case{R"({"mount":{"scope":null}})", error_code::expected_quote, ""},
        read_case{R"({"x":[{"a":"\"}"}],"euler":{"degrees":false}})", error_code::none,
                  R"({"output":false,"degrees":false,"order":"ZXY"})"},
        read_case{R"({"euler":{"output":true},"euler":{"order":"YZX"}})", error_code::none,
                  R"({"output":true,"degrees":true,"order":"YZX"})"}));

TEST(SarnGripOptions, GroupReaderChangesOnlyTheKnobsGiven) {
    korva::serialization::sarn_grip_options g;
    g.explicit_custom = true;
    ASSERT_TRUE(korva::core::json::read(R"({"extended_data":{"custom_fields":true}})", g).ok());
    EXPECT_EQ(json_of(g), R"({"legacy_mode":true,"explicit_custom":true,)"
                          R"("extended_data":{"raw_data":true,"custom_fields":true}})");
    EXPECT_EQ(korva::core::json::read("", g).code, error_code::no_read_input);
}

}  // namespace
