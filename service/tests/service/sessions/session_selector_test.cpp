#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "service/sessions/session.hpp"

namespace {

using korva::service::sessions::parse_selector;
using korva::service::sessions::session_selector;

struct selector_case {
    const char* input;
    bool all = false;
    bool ambiguous = false;
    std::uint32_t id = 0;
    std::int32_t index = 0;
    bool has_index = false;
    std::string name{};
    std::string error{};
    std::string text{};
};

void PrintTo(const selector_case& c, std::ostream* os) {
    *os << "'" << c.input << "'";
}

class SessionSelector : public ::testing::TestWithParam<selector_case> {};

TEST_P(SessionSelector, Parses) {
    const auto& c = GetParam();
    const session_selector s = parse_selector(c.input);
    EXPECT_EQ(s.all, c.all);
    EXPECT_EQ(s.ambiguous, c.ambiguous);
    EXPECT_EQ(s.id, c.id);
    EXPECT_EQ(s.index, c.index);
    EXPECT_EQ(s.has_index, c.has_index);
    EXPECT_EQ(s.name, c.name);
    EXPECT_EQ(s.error, c.error);
    EXPECT_EQ(s.text, c.text);
}

constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
constexpr auto i32_max = std::numeric_limits<std::int32_t>::max();
constexpr auto i32_min = std::numeric_limits<std::int32_t>::min();

// Errors leave `all` as it was when they were found: set before the text was
// looked at, cleared after the wildcards.
INSTANTIATE_TEST_SUITE_P(
    Texts, SessionSelector,
    ::testing::Values(
        selector_case{.input = "  all ", .all = true, .ambiguous = true, .text = "all"},
        selector_case{.input = "*", .all = true, .ambiguous = true, .text = "*"},
        selector_case{.input = "ALL", .ambiguous = true, .name = "ALL", .text = "ALL"},
        selector_case{.input = "#", .ambiguous = true, .error = "empty session id after '#'", .text = "#"},
        selector_case{.input = "#1a", .ambiguous = true, .error = "invalid session id after '#'",
                      .text = "#1a"},
        selector_case{.input = "#7", .id = 7, .text = "#7"},
        selector_case{.input = "12", .id = 12, .text = "12"},
        selector_case{.input = "0", .id = 0, .text = "0"},
        selector_case{.input = "studio:-1", .index = -1, .has_index = true, .name = "studio",
                      .text = "studio:-1"},
        selector_case{.input = "studio:x", .ambiguous = true, .name = "studio:x", .text = "studio:x"},
        selector_case{.input = "front:left", .ambiguous = true, .name = "front:left",
                      .text = "front:left"},
        selector_case{.input = "?tudio*", .ambiguous = true, .name = "?tudio*", .text = "?tudio*"},
        selector_case{.input = "a:b:3", .index = 3, .has_index = true, .name = "a:b", .text = "a:b:3"},
        selector_case{.input = "studio:-", .ambiguous = true, .name = "studio:-", .text = "studio:-"},
        selector_case{.input = ":3", .index = 3, .has_index = true, .text = ":3"},
        selector_case{.input = ":-2", .index = -2, .has_index = true, .text = ":-2"},
        selector_case{.input = ":studio:2", .index = 2, .has_index = true, .name = "studio",
                      .text = ":studio:2"},
        selector_case{.input = ":studio", .ambiguous = true, .name = "studio", .text = ":studio"},
        selector_case{.input = ":", .ambiguous = true, .error = "empty session selector after ':'",
                      .text = ":"},
        selector_case{.input = "::", .ambiguous = true, .error = "invalid session selector '::'",
                      .text = "::"},
        selector_case{.input = "-3", .ambiguous = true, .error = "invalid session selector '-3'",
                      .text = "-3"},
        selector_case{.input = "12:3", .ambiguous = true, .error = "invalid session selector '12:3'",
                      .text = "12:3"},
        selector_case{.input = "", .all = true, .ambiguous = true, .error = "empty session selector"},
        selector_case{.input = "   ", .all = true, .ambiguous = true,
                      .error = "empty session selector"},
        // Beyond their field the digits saturate: an id naming no session, an
        // index past every list.
        selector_case{.input = "#99999999999", .id = u32_max, .text = "#99999999999"},
        selector_case{.input = "99999999999999999999999", .id = u32_max,
                      .text = "99999999999999999999999"},
        selector_case{.input = "#4294967295", .id = u32_max, .text = "#4294967295"},
        selector_case{.input = "#4294967296", .id = u32_max, .text = "#4294967296"},
        selector_case{.input = "x:99999999999", .index = i32_max, .has_index = true, .name = "x",
                      .text = "x:99999999999"},
        selector_case{.input = "x:-99999999999", .index = i32_min, .has_index = true, .name = "x",
                      .text = "x:-99999999999"},
        selector_case{.input = ":2147483647", .index = i32_max, .has_index = true,
                      .text = ":2147483647"},
        selector_case{.input = ":-2147483648", .index = i32_min, .has_index = true,
                      .text = ":-2147483648"}));

}  // namespace
