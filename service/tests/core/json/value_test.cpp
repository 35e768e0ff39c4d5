#include "core/json/value.hpp"

#include <gtest/gtest.h>

#include <string>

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
