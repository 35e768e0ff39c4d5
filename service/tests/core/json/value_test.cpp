#include "core/json/value.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/json/reader.hpp"
#include "support/json_text.hpp"

namespace json = korva::core::json;
using json::error_code;
using korva::test::json_text;

namespace {

TEST(JsonValue, ReadsEveryKindAndWritesItBackInOrder) {
    struct round_case {
        const char* text;
        json::value::kind kind;
        const char* written;
    };
    static const round_case cases[] = {
        {"  true", json::value::kind::boolean, "true"},
        {"false", json::value::kind::boolean, "false"},
        {" null ", json::value::kind::null, "null"},
        {"-1.5e2", json::value::kind::number, "-150"},
        {"500", json::value::kind::number, "500"},
        {R"("a\u0041")", json::value::kind::string, R"("aA")"},
        {R"([1, "x", [], {}])", json::value::kind::array, R"([1,"x",[],{}])"},
        {R"({"b": 1, "a": {"z": null, "y": [true]}})", json::value::kind::object,
         R"({"b":1,"a":{"z":null,"y":[true]}})"},
        {R"({"k\"ey":1})", json::value::kind::object, R"({"k\"ey":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        json::value v;
        ASSERT_TRUE(json::read(c.text, v).ok());
        EXPECT_EQ(v.type(), c.kind);
        EXPECT_EQ(json_text(v), c.written);
    }
}

TEST(JsonValue, IntegersStayExactAndOtherNumbersStayDoubles) {
    struct number_case {
        const char* text;
        const char* written;
        bool integer;
        std::optional<std::int64_t> as_int64;
        std::optional<std::uint64_t> as_uint64;
    };
    constexpr auto int64_min = std::numeric_limits<std::int64_t>::min();
    constexpr auto uint64_max = std::numeric_limits<std::uint64_t>::max();
    static const number_case cases[] = {
        {"15000000", "15000000", true, 15000000, 15000000u},
        {"9007199254740993", "9007199254740993", true, 9007199254740993, 9007199254740993u},
        {"-9223372036854775808", "-9223372036854775808", true, int64_min, std::nullopt},
        {"18446744073709551615", "18446744073709551615", true, std::nullopt, uint64_max},
        // An integer cannot hold the sign of -0.
        {"-0", "-0", false, 0, 0u},
        // Beyond 64 bits, or with a fraction or an exponent: doubles.
        {"18446744073709551616", "18446744073709551616", false, std::nullopt, std::nullopt},
        {"-9223372036854775809", "-9223372036854775808", false, int64_min, std::nullopt},
        {"1.5", "1.5", false, std::nullopt, std::nullopt},
        {"1e2", "100", false, 100, 100u},
        {"2.0", "2", false, 2, 2u},
        {"-1.5e300", "-1.5e+300", false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        json::value v;
        ASSERT_TRUE(json::read(c.text, v).ok());
        EXPECT_TRUE(v.is_number());
        EXPECT_EQ(v.is_integer(), c.integer);
        EXPECT_EQ(v.get_int64(), c.as_int64);
        EXPECT_EQ(v.get_uint64(), c.as_uint64);
        EXPECT_EQ(json_text(v), c.written);
    }

    // What a settings path does with a free value: write it and read the
    // text into the setting's own type.
    json::value settings;
    ASSERT_TRUE(json::read(R"({"a/b":15000000,"c/d":9007199254740993})", settings).ok());
    const auto text = json_text(settings);
    EXPECT_EQ(text, R"({"a/b":15000000,"c/d":9007199254740993})");
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    EXPECT_TRUE(json::read(json_text(*settings.find("a/b")), u32).ok());
    EXPECT_TRUE(json::read(json_text(*settings.find("c/d")), u64).ok());
    EXPECT_EQ(u32, 15000000u);
    EXPECT_EQ(u64, 9007199254740993u);
}

TEST(JsonValue, NumbersCompareByValueWhateverTheyAreHeldAs) {
    EXPECT_EQ(json::value(2), json::value(2.0));
    EXPECT_EQ(json::value(std::uint64_t{7}), json::value(std::int64_t{7}));
    EXPECT_NE(json::value(-1), json::value(std::numeric_limits<std::uint64_t>::max()));
    EXPECT_NE(json::value(9007199254740993), json::value(9007199254740992.0));
    EXPECT_NE(json::value(1), json::value(1.5));
    EXPECT_NE(json::value(1), json::value(true));
    EXPECT_NE(json::value(0), json::value(nullptr));
}

TEST(JsonValue, LargeObjectsKeepOrderAndReadRepeatedKeysOverTheFirst) {
    // Enough members that keys are found through an index rather than a scan.
    std::string text = "{";
    std::string expected = "{";
    for (int i = 0; i < 200; ++i) {
        text += fmt::format(R"("k{}":{{"n":{}}},)", i, i);
        expected += fmt::format(R"("k{}":{{"n":{},"m":{}}},)", i, i, i % 7 == 0 ? -i : i);
    }
    for (int i = 0; i < 200; ++i) text += fmt::format(R"("k{}":{{"m":{}}},)", i, i % 7 == 0 ? -i : i);
    text.back() = '}';
    expected.back() = '}';

    json::value v;
    ASSERT_TRUE(json::read(text, v).ok());
    EXPECT_EQ(json_text(v), expected);

    // Read over an object already holding members: they are found too, and
    // new keys go after them.
    ASSERT_TRUE(json::read(R"({"k199":{"n":0},"new":1,"k0":null})", v).ok());
    ASSERT_EQ(v.get_object().size(), 201u);
    EXPECT_EQ(v.get_object()[199].key, "k199");
    EXPECT_EQ(json_text(v.get_object()[199].value), R"({"n":0,"m":199})");
    EXPECT_EQ(v.get_object()[200].key, "new");
    EXPECT_TRUE(v.get_object()[0].value.is_null());
}

TEST(JsonValue, RefusesMalformedTextAndKeepsWhatWasRead) {
    struct fail_case {
        const char* text;
        error_code code;
        const char* kept;
    };
    static const fail_case cases[] = {
        {"tru", error_code::expected_true_or_false, "null"},
        {"nul", error_code::syntax_error, "null"},
        {"True", error_code::syntax_error, "null"},
        {"+1", error_code::syntax_error, "null"},
        {R"({"a":1,"b":)", error_code::unexpected_end, R"({"a":1})"},
        {R"({"a":[1,2],"a":[3,x]})", error_code::syntax_error, R"({"a":[3,2]})"},
        {R"([1,2,x])", error_code::syntax_error, "[1,2]"},
        {R"({"a":1,"b\q":2})", error_code::invalid_escape, R"({"a":1})"},
        {"{\"a\":1,\"b\x02\":2}", error_code::syntax_error, R"({"a":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        json::value v;
        EXPECT_EQ(json::read(c.text, v).code, c.code);
        EXPECT_EQ(json_text(v), c.kept);
    }
}

TEST(JsonValue, RepeatedKeysAreReadAgainOverTheirMember) {
    json::value v;
    ASSERT_TRUE(json::read(R"({"a":{"x":1},"b":2,"a":{"y":2},"b":[3]})", v).ok());
    EXPECT_EQ(json_text(v), R"({"a":{"x":1,"y":2},"b":[3]})");
    ASSERT_NE(v.find("a"), nullptr);
    EXPECT_EQ(v.find("a")->find("y")->get_number(), 2.0);
    EXPECT_EQ(v.find("c"), nullptr);
    v["c"] = "new";
    EXPECT_EQ(json_text(v), R"({"a":{"x":1,"y":2},"b":[3],"c":"new"})");
}

}  // namespace
