#include "hid/dsl/default_gestures.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "hid/api/gesture_files.hpp"
#include "hid/dsl/loader.hpp"

#ifndef KORVA_HUB_TEST_DIR
#error "KORVA_HUB_TEST_DIR names the hub's test sources"
#endif

namespace {

namespace dsl = device_manager::hid::dsl;
namespace management = device_manager::hid::api::management;

std::string golden(const std::string& name) {
    std::ifstream in(std::string(KORVA_HUB_TEST_DIR) + "/hid/dsl/" + name);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::string actions(const std::vector<dsl::DslAction>& list) {
    std::string out;
    for (const auto& a : list) out += (out.empty() ? "" : ", ") + a.debug();
    return "[" + out + "]";
}

// One gesture, a line per part.
std::string gesture_text(const dsl::CompiledGesture& g) {
    constexpr const char* outputs[] = {"MouseX", "MouseY", "ScrollX", "ScrollY", "Action"};
    std::string out = "name: " + g.name + "\npriority: " + std::to_string(g.priority) + "\ntrigger: " + g.trigger.debug() +
                      "\nend_condition: " + (g.end_condition ? g.end_condition->debug() : "none") +
                      "\nstart: " + actions(g.start_actions) + "\nend: " + actions(g.end_actions) + "\n";
    for (const auto& m : g.mappings) {
        out += "mapping: " + std::string(dsl::name_of(m.input)) + " -> " + outputs[static_cast<int>(m.output.kind)];
        if (m.output.kind == dsl::OutputChannel::Kind::Action) out += "(" + m.output.action.debug() + ")";
        out += " scale " + dsl::debug_number(m.scale) + (m.pulse ? " pulse" : "") + " spacing " +
               std::to_string(m.spacing) + " strength " + dsl::debug_number(m.pulse_strength) + " duration " +
               dsl::debug_number(m.pulse_duration) + "\n";
    }
    out += "triggers: " + std::to_string(g.triggers.size()) + "\n";
    for (const auto& f : g.forces) out += "force: " + dsl::debug_text(f) + "\n";
    return out;
}

TEST(DefaultGestures, TheBuiltInFileCompilesToItsTenGestures) {
    const auto r = dsl::compile_gesture_file(dsl::default_gestures_text());
    ASSERT_TRUE(r.ok()) << r.messages[0];
    ASSERT_EQ(r.gestures.size(), 10u);
    std::string all;
    for (const auto& g : r.gestures) {
        EXPECT_EQ(g.priority, 0);
        EXPECT_TRUE(g.triggers.empty());
        ASSERT_TRUE(g.end_condition);
        const auto end = g.end_condition->debug();
        EXPECT_EQ(end, g.name.rfind("Rotate", 0) == 0 ? "Not(ButtonB)" : "Not(ButtonA)") << g.name;
        all += gesture_text(g) + "\n";
    }
    all.pop_back();
    all.pop_back();
    EXPECT_EQ(all, golden("default_gestures_compiled.golden")) << all;
}

TEST(DefaultGestures, HostNamesAndKeyOrderOfTheText) {
    const std::string text(dsl::default_gestures_text());
    EXPECT_NE(text.find("url_contains(\\\"" + std::string(dsl::sketchup_web_host) + "\\\")"), std::string::npos);
    EXPECT_NE(text.find("url_contains(\\\"" + std::string(dsl::onshape_web_host) + "\\\")"), std::string::npos);
    EXPECT_EQ(text.find("\"triggers\""), std::string::npos);
    // Each gesture lists its keys in the order name, priority, trigger,
    // end_condition, start, end, forces, mappings.
    std::size_t at = 0, gestures = 0;
    while ((at = text.find("\"name\"", at)) != std::string::npos) {
        const auto next = text.find("\"name\"", at + 1);
        const auto body = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
        std::size_t last = 0;
        for (const char* key : {"\"priority\"", "\"trigger\"", "\"end_condition\"", "\"start\"", "\"end\"",
                                "\"forces\"", "\"mappings\""}) {
            const auto k = body.find(key);
            if (k == std::string::npos) continue;
            EXPECT_GT(k, last) << key << " in " << body.substr(0, 60);
            last = k;
        }
        ++gestures;
        at = next;
    }
    EXPECT_EQ(gestures, 10u);
}

TEST(DefaultGestures, TheStoredFormIsSortedPrettyAndBeginsWithTheDisclaimer) {
    const auto stored = management::add_disclaimer(dsl::default_gestures_text());
    EXPECT_EQ(stored, golden("default_gestures_stored.golden"));
    EXPECT_EQ(stored.rfind("{\n  \"_disclaimer\": \"" + std::string(management::disclaimer_text) + "\",\n  \"gestures\"", 0),
              0u);
    EXPECT_EQ(management::disclaimer_text.size(), 109u);
    EXPECT_NE(stored.find("\"strength\": 500.0"), std::string::npos);
    EXPECT_NE(stored.back(), '\n');
    EXPECT_TRUE(dsl::compile_gesture_file(stored).ok());
}

TEST(Disclaimer, OnlyObjectsChangeAndTwiceIsOnce) {
    const std::pair<std::string, std::string> cases[] = {
        {"[]", "[]"},
        {"5", "5"},
        {"{", "{"},
        {" not json", " not json"},
        {"{}", "{\n  \"_disclaimer\": \"" + std::string(management::disclaimer_text) + "\"\n}"},
        {R"~({"z": {"b": 1, "a": [1.5, 2, {}]}, "_disclaimer": "old", "A": null})~",
         "{\n  \"A\": null,\n  \"_disclaimer\": \"" + std::string(management::disclaimer_text) +
             "\",\n  \"z\": {\n    \"a\": [\n      1.5,\n      2,\n      {}\n    ],\n    \"b\": 1\n  }\n}"},
    };
    for (const auto& [text, expected] : cases) {
        const auto once = management::add_disclaimer(text);
        EXPECT_EQ(once, expected) << text;
        EXPECT_EQ(management::add_disclaimer(once), once) << text;
    }
}

}  // namespace
