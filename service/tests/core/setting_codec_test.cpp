#include "core/setting_codec_json.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <glm/vec3.hpp>
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "core/utils.hpp"
#include "devices/wireless_sarn_grip.hpp"
#include "support/log_capture.hpp"
#include "support/test_settings.hpp"

namespace {

using korva::core::property_type_hint;
using korva::core::settings;
using korva::core::log::severity;
using korva::devices::settings::filter;

struct kind_info {
    std::string type_name;
    property_type_hint hint;
    int* callback_runs;
};

std::map<std::string, kind_info>& kinds() {
    static std::map<std::string, kind_info> map;
    return map;
}

template <class T>
void register_kind(const std::string& key, T initial) {
    korva::test::register_test_setting<T>(key, std::move(initial));
    static int runs = 0;  // one counter per value type
    settings::register_setting_callback(key, [] { ++runs; });
    kinds()[key] = {korva::core::human_readable_name<T>(),
                    korva::core::property_deduce_type_hint(typeid(T)), &runs};
}

// Every kind of value the service's settings hold, registered at load as the
// catalogue registers its own.
const bool s_kinds = [] {
    register_kind<bool>("test/codec/bool", false);
    register_kind<std::uint8_t>("test/codec/u8", 25);
    register_kind<std::int32_t>("test/codec/i32", 30);
    register_kind<std::uint32_t>("test/codec/u32", 7);
    register_kind<std::uint64_t>("test/codec/u64", 1000);
    register_kind<float>("test/codec/f32", 1.0f);
    register_kind<std::string>("test/codec/string", "127.0.0.1");
    register_kind<std::vector<std::string>>("test/codec/list", {"1A86", "10C4"});
    register_kind<std::set<std::string>>("test/codec/set", {"/dev/ttyS0"});
    register_kind<glm::vec3>("test/codec/vec3", glm::vec3(7, 8, 9));
    register_kind<filter>("test/codec/filter", filter{true, {1, 2, 3}});
    return true;
}();

struct codec_case {
    const char* key;
    const char* text;
    const char* stored;  // get_json afterwards; nullptr: refused
    const char* error;   // the JSON layer's error name when refused
};

void PrintTo(const codec_case& c, std::ostream* os) { *os << c.key << " <- " << c.text; }

class SettingCodec : public ::testing::TestWithParam<codec_case> {
protected:
    void SetUp() override {
        ASSERT_TRUE(s_kinds);
        settings::reset(GetParam().key);
        before = settings::get_json(GetParam().key);
        *kinds().at(GetParam().key).callback_runs = 0;
        capture.clear();
    }
    std::string before;
    korva::test::log_capture capture;
};

TEST_P(SettingCodec, AcceptsOrRefusesTheText) {
    const auto& c = GetParam();
    const auto& kind = kinds().at(c.key);
    const bool accepted = settings::apply_json(c.key, c.text);
    const auto records = capture.records();

    if (c.stored) {
        EXPECT_TRUE(accepted);
        EXPECT_EQ(settings::get_json(c.key), c.stored);
        EXPECT_EQ(*kind.callback_runs, 1);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].severity, severity::TRACE);
        EXPECT_EQ(records[0].message,
                  std::string("Setting `") + c.key + "` changed to `" + c.text + "`");
        return;
    }
    EXPECT_FALSE(accepted);
    EXPECT_EQ(settings::get_json(c.key), before);
    EXPECT_EQ(*kind.callback_runs, 0);
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) EXPECT_EQ(r.severity, severity::ERROR);
    EXPECT_EQ(records[0].message, std::string("Unexpected JSON reading error. (") + c.error +
                                      ") - For type `" + kind.type_name + "`. From : " + c.text);
    EXPECT_EQ(records[0].function, "deserialize");
    EXPECT_EQ(records[1].message,
              std::string("Condition \"!success\" is true. Returning: false\nFailed to apply new "
                          "value to `") +
                  c.key + "` from string `" + c.text + "`");
    EXPECT_EQ(records[1].function, "operator()");
}

