#include "service/sessions/device_config_preset.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "core/settings.hpp"
#include "devices/types.hpp"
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
                    // What the table holds and the value cleared is written as null.
                    {{"pellan_zup", R"({"mount_transform":null,"basis":null})"},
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

// Written and applied again, a value stays the value it was, also where it
// cleared a member the table has.
TEST_F(Presets, TheWrittenFormReadsBackToTheSameValue) {
    for (const char* value :
         {R"({"pellan_zup":{"basis":null}})", R"({"torvik_default":{"mount_transform":null}})",
          R"({"sarn_grip_default":{"workspace_transform_default":{"scale":{"x":2}}},)"
          R"("pellan_zup":{"basis":null,"mount_transform":null}})",
          R"({"torvik_default":{"basis":{"permutation":"-Y-XZ deprecated"}}})", "{}"}) {
        ASSERT_TRUE(settings::apply_json(k_key, value)) << value;
        const std::string written = settings::get_json(k_key);
        ASSERT_TRUE(settings::apply_json(k_key, written)) << written;
        EXPECT_EQ(settings::get_json(k_key), written) << value;
    }
    settings::reset(k_key);
    EXPECT_EQ(settings::get_json(k_key).find("null"), std::string::npos);
}

TEST_F(Presets, ResetGivesBackTheTable) {
    ASSERT_TRUE(settings::apply_json(k_key, R"({"pellan_zup":{"basis":null}})"));
    EXPECT_NE(json_of(*presets_defaults.load()), json_of(config_presets{}));
    settings::reset(k_key);
    EXPECT_EQ(settings::get_json(k_key), json_of(config_presets{}));
}

// A permutation that names an axis twice, or is no permutation at all, is a
// value that does not read: the whole value is refused, not stored as XYZ.
TEST_F(Presets, AnInvalidBasisPermutationRefusesTheWholeValue) {
    ASSERT_TRUE(settings::apply_json(
        k_key, R"({"pellan_centered":{"mount_transform":{"position":{"x":1,"y":2,"z":3}}}})"));
    const std::string before = settings::get_json(k_key);
    for (const char* permutation : {"XXY", "X-XZ", "ABC", "", "XY", "XYZW", "-Y-Y-Z deprecated"}) {
        const std::string value = std::string(R"({"torvik_default":{"mount_transform":null},)") +
                                  R"("pellan_zup":{"basis":{"permutation":")" + permutation +
                                  R"("}}})";
        quiet.clear();
        EXPECT_FALSE(settings::apply_json(k_key, value)) << permutation;
        EXPECT_EQ(quiet.count("Unexpected JSON reading error."), 1u) << permutation;
        EXPECT_EQ(settings::get_json(k_key), before) << permutation;
    }
    // The forms a permutation may take still read.
    for (const char* permutation : {"ZYX", "-x_y+z", "XZ-Y deprecated"}) {
        const std::string value =
            std::string(R"({"pellan_zup":{"basis":{"permutation":")") + permutation + R"("}}})";
        EXPECT_TRUE(settings::apply_json(k_key, value)) << permutation;
    }
    EXPECT_EQ(presets_defaults.load()->pellan_zup.basis->permutation_to_string(), "XZ-Y deprecated");
}

// Only "pellan_zup", its position alone, set to 0: the rest of the entry and
// every other entry come from the table, also one an earlier value changed.
TEST_F(Presets, APellanZupOnlyValueKeepsTheRestOfTheTable) {
    ASSERT_TRUE(settings::apply_json(
        k_key, R"({"pellan_centered":{"mount_transform":{"position":{"x":1,"y":2,"z":3}}}})"));
    ASSERT_TRUE(settings::apply_json(
        k_key, R"({"pellan_zup":{"mount_transform":{"position":{"x":0,"y":0,"z":0}}}})"));
    const auto current = presets_defaults.load();
    const config_presets table;
    const auto& zup = current->pellan_zup;
    ASSERT_TRUE(zup.mount_transform);
    EXPECT_EQ(zup.mount_transform->position, glm::vec3(0.f));
    EXPECT_EQ(zup.mount_transform->scale, glm::vec3(1.5f));
    EXPECT_EQ(zup.mount_transform->rotation, table.pellan_zup.mount_transform->rotation);
    ASSERT_TRUE(zup.basis);
    EXPECT_EQ(zup.basis->permutation_to_string(), "XZ-Y");
    EXPECT_FALSE(korva::service::sessions::is_anchored_preset_mount(*zup.mount_transform));
    config_presets expected = table;
    expected.pellan_zup = zup;
    EXPECT_EQ(json_of(*current), json_of(expected));
}

using korva::devices::device_type;
using korva::devices::torvik_handedness;
using korva::service::sessions::device_config_preset;
using korva::service::sessions::device_config_preset_name;
using korva::service::sessions::get_config_preset;
using korva::service::sessions::try_get_config_preset;
using slot = korva::service::sessions::device_config_preset config_presets::*;

