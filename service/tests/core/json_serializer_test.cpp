#include "core/json_serializer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include <boost/describe.hpp>

#include "core/json/raw_json.hpp"
#include "core/json/value.hpp"
#include "support/log_capture.hpp"

namespace korva::test {

struct unwritable {};

struct settings_record {
    int a = 0;
    bool b = false;
};
BOOST_DESCRIBE_STRUCT(settings_record, (), (a, b))

}  // namespace korva::test

template <>
struct korva::core::json::meta<korva::test::unwritable> {
    static void write(json::writer& w, const korva::test::unwritable&) {
        auto o = w.object();
        o.member("partial", 1);
        w.fail(error_code::syntax_error);
    }
};

namespace {

namespace json = korva::core::json;
using json_serializer = korva::serialization::serializer<korva::serialization::format::json>;
using raw_map = std::map<std::string, json::raw_json>;
using korva::core::log::severity;

class JsonSerializer : public ::testing::Test {
protected:
    // The one record logged, checked for its place.
    std::string only_error(const char* function) {
        const auto records = capture.records();
        EXPECT_EQ(records.size(), 1u);
        if (records.size() != 1) return {};
        EXPECT_EQ(records[0].severity, severity::ERROR);
        EXPECT_EQ(records[0].file, "src/core/json_serializer");
        EXPECT_EQ(records[0].function, function);
        return records[0].message;
    }

    korva::test::log_capture capture;
};

TEST_F(JsonSerializer, SerializeReplacesTheOutput) {
    std::string out = "old text";
    EXPECT_TRUE(json_serializer::serialize(korva::test::settings_record{3, true}, out));
    EXPECT_EQ(out, R"({"a":3,"b":true})");
    EXPECT_TRUE(capture.records().empty());
}

TEST_F(JsonSerializer, FailedWriteLeavesAnEmptyObjectAndLogsTheType) {
    std::string out = "old text";
    EXPECT_FALSE(json_serializer::serialize(korva::test::unwritable{}, out));
    EXPECT_EQ(out, "{}");
    EXPECT_EQ(only_error("serialize"),
              "Unexpected JSON writing error. (syntax_error) - For type `test::unwritable`");
}

TEST_F(JsonSerializer, FailedReadsLogTheCodeTheTypeAndTheWholeText) {
    struct fail_case {
        const char* text;
        const char* message;
    };
    static const fail_case raw_cases[] = {
        {R"({"a" 1})", "(expected_colon)"},
        {"[1]", "(expected_brace)"},
        {R"({"a":1 "b":2})", "(expected_comma)"},
    };
    for (const auto& c : raw_cases) {
        SCOPED_TRACE(c.text);
        capture.clear();
        raw_map m;
        EXPECT_FALSE(json_serializer::deserialize(c.text, m));
        const auto message = only_error("deserialize");
        const auto head = std::string("Unexpected JSON reading error. ") + c.message +
                          " - For type `std::map<";
        const auto tail = std::string("core::json::raw_json> > >`. From : ") + c.text;
        EXPECT_EQ(message.substr(0, head.size()), head);
        ASSERT_GE(message.size(), tail.size());
        EXPECT_EQ(message.substr(message.size() - tail.size()), tail);
    }

    capture.clear();
    std::uint32_t u = 7;
    EXPECT_FALSE(json_serializer::deserialize("", u));
    EXPECT_EQ(only_error("deserialize"),
              "Unexpected JSON reading error. (no_read_input) - For type `unsigned int`. From : ");

    capture.clear();
    EXPECT_FALSE(json_serializer::deserialize("-1", u));
    EXPECT_EQ(only_error("deserialize"), "Unexpected JSON reading error. (parse_number_failure) "
                                         "- For type `unsigned int`. From : -1");
    EXPECT_EQ(u, 7u);

    capture.clear();
    json::value v;
    EXPECT_FALSE(json_serializer::deserialize("tru", v));
    EXPECT_EQ(only_error("deserialize"), "Unexpected JSON reading error. (expected_true_or_false) "
                                         "- For type `core::json::value`. From : tru");
}

TEST_F(JsonSerializer, LongInputIsQuotedOnlyInPart) {
    // A POST body of any size must not become a log line of that size.
    const std::string body = "[" + std::string(40000, ' ') + "x";
    json::value v;
    EXPECT_FALSE(json_serializer::deserialize(body, v));
    EXPECT_EQ(only_error("deserialize"),
              "Unexpected JSON reading error. (syntax_error) - For type `core::json::value`. "
              "From : " + body.substr(0, 256) + "... (40002 bytes)");
}

TEST_F(JsonSerializer, ReadsIntoRawMapsFreeValuesAndRecords) {
    raw_map m{{"kept", {"[]"}}};
    EXPECT_TRUE(json_serializer::deserialize(R"({"one":1,"two":{"a":[1]},"one":"x"} tail)", m));
    EXPECT_EQ(m, (raw_map{{"kept", {"[]"}}, {"one", {R"("x")"}}, {"two", {R"({"a":[1]})"}}}));
    EXPECT_TRUE(json_serializer::deserialize(" {  } ", m));
    EXPECT_EQ(m.size(), 3u);

    json::value v;
    EXPECT_TRUE(json_serializer::deserialize("  true", v));
    EXPECT_TRUE(v.is_bool() && v.get_bool());

    korva::test::settings_record r;
    EXPECT_TRUE(json_serializer::deserialize(R"({"undeclared":[1,2],"a":4})", r));
    EXPECT_EQ(r.a, 4);
    EXPECT_TRUE(capture.records().empty());
}

TEST_F(JsonSerializer, NothingIsLoggedBelowTheMinimumLevel) {
    korva::core::log::set_min_severity(static_cast<std::int32_t>(severity::FATAL));
    std::string out;
    std::uint32_t u = 0;
    EXPECT_FALSE(json_serializer::serialize(korva::test::unwritable{}, out));
    EXPECT_EQ(out, "{}");
    EXPECT_FALSE(json_serializer::deserialize("x", u));
    EXPECT_TRUE(capture.records().empty());
}

}  // namespace
