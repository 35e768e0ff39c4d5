#include "devices/types.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace korva::devices;
using types_utils::normalize_device_family;
using types_utils::normalize_device_type;
using types_utils::parse_mode;

struct selector_case {
    const char* input;
    const char* error;
    device_type type = device_type::none;
    device_family family = device_family::none;
    std::vector<std::string> classes = {};
    std::int64_t index = -1;
    const char* id = "";
    bool ambiguous = true;
    bool wildcard = false;
    bool all = false;
};

constexpr auto t3 = device_type::torvik3;
constexpr auto torvik = device_family::torvik;
constexpr auto grips = device_family::sarn_grip;
constexpr const char* k_handedness = "handedness (:left/:right) only valid for torvik devices";

const selector_case k_selectors[] = {
    {"  torvik3  ", "", t3, torvik},
    {"Torvik-3", "", t3, torvik},
    {"T_3", "", t3, torvik},
    {"t3x", "", device_type::torvik3x, torvik},
    {"WSG", "", device_type::wireless_sarn_grip, grips},
    {"tamo", "unknown device type 'tamo'"},
    {"none", "unknown device type 'none'"},
    {"ALL", "unknown device type 'ALL'"},
    {"", "empty selector"},
    {" \t ", "empty selector"},
    {"*", "", device_type::none, device_family::none, {}, -1, "", true, false, true},
    {"all", "", device_type::none, device_family::none, {}, -1, "", true, false, true},
    {"*torvik", "", device_type::none, torvik, {}, -1, "", true, true},
    {"*Torvik",
     "wildcard '*' only allowed on family names ('*torvik', '*sarn_grip'), not '*Torvik'"},
    {"*t3", "wildcard '*' only allowed on family names ('*torvik', '*sarn_grip'), not '*t3'"},
    {"torvik3:left:1", "", t3, torvik, {"left"}, 1, "", false},
    {"torvik3:1:2", "duplicate index constraint", t3, torvik, {}, 1},
    {"torvik3:12", "unknown class '12'", t3, torvik},
    {"torvik3::left", "unknown class ''", t3, torvik},
    {"torvik3:", "unknown class ''", t3, torvik},
    {"sarn_grip:left", k_handedness, device_type::sarn_grip, grips, {"left"}},
    {"*sarn_grip:right", k_handedness, device_type::none, grips, {"right"}, -1, "", true, true},
    {"sg:wireless", "", device_type::wireless_sarn_grip, grips, {"wireless"}},
    {"sg:custom:wireless", "", device_type::custom_sarn_grip, grips, {"custom", "wireless"}},
    {"torvik3:wireless", "", t3, torvik, {"wireless"}},
    {"torvik3#Abc:LEFT", "", t3, torvik, {"left"}, -1, "Abc", false},
    {"torvik3#a#b", "", t3, torvik, {}, -1, "a#b", false},
    {"torvik3#:left", "", t3, torvik, {"left"}},
    {"torvik3:left#abc", "unknown class 'left#abc'", t3, torvik},
    {"torvik3#", "empty id after '#'", t3, torvik},
    {"#abc", "unknown device type ''"},
    {":left", "unknown device type ''"},
    {"torvik3 x", "invalid whitespace in device type 'torvik3 x'"},
    {"torvik3 :left", "", t3, torvik, {"left"}},
    // Bytes above 0x7F are neither blanks nor letters to fold.
    {"t3\xA0:left", "unknown device type 't3\xA0'"},
    {"t3:\xC3\x89", "unknown class '\xC3\x89'", t3, torvik},
};

class DeviceSelector : public ::testing::TestWithParam<selector_case> {};

TEST_P(DeviceSelector, ParsesOrNamesTheFault) {
    const auto& c = GetParam();
    const auto s = parse_selector(c.input);
    EXPECT_EQ(s.error, c.error);
    EXPECT_EQ(s.type, c.type);
    EXPECT_EQ(s.family, c.family);
    EXPECT_EQ(s.classes, c.classes);
    EXPECT_EQ(s.index, c.index);
    EXPECT_EQ(s.id, c.id);
    EXPECT_EQ(s.family_wildcard, c.wildcard);
    EXPECT_EQ(s.all, c.all);
    if (s.error.empty()) {
        EXPECT_EQ(s.ambiguous, c.ambiguous);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, DeviceSelector, ::testing::ValuesIn(k_selectors));

TEST(DeviceSelectorText, KeepsTheTrimmedInput) {
    EXPECT_EQ(parse_selector("  torvik3:left \n").text, "torvik3:left");
}

TEST(DeviceNames, StrictModeTakesOnlyWireNames) {
    EXPECT_EQ(normalize_device_type("custom_sarn_grip", parse_mode::strict),
              device_type::custom_sarn_grip);
    for (const char* text : {"t3", "Torvik3", "tamo", "ossery", "none", ""})
        EXPECT_EQ(normalize_device_type(text, parse_mode::strict), device_type::none) << text;
    EXPECT_EQ(normalize_device_family("sarn_grip", parse_mode::strict), device_family::sarn_grip);
    EXPECT_EQ(normalize_device_family("Torvik", parse_mode::strict), device_family::none);
}

TEST(DeviceNames, LenientFamilyGoesThroughTheType) {
    EXPECT_EQ(normalize_device_family("Pellan", parse_mode::lenient), device_family::torvik);
    EXPECT_EQ(normalize_device_family("csg", parse_mode::lenient), device_family::sarn_grip);
    // The family names themselves are no type names.
    EXPECT_EQ(normalize_device_family("torvik", parse_mode::lenient), device_family::none);
    EXPECT_EQ(normalize_device_type("Vave Rode", parse_mode::lenient), device_type::sarn_grip);
}

TEST(DeviceNames, ToStringFallsBackToTheNumber) {
    EXPECT_EQ(to_string(static_cast<device_type>(7)), "ossery");
    EXPECT_EQ(to_string(static_cast<device_type>(9)), "9");
    EXPECT_EQ(to_string(device_family::sarn_grip), "sarn_grip");
    EXPECT_EQ(to_string(static_cast<device_family>(3)), "3");
    EXPECT_EQ(fmt::format("{}/{}", device_type::pellan, device_family::torvik), "pellan/torvik");
}

}  // namespace