struct lookup_case {
    device_config_preset_name name;
    device_type type;
    torvik_handedness hand;
    slot expected;  // null: no preset
};

TEST_F(Presets, LookupPicksTheTableEntryByKindAndHandedness) {
    using n = device_config_preset_name;
    using h = torvik_handedness;
    using t = device_type;
    using p = config_presets;
    const lookup_case cases[] = {
        {n::device_defaults, t::torvik3, h::left, &p::torvik_default},
        {n::arm_front, t::torvik3, h::left, &p::torvik_default},
        {n::arm_front, t::torvik3x, h::right, &p::torvik_default},
        {n::arm_front_centered, t::torvik3, h::left, &p::torvik_arm_front_centered_left},
        {n::arm_front_centered, t::torvik3, h::right, &p::torvik_arm_front_centered_right},
        {n::arm_front_centered, t::torvik3x, h::unknown, &p::torvik_arm_front_centered_right},
        {n::led_front, t::torvik3, h::left, &p::torvik_led_front_left},
        {n::led_front, t::torvik3, h::unknown, &p::torvik_led_front_right},
        {n::led_front_centered, t::torvik3x, h::left, &p::torvik_led_front_centered_left},
        {n::led_front_centered, t::torvik3, h::unknown, &p::torvik_led_front_centered_right},
        {n::pellan_zup, t::torvik3, h::left, nullptr},
        {n::custom, t::torvik3, h::left, nullptr},
        {n::device_defaults, t::pellan, h::left, &p::pellan_default},
        {n::arm_front, t::pellan, h::unknown, &p::pellan_default},
        {n::arm_front_centered, t::pellan, h::left, &p::pellan_centered},
        {n::pellan_zup, t::pellan, h::unknown, &p::pellan_zup},
        {n::led_front, t::pellan, h::left, nullptr},
        {n::device_defaults, t::sarn_grip, h::unknown, &p::sarn_grip_default},
        {n::device_defaults, t::wireless_sarn_grip, h::unknown, &p::wireless_sarn_grip_default},
        {n::device_defaults, t::custom_sarn_grip, h::unknown, &p::custom_sarn_grip_default},
        {n::arm_front, t::sarn_grip, h::unknown, nullptr},
        {n::custom, t::wireless_sarn_grip, h::unknown, nullptr},
        {n::device_defaults, t::tamo, h::unknown, nullptr},
        {n::device_defaults, t::ossery, h::unknown, nullptr},
        {n::device_defaults, t::none, h::unknown, nullptr},
        {static_cast<n>(42), t::torvik3, h::left, nullptr},
    };
    // A changed value tells the entries apart: each gets a position of its own.
    std::string value = "{";
    int k = 1;
    for (const char* key : {"torvik_default", "torvik_arm_front_left", "torvik_arm_front_right",
                            "torvik_arm_front_centered_left", "torvik_arm_front_centered_right",
                            "torvik_led_front_left", "torvik_led_front_right",
                            "torvik_led_front_centered_left", "torvik_led_front_centered_right",
                            "pellan_default", "pellan_centered", "pellan_zup", "sarn_grip_default",
                            "wireless_sarn_grip_default", "custom_sarn_grip_default"})
    {
        if (k > 1) value += ",";
        value += std::string("\"") + key + "\":{\"mount_transform\":{\"position\":{\"x\":" +
                 std::to_string(k) + "}}}";
        ++k;
    }
    ASSERT_TRUE(settings::apply_json(k_key, value + "}"));
    const auto current = presets_defaults.load();
    for (const auto& c : cases) {
        const std::string what = fmt::format("{} {} {}", c.name, c.type, static_cast<int>(c.hand));
        device_config_preset out;
        out.workspace_transform_default.emplace();  // untouched on a miss
        const bool found = try_get_config_preset(c.name, c.type, c.hand, out);
        EXPECT_EQ(found, c.expected != nullptr) << what;
        quiet.clear();
        const device_config_preset got = get_config_preset(c.name, c.type, c.hand);
        if (c.expected) {
            EXPECT_EQ(json_of(out), json_of((*current).*c.expected)) << what;
            EXPECT_EQ(json_of(got), json_of(out)) << what;
            EXPECT_EQ(quiet.count("preset isn't a valid"), 0u) << what;
        } else {
            EXPECT_TRUE(out.workspace_transform_default) << what;
            EXPECT_EQ(json_of(got), "{}") << what;
            EXPECT_EQ(quiet.count(fmt::format("'{}' preset isn't a valid {} preset. Return default.",
                                              c.name, c.type)),
                      1u)
                << what;
        }
    }
    // Without a handedness: the right-hand entry.
    device_config_preset out;
    ASSERT_TRUE(try_get_config_preset(device_config_preset_name::led_front, device_type::torvik3, out));
    EXPECT_EQ(json_of(out), json_of(current->torvik_led_front_right));
}

