#include "hid/dsl/key_names.hpp"

#include <gtest/gtest.h>

namespace {

namespace kn = device_manager::hid::dsl;
using KN = device_manager::hid::io::KeyCode::Name;

std::string parsed(std::string_view text) {
    const auto r = kn::parse_key_name(text);
    if (const auto* k = std::get_if<kn::DslKey>(&r)) return kn::debug_text(*k);
    return std::get<kn::ParseError>(r).debug();
}

std::string mixed_case(std::string s) {
    for (std::size_t i = 0; i < s.size(); i += 2)
        if (s[i] >= 'a' && s[i] <= 'z') s[i] = static_cast<char>(s[i] - 'a' + 'A');
    return s;
}

std::string upper_case(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

TEST(KeyNames, EveryNameOfTheTableInAnyCase) {
    const std::pair<const char*, const char*> table[] = {
        {"f1", "Key(F1)"},           {"f9", "Key(F9)"},           {"f10", "Key(F10)"},
        {"f11", "Key(F11)"},         {"f12", "Key(F12)"},         {"alt", "Key(Alt)"},
        {"tab", "Key(Tab)"},         {"esc", "Key(Escape)"},      {"escape", "Key(Escape)"},
        {"cmd", "Key(Meta)"},        {"meta", "Key(Meta)"},       {"super", "Key(Meta)"},
        {"command", "Key(Meta)"},    {"shift", "Key(Shift)"},     {"lshift", "Key(LShift)"},
        {"rshift", "Key(RShift)"},   {"control", "Key(Control)"}, {"lcontrol", "Key(LControl)"},
        {"rcontrol", "Key(RControl)"}, {"space", "Key(Space)"},   {"enter", "Key(Return)"},
        {"return", "Key(Return)"},   {"delete", "Key(Delete)"},   {"backspace", "Key(Backspace)"},
        {"uparrow", "Key(UpArrow)"}, {"arrowup", "Key(UpArrow)"}, {"downarrow", "Key(DownArrow)"},
        {"arrowdown", "Key(DownArrow)"}, {"leftarrow", "Key(LeftArrow)"}, {"arrowleft", "Key(LeftArrow)"},
        {"rightarrow", "Key(RightArrow)"}, {"arrowright", "Key(RightArrow)"}, {"mouse_left", "MouseLeft"},
        {"mouse_middle", "MouseMiddle"}, {"mouse_right", "MouseRight"}, {"mouse_back", "MouseBack"},
        {"mouse_forward", "MouseForward"},
    };
    for (const auto& [name, want] : table) {
        EXPECT_EQ(parsed(name), want) << name;
        EXPECT_EQ(parsed(upper_case(name)), want) << name;
        EXPECT_EQ(parsed(mixed_case(name)), want) << name;
    }
    for (int f = 2; f <= 8; ++f) EXPECT_EQ(parsed("F" + std::to_string(f)), "Key(F" + std::to_string(f) + ")");
}

TEST(KeyNames, OneCharacterKeepsItsCaseAndMissesNameTheStrippedText) {
    const std::pair<std::string, const char*> cases[] = {
        {"z", "Key(Unicode('z'))"},
        {"Z", "Key(Unicode('Z'))"},
        {" + ", "Key(Unicode('+'))"},
        {" mouse_left ", "MouseLeft"},
        {"\tShift\n", "Key(Shift)"},
        {"", "UnknownKey(\"\")"},
        {" ", "UnknownKey(\"\")"},
        {"ctrl", "UnknownKey(\"ctrl\")"},
        {" Del ", "UnknownKey(\"Del\")"},
        {"f13", "UnknownKey(\"f13\")"},
        {"home", "UnknownKey(\"home\")"},
        {"\xC3\xA9", "UnknownKey(\"\xC3\xA9\")"},
        {"mouse left", "UnknownKey(\"mouse left\")"},
        {"foo", "UnknownKey(\"foo\")"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parsed(text), want) << text;
    const std::string huge(1 << 20, 'a');
    const auto r = kn::parse_key_name(huge);
    ASSERT_TRUE(std::holds_alternative<kn::ParseError>(r));
    EXPECT_EQ(std::get<kn::ParseError>(r).text.size(), huge.size());
}

TEST(KeyNames, ErrorsDisplayAsUsersReadThem) {
    using E = kn::ParseError;
    EXPECT_EQ((E{E::Kind::UnknownKey, "foo"}).display(), "unknown key: foo");
    EXPECT_EQ((E{E::Kind::UnexpectedEnd, ""}).display(), "unexpected end of expression");
    EXPECT_EQ((E{E::Kind::UnexpectedEnd, ""}).debug(), "UnexpectedEnd");
    EXPECT_EQ((E{E::Kind::UnmatchedParen, ""}).display(), "unmatched parenthesis");
    EXPECT_EQ((E{E::Kind::InvalidString, "\"x"}).debug(), "InvalidString(\"\\\"x\")");
    EXPECT_EQ(kn::DslKey::of(device_manager::hid::io::KeyCode::unicode('z')),
              kn::DslKey::of(device_manager::hid::io::KeyCode::unicode('z')));
    EXPECT_FALSE(kn::DslKey::of(device_manager::hid::io::KeyCode::unicode('z')) ==
                 kn::DslKey::of(device_manager::hid::io::KeyCode::unicode('Z')));
    EXPECT_EQ(kn::DslKey::of({KN::Shift, 0}), kn::DslKey::of({KN::Shift, 7})) << "only a character carries one";
}

}  // namespace
