#include "util/strings.hpp"

#include <gtest/gtest.h>

namespace s = device_manager::util::strings;

namespace {

TEST(Strings, LeadingNumber) {
    const std::pair<std::string_view, std::uint64_t> cases[] = {
        {"12abc", 12}, {"abc", 0}, {"", 0}, {"007", 7}, {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", 0}};
    for (const auto& [text, want] : cases) EXPECT_EQ(s::leading_number(text), want) << text;
}

TEST(Strings, SemverTriple) {
    const std::pair<std::string_view, s::Triple> cases[] = {
        {"3.5.8", {3, 5, 8}}, {"3.5", {3, 5, 0}},    {"3.5.8-rc.1", {3, 5, 8}},
        {"3.5.8.9", {3, 5, 8}}, {"v3.5.8", {0, 5, 8}}, {"", {0, 0, 0}}};
    for (const auto& [text, want] : cases) EXPECT_EQ(s::semver_triple(text), want) << text;
}

TEST(Strings, ReleaseTriple) {
    const std::pair<std::string_view, std::optional<s::Triple>> cases[] = {
        {"3.5.2", s::Triple{3, 5, 2}}, {"3.5.2-beta.1", s::Triple{3, 5, 2}}, {"3.5.2+build.7", s::Triple{3, 5, 2}},
        {"03.5.2", s::Triple{3, 5, 2}}, {"3.5", std::nullopt}, {"3.5.2.1", std::nullopt}, {"v3.5.2", std::nullopt},
        {"3..2", std::nullopt}, {"3.5.2x", std::nullopt}, {"", std::nullopt},
        {"3.5.18446744073709551616", std::nullopt}};
    for (const auto& [text, want] : cases) EXPECT_EQ(s::release_triple(text), want) << text;
}

TEST(Strings, IsNewerVersion) {
    struct Case {
        std::string_view candidate, reference;
        bool newer;
    };
    const Case cases[] = {{"3.5.2", "3.5.1", true},   {"3.5.1", "3.5.1", false},  {"3.10.0", "3.9.9", true},
                          {"3.6", "3.5.1", true},     {"3.5.1.1", "3.5.1", false}, {"3.5.1-rc", "3.5.0", false},
                          {"", "3.5.1", false},       {"3.5.10", "3.5.1", true},   {"+4.0", "3.9", true},
                          {"3.5.2-rc1", "3.5.1", false}, {"3.5.1", "3.5.2", false}, {"Unknown version", "3.5.1", false}};
    for (const auto& c : cases)
        EXPECT_EQ(s::is_newer_version(c.candidate, c.reference), c.newer) << c.candidate << " vs " << c.reference;
}

TEST(Strings, SemverCompare) {
    using O = std::strong_ordering;
    struct Case {
        std::string_view a, b;
        O want;
    };
    const Case cases[] = {
        {"3.5.8", "3.5.8-0", O::greater},        {"3.5.8-rc.1", "3.5.8-0", O::greater},
        {"3.5.7", "3.5.8-0", O::less},           {"3.5.8-alpha", "3.5.8-alpha.1", O::less},
        {"3.5.8-alpha.2", "3.5.8-alpha.10", O::less}, {"3.5.8+abc", "3.5.8", O::equal},
        {"3.5.8-01", "3.5.8-1", O::greater},     {"3.5.8-a-b", "3.5.8-a", O::equal},
        {"3.5.8-", "3.5.8-0", O::greater},       {"4", "3.9.9", O::greater},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s::semver_compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
        // The reverse comparison gives the reverse order.
        EXPECT_EQ(s::semver_compare(c.b, c.a), 0 <=> c.want) << c.b << " vs " << c.a;
    }
    const auto empty = s::semver_parse("3.5.8-");
    ASSERT_TRUE(empty.pre);
    ASSERT_EQ(empty.pre->size(), 1u);
    EXPECT_EQ(std::get<std::string>((*empty.pre)[0]), "");
}

TEST(Strings, IsHexidLowerThan) {
    using R = std::variant<bool, s::HexError>;
    struct Case {
        std::string_view id, bound;
        R want;
    };
    const Case cases[] = {
        {"0x0100", "0x055e", true},           {"055E", "0x055e", false},
        {"0x0x12", "13", true},               {"0X12", "13", s::HexError::invalid_digit},
        {"0x", "13", s::HexError::empty},     {"", "13", s::HexError::empty},
        {"+", "1", s::HexError::invalid_digit}, {"-", "1", s::HexError::invalid_digit},
        {"+ff", "100", true},                 {"1", "", s::HexError::empty},
        {"x", "", s::HexError::invalid_digit},  // the id's error wins
        {std::string_view("1ffffffffffffffffffffffffffffffff"), "1", s::HexError::too_large},
        {"ffffffffffffffffffffffffffffffff", "1", false}};
    for (const auto& c : cases) EXPECT_EQ(s::is_hexid_lower_than(c.id, c.bound), c.want) << c.id << " vs " << c.bound;
}

TEST(Strings, Interpolate) {
    struct Case {
        std::string text;
        std::map<std::string, std::string> vars;
        std::string want;
    };
    const Case cases[] = {
        {"{{a}} and {{a}}", {{"a", "x"}}, "x and x"},
        {"plain", {{"a", "x"}}, "plain"},
        {"{{a}}", {{"a", "}}"}}, "}}"},
        {"{{ a }} {a} {{b}}", {{"a", "x"}}, "{{ a }} {a} {{b}}"},
        {"{{a}}", {}, "{{a}}"},
        // Variables go in name order: a value holding a later placeholder is filled.
        {"{{a}}", {{"a", "{{b}}"}, {"b", "y"}}, "y"},
        {"{{b}}", {{"a", "x"}, {"b", "{{a}}"}}, "{{a}}"},
    };
    for (const auto& c : cases) EXPECT_EQ(s::interpolate(c.text, c.vars), c.want) << c.text;
}

TEST(Strings, PercentEncode) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"04A1", "04A1"},
        {"12345", "12345"},
        {"04A1/../../settings?x=", "04A1%2F..%2F..%2Fsettings%3Fx%3D"},
        {"7&experimental=true", "7%26experimental%3Dtrue"},
        {"a b%", "a%20b%25"},
        {std::string_view("\0\xff", 2), "%00%FF"},
        {"-._~", "-._~"}};
    for (const auto& [text, want] : cases) EXPECT_EQ(s::percent_encode(text), want) << text;
}

TEST(Strings, LogExcerptCutsLongBodiesOnACharacterBoundary) {
    const std::string kib(1024, 'x');
    const std::string euro = "\u20ac";  // three bytes
    struct Case {
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {"", ""},
        {"short body", "short body"},
        {kib, kib},
        {kib + "y", kib + "\u2026"},
        {std::string(1 << 20, 'z'), std::string(1024, 'z') + "\u2026"},
        // The cut would fall inside the euro sign: the whole sign goes.
        {std::string(1022, 'x') + euro + "tail", std::string(1022, 'x') + "\u2026"},
        {std::string(1021, 'x') + euro + "tail", std::string(1021, 'x') + euro + "\u2026"},
    };
    for (const auto& c : cases) EXPECT_EQ(s::log_excerpt(c.text), c.want) << c.text.size();
}

}  // namespace