INSTANTIATE_TEST_SUITE_P(
    Bool, SettingCodec,
    ::testing::Values(codec_case{"test/codec/bool", "true", "true", nullptr},
                      codec_case{"test/codec/bool", " \t\r\nfalse", "false", nullptr},
                      codec_case{"test/codec/bool", "true,", "true", nullptr},
                      codec_case{"test/codec/bool", "true false", "true", nullptr},
                      codec_case{"test/codec/bool", "1", nullptr, "expected_true_or_false"},
                      codec_case{"test/codec/bool", "0", nullptr, "expected_true_or_false"},
                      codec_case{"test/codec/bool", "\"true\"", nullptr, "expected_true_or_false"},
                      codec_case{"test/codec/bool", "tru", nullptr, "expected_true_or_false"},
                      codec_case{"test/codec/bool", "False", nullptr, "expected_true_or_false"},
                      codec_case{"test/codec/bool", "True", nullptr, "expected_true_or_false"},
                      codec_case{"test/codec/bool", "fals", nullptr, "unexpected_end"},
                      codec_case{"test/codec/bool", "", nullptr, "no_read_input"}));

INSTANTIATE_TEST_SUITE_P(
    Integers, SettingCodec,
    ::testing::Values(codec_case{"test/codec/u32", "0", "0", nullptr},
                      codec_case{"test/codec/u32", "4294967295", "4294967295", nullptr},
                      codec_case{"test/codec/u32", "5e2", "500", nullptr},
                      codec_case{"test/codec/u32", "5E+2", "500", nullptr},
                      codec_case{"test/codec/u32", "12abc", "12", nullptr},
                      codec_case{"test/codec/u32", "-1", nullptr, "parse_number_failure"},
                      codec_case{"test/codec/u32", "1.0", nullptr, "parse_number_failure"},
                      codec_case{"test/codec/u32", "4294967296", nullptr, "parse_number_failure"},
                      codec_case{"test/codec/u32", "007", nullptr, "parse_number_failure"},
                      codec_case{"test/codec/u32", "5e-1", nullptr, "parse_number_failure"},
                      codec_case{"test/codec/u32", "\"5\"", nullptr, "parse_number_failure"},
                      codec_case{"test/codec/u32", "", nullptr, "no_read_input"},
                      codec_case{"test/codec/u8", "255", "255", nullptr},
                      codec_case{"test/codec/u8", "256", nullptr, "parse_number_failure"},
                      codec_case{"test/codec/u8", "300", nullptr, "parse_number_failure"},
                      codec_case{"test/codec/i32", "-5", "-5", nullptr},
                      codec_case{"test/codec/i32", "-2147483648", "-2147483648", nullptr},
                      codec_case{"test/codec/i32", "2147483648", nullptr, "parse_number_failure"},
                      codec_case{"test/codec/i32", "1e3", "1000", nullptr},
                      codec_case{"test/codec/u64", "18446744073709551615", "18446744073709551615",
                                 nullptr},
                      codec_case{"test/codec/u64", "18446744073709551616", nullptr,
                                 "parse_number_failure"}));

INSTANTIATE_TEST_SUITE_P(
    Float, SettingCodec,
    ::testing::Values(codec_case{"test/codec/f32", "5", "5", nullptr},
                      codec_case{"test/codec/f32", "1e-3", "0.001", nullptr},
                      codec_case{"test/codec/f32", "-0.5", "-0.5", nullptr},
                      codec_case{"test/codec/f32", "0.1", "0.1", nullptr},
                      codec_case{"test/codec/f32", "2.5E+1", "25", nullptr},
                      codec_case{"test/codec/f32", "+1", nullptr, "parse_number_failure"},
                      codec_case{"test/codec/f32", ".5", nullptr, "parse_number_failure"},
                      codec_case{"test/codec/f32", "5.", nullptr, "parse_number_failure"},
                      codec_case{"test/codec/f32", "\"5\"", nullptr, "parse_number_failure"},
                      codec_case{"test/codec/f32", "NaN", nullptr, "parse_number_failure"},
                      codec_case{"test/codec/f32", "null", nullptr, "parse_number_failure"}));

