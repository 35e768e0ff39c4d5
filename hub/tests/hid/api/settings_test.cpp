#include "hid/api/settings.hpp"

#include <bit>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "service/json_text.hpp"

#ifndef KORVA_HUB_TEST_DIR
#error "KORVA_HUB_TEST_DIR names the hub's test sources"
#endif

namespace {

namespace api = device_manager::hid::api;
using Json = device_manager::ordered_json;

struct ReadCase {
    const char* text;
    std::function<void(api::HIDSettings&)> change;  // what differs from the Pellan set; unset: an error
    std::string error;
    bool text_only = false;  // a value tree cannot hold it
};

const ReadCase read_cases[] = {
    {"{}", [](auto&) {}, ""},
    {R"({"deviceKind":"torvik"})", [](auto& s) { s.device_kind = api::DeviceKind::Torvik; }, ""},
    {R"({"deviceKind":{"torvik":null}})", [](auto& s) { s.device_kind = api::DeviceKind::Torvik; }, ""},
    {R"({"deviceKind":"none"})", [](auto& s) { s.device_kind = api::DeviceKind::None; }, ""},
    {R"({"mouseControllerSettings":{"invertScrollY":true}})",
     [](auto& s) { s.mouse_controller_settings.invert_scroll_y = true; }, ""},
    {R"({"mouseControllerSettings":{}})", [](auto&) {}, ""},
    {R"({"mouseControllerSettings":{"DeadZone":5}})", [](auto&) {}, ""},
    {R"({"mousefloorPositionRange":{"min":-0.04}})", {}, "missing field `max` at `mousefloorPositionRange`"},
    {R"({"mousefloorPositionRange":{"max":0.1}})", {}, "missing field `min` at `mousefloorPositionRange`"},
    {R"({"mousefloorPositionRange":{"max":0.1,"min":-0.04}})",
     [](auto& s) { s.mousefloor_position_range = {-0.04f, 0.1f}; }, ""},
    {R"({"mousefloorPositionRange":{"min":0.3,"max":0.1}})",
     [](auto& s) { s.mousefloor_position_range = {0.3f, 0.1f}; }, ""},
    {R"({"mousefloorPositionRange":[-0.03,0.1]})", [](auto& s) { s.mousefloor_position_range = {-0.03f, 0.1f}; },
     ""},
    {R"({"mousefloorPositionRange":[0.1]})", {},
     "invalid length 1, expected struct Range with 2 elements at `mousefloorPositionRange`"},
    {R"({"mousefloorPositionRange":[0.1,0.2,0.3]})", {},
     "invalid length 3, expected struct Range with 2 elements at `mousefloorPositionRange`"},
    {R"({"mousefloorPositionRange":"wide"})", {},
     "invalid type: found a string, expected struct Range at `mousefloorPositionRange`"},
    {R"({"idlePosition":[0.1,0.2,0.3]})", [](auto& s) { s.idle_position = {0.1f, 0.2f, 0.3f}; }, ""},
    {R"({"idlePosition":{"x":0.1,"y":-0.1,"z":0.2,"w":9}})", [](auto& s) { s.idle_position = {0.1f, -0.1f, 0.2f}; },
     ""},
    {R"({"idlePosition":{"x":0.1,"y":-0.1}})", {}, "missing field `z` at `idlePosition`"},
    {R"({"idlePosition":{"z":0.1}})", {}, "missing field `x` at `idlePosition`"},
    {R"({"idlePosition":[0.1,0.2]})", {}, "invalid length 2, expected struct Vec3TSObj with 3 elements at `idlePosition`"},
    {R"({"idlePosition":[0.1,0.2,0.3,0.4]})", {},
     "invalid length 4, expected struct Vec3TSObj with 3 elements at `idlePosition`"},
    {R"({"idlePosition":null})", {}, "invalid type: found null, expected struct Vec3TSObj at `idlePosition`"},
    {"[0.05]", [](auto& s) { s.mousefloor_position = 0.05f; }, ""},
    {"[0.05,1,2,{},{},{},[0,0,0],\"torvik\",[0,1]]",
     [](auto& s) {
         s.mousefloor_position = 0.05f;
         s.device_orientation = 1;
         s.workspace_orientation = 2;
         s.idle_position = {0, 0, 0};
         s.device_kind = api::DeviceKind::Torvik;
         s.mousefloor_position_range = {0, 1};
     },
     ""},
    {"[0,0,0,{},{},{},[0,0,0],\"pellan\",[0,1],1]", {},
     "invalid length 10, expected struct HIDSettings with at most 9 elements"},
    {R"({"forceSettings":[false,1]})",
     [](auto& s) {
         s.force_settings.monitor_forces_enabled = false;
         s.force_settings.monitor_transition_tick_amplitude = 1;
     },
     ""},
    {R"({"forceSettings":{"mouseDragKineticFriction":0.5}})", [](auto&) {}, ""},
    {R"({"forceSettings":{"scrollPulseSpacing":2}})", [](auto& s) { s.force_settings.scroll_pulse_spacing = 2; }, ""},
    {R"({"forceSettings":{"scrollPulseSpacing":3}})", [](auto& s) { s.force_settings.scroll_pulse_spacing = 3; }, ""},
    {R"({"forceSettings":{"scrollPulseSpacing":0}})", [](auto& s) { s.force_settings.scroll_pulse_spacing = 0; }, ""},
    {R"({"forceSettings":{"scrollPulseSpacing":4294967295}})",
     [](auto& s) { s.force_settings.scroll_pulse_spacing = 4294967295u; }, ""},
    {R"({"forceSettings":{"scrollPulseSpacing":1.5}})", {},
     "invalid type: found a number with fraction or exponent, expected an unsigned 32-bit integer at "
     "`forceSettings.scrollPulseSpacing`"},
    {R"({"forceSettings":{"scrollPulseSpacing":2.0}})", {},
     "invalid type: found a number with fraction or exponent, expected an unsigned 32-bit integer at "
     "`forceSettings.scrollPulseSpacing`"},
    {R"({"forceSettings":{"scrollPulseSpacing":-1}})", {},
     "invalid value: -1, expected an unsigned 32-bit integer at `forceSettings.scrollPulseSpacing`"},
    {R"({"forceSettings":{"scrollPulseSpacing":4294967296}})", {},
     "invalid value: 4294967296, expected an unsigned 32-bit integer at `forceSettings.scrollPulseSpacing`"},
    {R"({"forceSettings":{"scrollPulseStrength":1}})", [](auto& s) { s.force_settings.scroll_pulse_strength = 1; },
     ""},
    // A partial forces record keeps the floor spring.
    {R"({"forceSettings":{}})", [](auto&) {}, ""},
    {R"({"forceSettings":{"mousefloorStiffness":0}})", [](auto& s) { s.force_settings.mousefloor_stiffness = 0; },
     ""},
    {R"({"forceSettings":{"monitorForcesEnabled":null}})", {},
     "invalid type: found null, expected a boolean at `forceSettings.monitorForcesEnabled`"},
    {R"({"gestureTransitionSettings":{"timeToIdle":2}})",
     [](auto& s) { s.gesture_transition_settings.time_to_idle = 2; }, ""},
    {R"({"mouseControllerSettings":{"velocityFactor":70}})", [](auto&) {}, ""},
    {R"({"mouseControllerSettings":{"tapTimeWindowMs":250.5}})",
     [](auto& s) { s.mouse_controller_settings.tap_time_window_ms = 250.5f; }, ""},
    {R"({"mouseControllerSettings":{"tapToClickEnabled":1}})", {},
     "invalid type: found an integer, expected a boolean at `mouseControllerSettings.tapToClickEnabled`"},
    {R"({"mouseControllerSettings":{"tapToClickEnabled":"true"}})", {},
     "invalid type: found a string, expected a boolean at `mouseControllerSettings.tapToClickEnabled`"},
    {R"({"mouseControllerSettings":{"deadZone":null}})", {},
     "invalid type: found null, expected a number at `mouseControllerSettings.deadZone`"},
    {R"({"mousefloorPosition":null})", {}, "invalid type: found null, expected a number at `mousefloorPosition`"},
    {R"({"mouseControllerSettings":{"deadZone":0.001,"deadZone":0.002}})", {},
     "duplicate field `deadZone` at `mouseControllerSettings`", true},
    {R"({"mousefloorPosition":0.03,"mousefloorPosition":0.03})", {}, "duplicate field `mousefloorPosition`", true},
    {R"({"mouseControllerSettings":"fast"})", {},
     "invalid type: found a string, expected struct MouseSettings at `mouseControllerSettings`"},
    {R"({"forceSettings":7})", {}, "invalid type: found an integer, expected struct ForceSettings at `forceSettings`"},
    {R"({"gestureTransitionSettings":true})", {},
     "invalid type: found a boolean, expected struct GestureTransitionSettings at `gestureTransitionSettings`"},
    {R"({"deviceKind":"Torvik"})", {},
     "unknown variant `Torvik`, expected one of `none`, `pellan`, `torvik` at `deviceKind`"},
    {R"({"deviceKind":"torvik3"})", {},
     "unknown variant `torvik3`, expected one of `none`, `pellan`, `torvik` at `deviceKind`"},
    {R"({"deviceKind":{"torvik":1}})", {},
     "invalid type: found an integer, expected null (unit variant) at `deviceKind`"},
    {R"({"deviceKind":{"torvik":null,"pellan":null}})", {},
     "invalid length 2, expected one key (variant identifier) at `deviceKind`"},
    {R"({"deviceKind":5})", {}, "invalid type: found an integer, expected variant identifier at `deviceKind`"},
    {R"({"mouseControllerSettings":{"scalingFactor":1e39}})", {},
     "number out of range for a 32-bit float at `mouseControllerSettings.scalingFactor`"},
    {R"({"mouseControllerSettings":{"scalingFactor":-1e39}})", {},
     "number out of range for a 32-bit float at `mouseControllerSettings.scalingFactor`"},
    // Rounds to the largest float: kept.
    {R"({"mouseControllerSettings":{"scalingFactor":3.4028235e38}})",
     [](auto& s) { s.mouse_controller_settings.scaling_factor = std::numeric_limits<float>::max(); }, ""},
    {R"({"legacy":{"deep":[[[{"x":1}]]]},"unknown":null})", [](auto&) {}, ""},
    {"\"settings\"", {}, "invalid type: found a string, expected struct HIDSettings"},
    {"null", {}, "invalid type: found null, expected struct HIDSettings"},
};

std::string read_outcome(const device_manager::Expected<api::HIDSettings>& got, const ReadCase& c) {
    if (!c.change) return got ? "read: " + api::debug_text(*got) : got.error();
    if (!got) return "error: " + got.error();
    auto want = api::DEFAULT_HID_SETTINGS;
    c.change(want);
    return api::same_bits(*got, want) ? "" : "read: " + api::debug_text(*got) + "\nwanted: " + api::debug_text(want);
}

TEST(HidSettingsRead, TextAndTreeFollowTheSameRules) {
    for (const auto& c : read_cases) {
        const std::string want = c.change ? "" : c.error;
        EXPECT_EQ(read_outcome(api::read_hid_settings_text(c.text), c), want) << "text " << c.text;
        if (c.text_only) continue;
        const auto tree = device_manager::json::parse_value(c.text);
        ASSERT_TRUE(tree) << c.text;
        EXPECT_EQ(read_outcome(api::read_hid_settings(*tree), c), want) << "tree " << c.text;
    }
}

TEST(HidSettingsRead, TheTextReaderRefusesWhatIsNotOneValue) {
    for (const char* text : {R"({"deadZone":1} x)", "{} {}", "{", "", "\"\xff\"", R"({"a":"\xc3"})"})
        EXPECT_FALSE(api::read_hid_settings_text(text)) << text;
    EXPECT_TRUE(api::read_hid_settings_text(" {}\t\r\n"));
    const std::string deep = R"({"legacy":)" + std::string(10000, '[') + std::string(10000, ']') + "}";
    EXPECT_FALSE(api::read_hid_settings_text(deep));
    // Repeated keys at every level.
    for (const char* text : {R"({"forceSettings":{"scrollForce":1,"scrollForce":1}})",
                             R"({"idlePosition":{"x":1,"y":1,"z":1,"x":1}})",
                             R"({"mousefloorPositionRange":{"min":1,"max":1,"min":1}})"})
        EXPECT_NE(api::read_hid_settings_text(text).error().find("duplicate field"), std::string::npos) << text;
}

TEST(HidSettingsRead, DeviceKindArguments) {
    const std::pair<Json, std::string> cases[] = {
        {"none", ""},
        {"pellan", ""},
        {Json{{"torvik", nullptr}}, ""},
        {5, "invalid type: found an integer, expected variant identifier"},
        {"", "unknown variant ``, expected one of `none`, `pellan`, `torvik`"},
        {Json::object(), "invalid length 0, expected one key (variant identifier)"},
        {Json{{"pellan", nullptr}, {"x", 1}}, "invalid length 2, expected one key (variant identifier)"},
        {Json{{"x", nullptr}}, "unknown variant `x`, expected one of `none`, `pellan`, `torvik`"},
    };
    for (const auto& [v, error] : cases) {
        const auto got = api::read_device_kind(v);
        EXPECT_EQ(got ? "" : got.error(), error) << v.dump();
    }
    EXPECT_EQ(*api::read_device_kind(Json{{"torvik", nullptr}}), api::DeviceKind::Torvik);
}

std::string golden_text(const std::string& name) {
    std::ifstream in(std::string(KORVA_HUB_TEST_DIR) + "/hid/api/" + name);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Member names of an object in the order the text gives them.
std::vector<std::string> text_keys(const std::string& text, const std::string& under = {}) {
    device_manager::json::TokenDoc doc;
    EXPECT_TRUE(doc.parse(text));
    std::size_t obj = 0;
    if (!under.empty()) {
        for (std::size_t j = 1; j < doc.at(0).end; j = doc.next(j + 1))
            if (doc.text(doc.at(j)) == under) obj = j + 1;
    }
    std::vector<std::string> keys;
    for (std::size_t j = obj + 1; j < doc.at(obj).end; j = doc.next(j + 1)) keys.emplace_back(doc.text(doc.at(j)));
    return keys;
}

TEST(HidSettingsWrite, TheDefaultsInTextFormMatchTheGoldenTextAndReadBack) {
    const auto text = api::to_text(api::DEFAULT_HID_SETTINGS);
    EXPECT_EQ(text, golden_text("default_hid_settings.golden"));
    EXPECT_EQ(text_keys(text).size(), 9u);
    EXPECT_EQ(text_keys(text, "mouseControllerSettings").size(), 15u);
    const auto forces = text_keys(text, "forceSettings");
    ASSERT_EQ(forces.size(), 22u);
    EXPECT_EQ(forces.front(), "monitorForcesEnabled");
    EXPECT_EQ(forces.back(), "tapPulseDuration");
    const auto gestures = text_keys(text, "gestureTransitionSettings");
    ASSERT_EQ(gestures.size(), 11u);
    EXPECT_EQ(gestures.front(), "idleEnabled");
    EXPECT_EQ(gestures.back(), "idleAnimationTime");
    for (const char* part : {"\"mousefloorPosition\":0.02,", "\"monitorWallStrength\":0.04,", "\"scrollPulseSpacing\":1,"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
    for (const auto* s : {&api::DEFAULT_HID_SETTINGS, &api::TORVIK_DEFAULT_HID_SETTINGS}) {
        const auto back = api::read_hid_settings_text(api::to_text(*s));
        ASSERT_TRUE(back) << back.error();
        EXPECT_TRUE(api::same_bits(*back, *s));
    }
}

TEST(HidSettingsWrite, TheTreeCarriesEachFloatAsItsExactDoubleAndReadsBack) {
    const auto tree = api::to_tree(api::DEFAULT_HID_SETTINGS);
    EXPECT_EQ(tree.size(), 9u);
    EXPECT_EQ(tree["mousefloorPosition"].get<double>(), 0.019999999552965164);
    EXPECT_EQ(tree["forceSettings"]["monitorWallStrength"].get<double>(), 0.03999999910593033);
    EXPECT_TRUE(tree["forceSettings"]["scrollPulseSpacing"].is_number_unsigned());
    EXPECT_EQ(tree["deviceKind"], "pellan");
    EXPECT_EQ(tree["idlePosition"].size(), 3u);
    EXPECT_EQ(tree["mousefloorPositionRange"], (Json{{"min", static_cast<double>(-0.02f)}, {"max", static_cast<double>(0.1f)}}));
    std::string written;
    device_manager::json::write_value(written, tree);
    EXPECT_NE(written.find("0.019999999552965164"), std::string::npos);
    for (const auto* s : {&api::DEFAULT_HID_SETTINGS, &api::TORVIK_DEFAULT_HID_SETTINGS}) {
        const auto back = api::read_hid_settings(api::to_tree(*s));
        ASSERT_TRUE(back) << back.error();
        EXPECT_TRUE(api::same_bits(*back, *s));
    }
}

TEST(HidSettingsWrite, NonFiniteFloatsAreWrittenAsNull) {
    auto s = api::DEFAULT_HID_SETTINGS;
    s.mousefloor_position = std::numeric_limits<float>::infinity();
    s.force_settings.idle_damping = std::numeric_limits<float>::quiet_NaN();
    EXPECT_NE(api::to_text(s).find("\"mousefloorPosition\":null"), std::string::npos);
    EXPECT_TRUE(api::to_tree(s)["forceSettings"]["idleDamping"].is_null());
}

TEST(HidSettingsWrite, ANegativeZeroReadsBackWithItsSign) {
    auto s = api::DEFAULT_HID_SETTINGS;
    s.mousefloor_position_range.min = -0.0f;
    const auto text = api::to_text(s);
    EXPECT_NE(text.find("\"min\":-0.0,"), std::string::npos) << text;
    const auto back = api::read_hid_settings_text(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(std::signbit(back->mousefloor_position_range.min));
}

TEST(HidSettingsDefaults, TorvikDiffersInExactlyFourMembers) {
    const auto pellan = api::to_tree(api::DEFAULT_HID_SETTINGS), torvik = api::to_tree(api::TORVIK_DEFAULT_HID_SETTINGS);
    std::set<std::string> differ;
    for (const auto& [k, v] : pellan.items())
        if (torvik[k] != v) differ.insert(k);
    EXPECT_EQ(differ, (std::set<std::string>{"mousefloorPosition", "idlePosition", "deviceKind", "mousefloorPositionRange"}));
    EXPECT_EQ(api::TORVIK_DEFAULT_HID_SETTINGS.mousefloor_position, 0.0f);
    EXPECT_EQ(api::TORVIK_DEFAULT_HID_SETTINGS.mousefloor_position_range.min, -0.04f);
    EXPECT_EQ(api::TORVIK_DEFAULT_HID_SETTINGS.mousefloor_position_range.max, 0.2f);
    EXPECT_EQ(&api::default_hid_settings(api::DeviceKind::None), &api::DEFAULT_HID_SETTINGS);
    EXPECT_EQ(&api::default_hid_settings(api::DeviceKind::Torvik), &api::TORVIK_DEFAULT_HID_SETTINGS);
}

TEST(HidSettingsCatalogue, HasTheFiftyFiveEntriesOfTheRecordByCategory) {
    const auto meta = api::settings_metadata();
    EXPECT_EQ(meta.size(), 55u);
    EXPECT_FALSE(meta.contains("mousefloorPositionRange"));
    std::map<api::SettingCategory, int> per;
    for (const auto& [k, m] : meta) ++per[m.category];
    const int want[] = {4, 4, 5, 9, 0, 3, 12, 6, 9, 1, 2};
    for (int c = 0; c < 11; ++c) EXPECT_EQ(per[static_cast<api::SettingCategory>(c)], want[c]) << "category " << c;

    // Every key is a leaf of the written record; switches have no bounds.
    const auto tree = api::to_tree(api::DEFAULT_HID_SETTINGS);
    for (const auto& [key, m] : meta) {
        const auto dot = key.find('.');
        const auto& leaf = dot == std::string::npos ? tree.at(key) : tree.at(key.substr(0, dot)).at(key.substr(dot + 1));
        EXPECT_FALSE(leaf.is_object()) << key;
        const bool bounded = leaf.is_number();
        EXPECT_EQ(m.min.has_value(), bounded) << key;
        EXPECT_EQ(m.max.has_value(), bounded) << key;
        EXPECT_EQ(m.interval.has_value(), bounded) << key;
    }
    const auto& kind = meta.at("deviceKind");
    EXPECT_EQ(kind.category, api::SettingCategory::None);
    EXPECT_EQ(kind.units, "");
    EXPECT_EQ(kind.description, "");
    EXPECT_EQ(meta.at("mouseControllerSettings.absoluteMovement").category, api::SettingCategory::Disabled);
    EXPECT_EQ(meta.at("gestureTransitionSettings.farBelowFloorDistance").category, api::SettingCategory::None);
    EXPECT_EQ(meta.at("deviceOrientation").units, "\xC2\xB0");
    EXPECT_EQ(meta.at("workspaceOrientation").description,
              "Orientation of the mousefloor. At 90 degrees it is a vertial wall.");
    EXPECT_EQ(meta.at("mouseControllerSettings.velocityFactor").description,
              "Use velocity to non-linearly scale cursor movment. When this value is zero movement is purely based on "
              "cursor position.");
    EXPECT_EQ(meta.at("mouseControllerSettings.absoluteMovement").description,
              "BETA: 1:1 correspondance between device position and cursor position.");
    EXPECT_EQ(meta.at("forceSettings.frictionPressureMultiplier").description,
              "Friction multiplier with depth below mousefloor. Mimics pressure to friction");
}

TEST(HidSettingsCatalogue, TheTextFormHasShortestBoundsNullSwitchesAndMembersInOrder) {
    const auto text = api::to_text(api::settings_metadata());
    const auto v = device_manager::json::parse_value(text);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->size(), 55u);
    const auto& floor = v->at("mousefloorPosition");
    EXPECT_EQ(floor, (Json{{"min", -0.02},
                           {"max", 0.1},
                           {"interval", 0.005},
                           {"units", "m"},
                           {"category", "basic"},
                           {"description",
                            "Height of the virtual mouse plane. Lower values move it closer to the desk surface."}}));
    EXPECT_EQ(v->at("mouseControllerSettings.tapToClickVerticalDistance").at("interval"), 0.00001);
    EXPECT_EQ(v->at("mouseControllerSettings.absoluteMovement").at("category"), "dISABLED");
    for (const char* k : {"min", "max", "interval"}) EXPECT_TRUE(v->at("forceSettings.monitorForcesEnabled").at(k).is_null());
    EXPECT_EQ(text_keys(text, "deviceKind"),
              (std::vector<std::string>{"min", "max", "interval", "units", "category", "description"}));
    EXPECT_NE(text.find("\"units\":\"\xC2\xB0\""), std::string::npos);
    EXPECT_EQ(api::settings_metadata().size(), 55u);  // a fresh map each call
}

TEST(HidSettingsNames, SnakeToCamel) {
    const std::pair<const char*, const char*> cases[] = {
        {"dead_zone", "deadZone"},
        {"invert_scroll_y", "invertScrollY"},
        {"tap_to_click_maximum_mouse_movement_pixels", "tapToClickMaximumMouseMovementPixels"},
        {"a__b", "aB"},
        {"_x", "X"},
        {"a_\xC3\x9F" "b", "aSSb"},
        {"", ""},
        {"trailing_", "trailing"},
        {"a_\xff", "a\xff"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(api::snake_to_camel(in), out) << in;
}

}  // namespace
