#include "service/sessions/device_config_preset.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "core/settings.hpp"
#include "support/log_capture.hpp"
#include "support/setting_reset.hpp"

namespace {

using korva::core::settings;
using korva::service::settings::config_presets;
using korva::service::settings::presets_defaults;

constexpr const char* k_key = "devices/presets";

std::string json_of(const auto& value) {
    std::string out;
    korva::core::json::write(value, out);
    return out;
}

class Presets : public ::testing::Test {
protected:
    korva::test::log_capture quiet;
    korva::test::setting_reset restore{{k_key}};
};

TEST_F(Presets, BuiltInTableRotationsAndBasis) {
    const config_presets p;
    const auto z_turn = [](const auto& preset) { return preset.mount_transform->rotation; };
    for (const auto* left : {&p.torvik_led_front_left, &p.torvik_led_front_centered_left}) {
        const glm::quat q = z_turn(*left);
        EXPECT_EQ(q.x, 0.f);
        EXPECT_EQ(q.y, 0.f);
        EXPECT_FLOAT_EQ(q.z, q.w);
        EXPECT_FLOAT_EQ(q.z, std::sqrt(0.5f));
    }
    for (const auto* right : {&p.torvik_led_front_right, &p.torvik_led_front_centered_right})
        EXPECT_FLOAT_EQ(z_turn(*right).z, -z_turn(*right).w);
    ASSERT_TRUE(p.pellan_zup.basis);
    EXPECT_EQ(p.pellan_zup.basis->permutation_to_string(), "XZ-Y");
    EXPECT_EQ(p.pellan_zup.mount_transform->scale, glm::vec3(1.5f));
    EXPECT_FALSE(p.torvik_default.basis);
    EXPECT_FALSE(p.sarn_grip_default.mount_transform);
    // The bound record starts as the table.
    EXPECT_EQ(json_of(*presets_defaults.load()), json_of(p));
}

// Every change starts from the table, not from the record it replaces.
struct change_case {
    const char* name;
    std::vector<std::string> changes;  // applied in order
    // slot -> its JSON after the last change
    std::vector<std::pair<std::string, std::string>> slots;
};

void PrintTo(const change_case& c, std::ostream* os) {
    *os << c.name;
}

class PresetsChange : public Presets, public ::testing::WithParamInterface<change_case> {};

const std::string k_pellan_centered =
    R"({"mount_transform":{"position":{"x":-0.12,"y":0.1,"z":-0.05},)"
    R"("rotation":{"x":0,"y":0,"z":0,"w":1},"scale":{"x":1,"y":1,"z":1}}})";

std::string slot_json(const config_presets& p, const std::string& slot) {
    std::string all = json_of(p);
    // The slot's value: from after "slot": to the matching brace.
    const auto at = all.find("\"" + slot + "\":");
    if (at == std::string::npos) return "";
    std::size_t i = at + slot.size() + 3, depth = 0, begin = i;
    for (; i < all.size(); ++i) {
        if (all[i] == '{') ++depth;
        if (all[i] == '}' && --depth == 0) break;
    }
    return all.substr(begin, i - begin + 1);
}

TEST_P(PresetsChange, RebuildsFromTheTable) {
    const auto& c = GetParam();
    for (const auto& text : c.changes) ASSERT_TRUE(settings::apply_json(k_key, text)) << text;
    const auto current = presets_defaults.load();
    for (const auto& [slot, json] : c.slots) EXPECT_EQ(slot_json(*current, slot), json) << slot;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PresetsChange,
    ::testing::Values(
        change_case{"empty_object", {"{}"}, {{"pellan_centered", k_pellan_centered}}},
        change_case{"one_slot_then_another",
                    {R"({"pellan_centered":{"mount_transform":{"position":{"x":1,"y":2,"z":3}}}})",
                     R"({"torvik_default":{"basis":{"permutation":"ZYX"}}})"},
                    {{"pellan_centered", k_pellan_centered},
                     {"torvik_default",
                      R"({"mount_transform":{"position":{"x":0,"y":0,"z":0},)"
                      R"("rotation":{"x":0,"y":0,"z":0,"w":1},"scale":{"x":1,"y":1,"z":1}},)"
                      R"("basis":{"permutation":"ZYX"}})"}}},
        change_case{"member_given",
                    {R"({"pellan_centered":{"mount_transform":{"position":{"x":1}}}})"},
                    {{"pellan_centered",
                      R"({"mount_transform":{"position":{"x":1,"y":0.1,"z":-0.05},)"
                      R"("rotation":{"x":0,"y":0,"z":0,"w":1},"scale":{"x":1,"y":1,"z":1}}})"}}},
        change_case{"nulls_remove",
                    {R"({"pellan_zup":{"basis":null,"mount_transform":null},)"
                     R"("sarn_grip_default":{"workspace_transform_default":{}}})"},
                    {{"pellan_zup", "{}"},
                     {"sarn_grip_default",
                      R"({"workspace_transform_default":{"position":{"x":0,"y":0,"z":0},)"
                      R"("rotation":{"x":0,"y":0,"z":0,"w":1},"scale":{"x":1,"y":1,"z":1}}})"}}}));

TEST_F(Presets, ABadValueChangesNothing) {
    ASSERT_TRUE(settings::apply_json(
        k_key, R"({"pellan_centered":{"mount_transform":{"position":{"x":1,"y":2,"z":3}}}})"));
    const std::string before = settings::get_json(k_key);
    EXPECT_FALSE(settings::apply_json(k_key, R"({"pellan_default":{"mount_transform":7}})"));
    EXPECT_FALSE(settings::apply_json(k_key, "[]"));
    EXPECT_EQ(settings::get_json(k_key), before);
}

TEST_F(Presets, ResetGivesBackTheTable) {
    ASSERT_TRUE(settings::apply_json(k_key, R"({"pellan_zup":{"basis":null}})"));
    EXPECT_NE(json_of(*presets_defaults.load()), json_of(config_presets{}));
    settings::reset(k_key);
    EXPECT_EQ(settings::get_json(k_key), json_of(config_presets{}));
}

}  // namespace