TEST(PresetMount, AnchoredWhenThePositionIsNotZero) {
    using korva::core::transform;
    using korva::service::sessions::is_anchored_preset_mount;
    const float nan = std::nanf("");
    const struct {
        glm::vec3 position;
        bool anchored;
    } cases[] = {{{0, 0, 0}, false}, {{-0.f, 0, 0}, false}, {{0, 0, 1e-9f}, true},
                 {{0.022f, 0.165f, -0.2f}, true}, {{nan, 0, 0}, true}};
    for (const auto& c : cases) {
        transform t;
        t.position = c.position;
        EXPECT_EQ(is_anchored_preset_mount(t), c.anchored) << fmt::format("{}", t);
    }
    const config_presets table;
    EXPECT_TRUE(is_anchored_preset_mount(*table.torvik_led_front_centered_left.mount_transform));
    EXPECT_TRUE(is_anchored_preset_mount(*table.pellan_zup.mount_transform));
    EXPECT_FALSE(is_anchored_preset_mount(*table.torvik_led_front_left.mount_transform));
}

TEST(PresetMount, ReanchorTurnsThePositionInsideTheMountFrame) {
    using korva::core::transform;
    using korva::service::sessions::reanchor_preset_mount;
    const float h = std::sqrt(0.5f);
    const glm::quat quarter_z(h, 0, 0, h);  // (w, x, y, z)
    transform centred;
    centred.position = {0.022f, 0.165f, -0.2f};
    const transform turned = reanchor_preset_mount(centred, quarter_z);
    EXPECT_NEAR(turned.position.x, -0.165f, 1e-6f);
    EXPECT_NEAR(turned.position.y, 0.022f, 1e-6f);
    EXPECT_NEAR(turned.position.z, -0.2f, 1e-6f);
    EXPECT_EQ(turned.rotation, centred.rotation);
    EXPECT_EQ(turned.scale, centred.scale);
    // An unnormalised turn is normalised first.
    const transform scaled_q = reanchor_preset_mount(centred, quarter_z * 3.f);
    EXPECT_NEAR(scaled_q.position.x, -0.165f, 1e-6f);

    // Inside a rotated and scaled mount the turn happens in the mount's frame.
    transform mounted = centred;
    mounted.rotation = quarter_z;
    mounted.scale = glm::vec3(2.f, 1.f, 1.f);
    const transform inner = reanchor_preset_mount(mounted, quarter_z);
    const glm::vec3 local = (glm::conjugate(quarter_z) * mounted.position) / mounted.scale;
    const glm::vec3 expected = quarter_z * (mounted.scale * (quarter_z * local));
    EXPECT_NEAR(inner.position.x, expected.x, 1e-6f);
    EXPECT_NEAR(inner.position.y, expected.y, 1e-6f);
    EXPECT_NEAR(inner.position.z, expected.z, 1e-6f);

    const float nan = std::nanf("");
    transform zero_scale = centred;
    zero_scale.scale.y = 0.f;
    const struct {
        transform mount;
        glm::quat q;
    } unchanged[] = {
        {centred, glm::quat(1, 0, 0, 0)},      // identity
        {centred, glm::quat(2, 0, 0, 0)},      // identity once normalised
        {centred, glm::quat(0, 0, 0, 0)},      // no length
        {centred, glm::quat(nan, 0, 0, 1)},    // not finite
        {zero_scale, quarter_z},               // a scale of 0 has no inverse
    };
    for (const auto& c : unchanged) {
        const transform out = reanchor_preset_mount(c.mount, c.q);
        EXPECT_EQ(out.position, c.mount.position) << c.q.w << " " << c.q.z;
    }
    // A mount rotation without length counts as the identity.
    transform no_rotation = centred;
    no_rotation.rotation = glm::quat(0, 0, 0, 0);
    EXPECT_NEAR(reanchor_preset_mount(no_rotation, quarter_z).position.x, -0.165f, 1e-6f);
}

TEST(PresetMount, RotationMovedPastTheThreshold) {
    using korva::service::sessions::preset_rotation_moved;
    const auto about_z = [](float deg) {
        const float a = glm::radians(deg) / 2;
        return glm::quat(std::cos(a), 0, 0, std::sin(a));
    };
    const glm::quat q = about_z(30.f);
    const struct {
        glm::quat applied, current;
        float threshold;
        bool moved;
    } cases[] = {
        {q, q, 0.f, false},
        {q, -q, 0.f, false},
        {q, -q, 1.f, false},
        {q, -q, -5.f, false},
        {q, about_z(30.5f), 0.f, true},
        {q, about_z(30.5f), -1.f, true},
        {q, about_z(30.5f), 1.f, false},
        {q, about_z(31.5f), 1.f, true},
        {q, -about_z(31.5f), 1.f, true},    // the sign does not matter
        {q, about_z(29.5f), 1.f, false},
        {q, about_z(30.f) * 2.f, 1.f, false},  // lengths do not matter
    };
    for (const auto& c : cases)
        EXPECT_EQ(preset_rotation_moved(c.applied, c.current, c.threshold), c.moved)
            << c.current.w << " " << c.current.z << " threshold " << c.threshold;
}

}  // namespace