INSTANTIATE_TEST_SUITE_P(
    Strings, SettingCodec,
    ::testing::Values(
        codec_case{"test/codec/string", "\"0.0.0.0\"", "\"0.0.0.0\"", nullptr},
        codec_case{"test/codec/string", "\"a\\\"b\\\\c\\n\"", "\"a\\\"b\\\\c\\n\"", nullptr},
        codec_case{"test/codec/string", "\"\"", "\"\"", nullptr},
        codec_case{"test/codec/string", "abc", nullptr, "expected_quote"},
        codec_case{"test/codec/string", "5", nullptr, "expected_quote"},
        codec_case{"test/codec/list", "[\"b\",\"a\",\"b\"]", "[\"b\",\"a\",\"b\"]", nullptr},
        codec_case{"test/codec/list", " [ \"x\" , \"y\" ] ", "[\"x\",\"y\"]", nullptr},
        codec_case{"test/codec/list", "[]", "[]", nullptr},
        codec_case{"test/codec/list", "\"x\"", nullptr, "expected_bracket"},
        codec_case{"test/codec/list", "[1]", nullptr, "expected_quote"},
        codec_case{"test/codec/list", "[\"a\" \"b\"]", nullptr, "expected_comma"},
        codec_case{"test/codec/set", "[\"b\",\"a\",\"b\"]", "[\"a\",\"b\"]", nullptr},
        codec_case{"test/codec/set", "[\"B\",\"a\",\"_\"]", "[\"B\",\"_\",\"a\"]", nullptr},
        codec_case{"test/codec/set", "[]", "[]", nullptr},
        codec_case{"test/codec/set", "{}", nullptr, "expected_bracket"}));

INSTANTIATE_TEST_SUITE_P(
    Records, SettingCodec,
    ::testing::Values(
        // Keys left out take the fresh value's fields, not the setting's.
        codec_case{"test/codec/vec3", "{\"x\": 1, \"w\": 5}", "{\"x\":1,\"y\":0,\"z\":0}", nullptr},
        codec_case{"test/codec/vec3", "{\"y\":2}", "{\"x\":0,\"y\":2,\"z\":0}", nullptr},
        codec_case{"test/codec/vec3", "{}", "{\"x\":0,\"y\":0,\"z\":0}", nullptr},
        codec_case{"test/codec/vec3", "[1,2,3]", nullptr, "expected_brace"},
        codec_case{"test/codec/vec3", "{\"x\":\"1\"}", nullptr, "parse_number_failure"},
        codec_case{"test/codec/vec3", "{\"x\" 1}", nullptr, "expected_colon"},
        codec_case{"test/codec/vec3", "{\"x\":1 \"y\":2}", nullptr, "expected_comma"},
        codec_case{"test/codec/filter", "{\"enabled\": true}",
                   "{\"enabled\":true,\"oef\":{\"min_cutoff\":0.5,\"beta\":1.8,\"d_cutoff\":1}}",
                   nullptr},
        codec_case{"test/codec/filter", "{\"oef\":{\"beta\":2,\"zz\":[1,{}]},\"extra\":null}",
                   "{\"enabled\":false,\"oef\":{\"min_cutoff\":0.5,\"beta\":2,\"d_cutoff\":1}}",
                   nullptr},
        codec_case{"test/codec/filter", "{}",
                   "{\"enabled\":false,\"oef\":{\"min_cutoff\":0.5,\"beta\":1.8,\"d_cutoff\":1}}",
                   nullptr},
        codec_case{"test/codec/filter", "[]", nullptr, "expected_brace"},
        codec_case{"test/codec/filter", "{\"oef\":[]}", nullptr, "expected_brace"},
        codec_case{"test/codec/filter", "{\"enabled\":1}", nullptr, "expected_true_or_false"},
        codec_case{"test/codec/filter", "{\"oef\":{\"beta\":\"x\"}}", nullptr,
                   "parse_number_failure"},
        codec_case{"test/codec/filter", "{\"enabled\" true}", nullptr, "expected_colon"},
        codec_case{"test/codec/filter", "{\"enabled\":true \"oef\":{}}", nullptr,
                   "expected_comma"}));

TEST(SettingCodecForms, DefaultsWriteTheirJsonForm) {
    ASSERT_TRUE(s_kinds);
    const std::pair<const char*, const char*> forms[] = {
        {"test/codec/bool", "false"},
        {"test/codec/u8", "25"},
        {"test/codec/i32", "30"},
        {"test/codec/u32", "7"},
        {"test/codec/u64", "1000"},
        {"test/codec/f32", "1"},
        {"test/codec/string", "\"127.0.0.1\""},
        {"test/codec/list", "[\"1A86\",\"10C4\"]"},
        {"test/codec/set", "[\"/dev/ttyS0\"]"},
        {"test/codec/vec3", "{\"x\":7,\"y\":8,\"z\":9}"},
        {"test/codec/filter", "{\"enabled\":true,\"oef\":{\"min_cutoff\":1,\"beta\":2,\"d_cutoff\":3}}"},
    };
    for (const auto& [key, json] : forms) {
        settings::reset(key);
        EXPECT_EQ(settings::get_json(key), json) << key;
        // Every text written reads back to the same value.
        EXPECT_TRUE(settings::apply_json(key, settings::get_json(key))) << key;
        EXPECT_EQ(settings::get_json(key), json) << key;
    }
}

