// Decoding request targets and the static-path rule.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/url.hpp"

namespace {

using namespace korva::net;

TEST(PercentDecode, DecodesEscapesAndRefusesBrokenOnes) {
    struct row {
        std::string_view in;
        bool plus_is_space;
        std::optional<std::string> out;
    };
    const row rows[] = {
        {"a%20b", false, "a b"},   {"%2Fdev%2fttyACM0", false, "/dev/ttyACM0"},
        {"a+b", false, "a+b"},     {"a+b", true, "a b"},
        {"%2B", true, "+"},        {"", false, ""},
        {"%zz", false, {}},        {"%4", false, {}},
        {"%", false, {}},          {"ab%", false, {}},
        {"%00", false, {}},        {"%e2%82%ac", false, "\xe2\x82\xac"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.in));
        EXPECT_EQ(percent_decode(r.in, r.plus_is_space), r.out);
    }
}

TEST(SplitPath, SplitsBeforeDecoding) {
    struct row {
        std::string_view in;
        bool ok;
        std::vector<std::string> segments;
    };
    const row rows[] = {
        {"/", true, {""}},
        {"/a//b/", true, {"a", "", "b", ""}},
        {"/ports/%2Fdev%2FttyACM0/reset", true, {"ports", "/dev/ttyACM0", "reset"}},
        {"/%2e%2e", true, {".."}},
        {"a/b", false, {}},
        {"", false, {}},
        {"*", false, {}},
        {"/a/%zz", false, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.in));
        std::vector<std::string> segments;
        EXPECT_EQ(split_path(r.in, segments), r.ok);
        if (r.ok) {
            EXPECT_EQ(segments, r.segments);
        }
    }
}

TEST(ParseQuery, KeepsTheFirstValueOfARepeatedName) {
    std::vector<std::pair<std::string, std::string>> params;
    ASSERT_TRUE(parse_query("a=1&a=2&b=x+y%21&&c&d=", params));
    EXPECT_EQ(params, (std::vector<std::pair<std::string, std::string>>{
                          {"a", "1"}, {"b", "x y!"}, {"c", ""}, {"d", ""}}));
    EXPECT_FALSE(parse_query("a=%zz", params));
}

TEST(StaticPath, NeedsALeadingSlashAndNoParentStep) {
    EXPECT_TRUE(static_path_allowed("/"));
    EXPECT_TRUE(static_path_allowed("/index.html"));
    EXPECT_TRUE(static_path_allowed("/a..b/c"));
    EXPECT_FALSE(static_path_allowed(""));
    EXPECT_FALSE(static_path_allowed("index.html"));
    EXPECT_FALSE(static_path_allowed("/.."));
    EXPECT_FALSE(static_path_allowed("/a/../b"));
    EXPECT_FALSE(static_path_allowed("/a/..b"));
}

TEST(SplitTarget, CutsAtTheFirstQuestionMark) {
    EXPECT_EQ(split_target("/a?b=1?c"), (std::pair<std::string_view, std::string_view>{"/a", "b=1?c"}));
    EXPECT_EQ(split_target("/a"), (std::pair<std::string_view, std::string_view>{"/a", ""}));
}

}  // namespace