TEST(SettingCodecForms, TypeHintsPerKind) {
    ASSERT_TRUE(s_kinds);
    using enum property_type_hint;
    const std::pair<const char*, property_type_hint> hints[] = {
        {"test/codec/bool", BOOL},     {"test/codec/u8", INT},
        {"test/codec/i32", GENERIC},   {"test/codec/u32", INT},
        {"test/codec/u64", INT},       {"test/codec/f32", FLOAT},
        {"test/codec/string", STRING}, {"test/codec/list", ARR_STRING},
        {"test/codec/set", GENERIC},   {"test/codec/vec3", VEC3},
        {"test/codec/filter", GENERIC},
    };
    for (const auto& [key, hint] : hints) EXPECT_EQ(settings::get_type_hint(key), hint) << key;
}

TEST(SettingCodecForms, NonFiniteFloatWritesNullWhichDoesNotReadBack) {
    auto& s = korva::test::register_test_setting<float>("test/codec/f32_nan", 1.0f);
    ASSERT_TRUE(settings::apply("test/codec/f32_nan", std::numeric_limits<float>::infinity()));
    EXPECT_EQ(settings::get_json("test/codec/f32_nan"), "null");
    korva::test::log_capture capture;
    EXPECT_FALSE(settings::apply_json("test/codec/f32_nan", "null"));
    EXPECT_TRUE(std::isinf(s.value.load()));
}

TEST(SettingCodecForms, ApplyJsonThroughAnAliasTracesTheCanonicalKey) {
    korva::test::register_test_setting<std::uint32_t>("test/codec/alias/canonical", 1);
    settings::register_setting_alias("test/codec/alias/old", "test/codec/alias/canonical", 0);
    korva::test::log_capture capture;
    ASSERT_TRUE(settings::apply_json("test/codec/alias/old", " 5e2"));
    EXPECT_EQ(settings::get<std::uint32_t>("test/codec/alias/canonical"), 500u);
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{"settings: deprecated key `test/codec/alias/old` used, use "
                                        "`test/codec/alias/canonical` instead",
                                        "Setting `test/codec/alias/canonical` changed to ` 5e2`"}));
}

TEST(SettingCodecForms, RangeAppliesToJsonLikeToTypedValues) {
    auto& s = korva::test::register_test_setting<std::uint32_t>(
        korva::core::setting_def{"test/codec/ranged", "", 0, 50, 10000, 10}, 100);
    ASSERT_TRUE(settings::apply_json("test/codec/ranged", "55"));
    EXPECT_EQ(s.value.load(), 60u);
    ASSERT_TRUE(settings::apply_json("test/codec/ranged", "10005"));
    EXPECT_EQ(s.value.load(), 10000u);
    ASSERT_TRUE(settings::apply("test/codec/ranged", std::uint32_t{3}));
    EXPECT_EQ(s.value.load(), 50u);
}

// A value type whose writer fails, through the codec seam.
struct unwritable {
    int v = 0;
};

}  // namespace

template <>
struct korva::core::setting_codec<unwritable> {
    static bool read(std::string_view, unwritable&) { return true; }
    static bool write(const unwritable&, std::string& text) {
        text = "{}";
        return false;
    }
};

namespace {

TEST(SettingCodecForms, WriterFailureGivesTheEmptyTextNotBraces) {
    korva::test::register_test_setting<unwritable>("test/codec/unwritable", unwritable{});
    korva::test::log_capture capture;
    EXPECT_EQ(settings::get_json("test/codec/unwritable"), "");
    EXPECT_EQ(capture.messages(),
              std::vector<std::string>{"Condition \"!success\" is true. Returning: "
                                       "std::string(\"\")\nFailed to serialize value of key "
                                       "`test/codec/unwritable` to json"});
    EXPECT_EQ(capture.records().at(0).function, "operator()");
}

}  // namespace
