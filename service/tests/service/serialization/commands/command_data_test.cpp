#include "service/serialization/commands/command_data.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "support/log_capture.hpp"

namespace korva::serialization::commands::v3_1 {
namespace {

using core::json::error_code;

struct payload_case {
    std::string text;
    error_code code;
    std::function<void(const command_data&)> check = [](const command_data&) {};
};

TEST(CommandPayload, ReadsEveryFormAndFailsWithTheNamedCode) {
    const auto empty = [](const command_data& d) {
        EXPECT_FALSE(d.execute || d.enabled || d.position || d.vector || d.angles || d.torques ||
                     d.transform || d.pivot || d.permutation || d.scalar || d.gain || d.name ||
                     d.required_version || d.preset || d.extension_data || d.scope ||
                     d.trigger_mode || d.values || d.basis || d.coordinate_origin);
    };
    const std::vector<payload_case> cases = {
        {"{}", error_code::none, empty},
        {"{ }", error_code::none, empty},
        {"", error_code::no_read_input},
        {"[]", error_code::expected_brace},
        {"null", error_code::expected_brace},
        {"3", error_code::expected_brace},
        {R"({"position": {"x": 1}})", error_code::none,
         [](const command_data& d) { EXPECT_EQ(*d.position, glm::vec3(1, 0, 0)); }},
        {R"({"position": null})", error_code::none, empty},
        {R"({"position": [1, 2, 3]})", error_code::expected_brace},
        {R"({"values": {"a1": 5}})", error_code::none,
         [](const command_data& d) {
             const auto& a = std::get<core::math::angles3>(*d.values);
             EXPECT_EQ(a.a1, 5.f);
             EXPECT_EQ(a.a0, 0.f);
         }},
        {R"({"values": {}})", error_code::none,
         [](const command_data& d) { EXPECT_EQ(std::get<glm::vec3>(*d.values), glm::vec3(0)); }},
        {R"({"values": {"x": 1, "a0": 2}})", error_code::none,
         [](const command_data& d) { EXPECT_EQ(std::get<glm::vec3>(*d.values), glm::vec3(1, 0, 0)); }},
        {R"({"values": [1, 2, 3]})", error_code::no_matching_variant_type},
        {R"({"preset": "workspace_center"})", error_code::none,
         [](const command_data& d) { EXPECT_EQ(*d.preset, preset_name::workspace_center); }},
        {R"({"coordinate_origin": "defaults"})", error_code::none,
         [](const command_data& d) { EXPECT_EQ(*d.coordinate_origin, preset_name::defaults); }},
        {R"({"preset": "ARM_FRONT"})", error_code::unexpected_enum},
        {R"({"preset": "origin"})", error_code::unexpected_enum},
        {R"({"scope": "Session"})", error_code::unexpected_enum},
        {R"({"scope": "unknown"})", error_code::none,
         [](const command_data& d) { EXPECT_EQ(*d.scope, config_scope::unknown); }},
        {R"({"preset": 1})", error_code::expected_quote},
        {R"({"extension_data": [1, 2]})", error_code::none,
         [](const command_data& d) {
             std::array<std::uint8_t, 20> bytes{};
             bytes[0] = 1;
             bytes[1] = 2;
             EXPECT_EQ(*d.extension_data, bytes);
         }},
        {R"({"extension_data": []})", error_code::none,
         [](const command_data& d) { EXPECT_EQ(*d.extension_data, (std::array<std::uint8_t, 20>{})); }},
        {R"({"extension_data": [2e2]})", error_code::none,
         [](const command_data& d) { EXPECT_EQ((*d.extension_data)[0], 200); }},
        {R"({"extension_data": [0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19]})",
         error_code::none, [](const command_data& d) { EXPECT_EQ((*d.extension_data)[19], 19); }},
        {R"({"extension_data": [0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20]})",
         error_code::exceeded_static_array_size},
        {R"({"extension_data": [256]})", error_code::parse_number_failure},
        {R"({"extension_data": [1.5]})", error_code::parse_number_failure},
        {R"({"extension_data": [-1]})", error_code::parse_number_failure},
        {R"({"extension_data": [01]})", error_code::parse_number_failure},
        {R"({"extension_data": [1 2]})", error_code::expected_bracket},
        {R"({"extension_data": 1})", error_code::expected_bracket},
        {R"({"permutation": "ZXY"})", error_code::none,
         [](const command_data& d) {
             EXPECT_EQ(core::axes::to_string(*d.permutation), "ZXY");
             EXPECT_EQ(d.basis->permutation_to_string(), "ZXY");
             EXPECT_FALSE(d.basis->is_deprecated());
             EXPECT_FALSE(d.permutation_invalid);
         }},
        {R"({"permutation": "zxy"})", error_code::none,
         [](const command_data& d) { EXPECT_EQ(core::axes::to_string(*d.permutation), "ZXY"); }},
        {R"({"permutation": null})", error_code::none, empty},
        {R"({"permutation": 3})", error_code::none, empty},
        {R"({"permutation": ["Z", "X", "Y"]})", error_code::none, empty},
        {R"({"permutation": nul})", error_code::syntax_error},
        {R"({"permutation": "ABC"})", error_code::none,
         [](const command_data& d) {
             EXPECT_EQ(core::axes::to_string(*d.permutation), "XYZ");
             EXPECT_TRUE(d.permutation_invalid);
         }},
        {R"({"basis": {"permutation": 3}})", error_code::expected_quote},
        {R"({"basis": {"permutation": "YZX deprecated"}})", error_code::none,
         [](const command_data& d) {
             EXPECT_EQ(d.basis->permutation_to_string(), "YZX deprecated");
             EXPECT_FALSE(d.permutation);
         }},
        {R"({"permutation": "ZXY", "basis": {}})", error_code::none,
         [](const command_data& d) { EXPECT_EQ(d.basis->permutation_to_string(), "ZXY"); }},
        {R"({"basis": {"permutation": "YZX"}, "permutation": "ZXY"})", error_code::none,
         [](const command_data& d) { EXPECT_EQ(d.basis->permutation_to_string(), "ZXY"); }},
        {R"({"execute": 1})", error_code::expected_true_or_false},
        {R"({"execute": nul})", error_code::syntax_error},
        {R"({"enabled": true, "enabled": null})", error_code::none, empty},
        {R"({"enabled": null, "enabled": false})", error_code::none,
         [](const command_data& d) { EXPECT_EQ(d.enabled, false); }},
        {R"({"unknown_key": {"a": [1, {"b": "]"}]}, "gain": 2})", error_code::none,
         [](const command_data& d) { EXPECT_EQ(d.gain, 2.f); }},
        {R"({"gain": 1, "gain": 2})", error_code::none,
         [](const command_data& d) { EXPECT_EQ(d.gain, 2.f); }},
        {R"({"position": {"x": 1, "y": 2}, "position": {"x": 5}})", error_code::none,
         [](const command_data& d) { EXPECT_EQ(*d.position, glm::vec3(5, 2, 0)); }},
        {R"({"gain": 1 "scalar": 2})", error_code::expected_comma},
        {R"({"gain": 1} trailing)", error_code::none},
        {R"({"gain": "1"})", error_code::parse_number_failure},
        {R"({"name": 3})", error_code::expected_quote},
        {R"({"pivot": {"position": {"x": 1}, "other": 2}})", error_code::none,
         [](const command_data& d) { EXPECT_EQ(*d.pivot->position, glm::vec3(1, 0, 0)); }},
        {R"({"pivot": {}})", error_code::none,
         [](const command_data& d) { EXPECT_FALSE(d.pivot->position); }},
        {R"({"pivot": 1})", error_code::expected_brace},
        {R"({"transform": {"rotation": {}}})", error_code::none,
         [](const command_data& d) {
             EXPECT_EQ(d.transform->rotation->w, 1.f);
             EXPECT_FALSE(d.transform->position);
         }},
        {R"({"refresh": {"config": {"mount": 1}}})", error_code::none},
        {R"({"x": "unterminated)", error_code::expected_quote},
        {R"({"x": [1, 2)", error_code::unexpected_end},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        command_data d;
        EXPECT_EQ(read(d, c.text).code, c.code);
        if (c.code == error_code::none) c.check(d);
    }
}

TEST(CommandPayload, RefreshSelectorBelongsToSessionCommandsOnly) {
    struct refresh_case {
        std::string text;
        error_code code;
        std::optional<bool> config_present;
        std::optional<bool> mount;
    };
    const std::vector<refresh_case> cases = {
        {R"({"refresh": {"config": {"mount": true}}})", error_code::none, true, true},
        {R"({"refresh": {"config": null}})", error_code::none, false, std::nullopt},
        {R"({"refresh": {"config": {"mount": 1}}, "gain": 1})", error_code::expected_true_or_false, {}, {}},
        {R"({"refresh": {"config": 3}})", error_code::expected_brace, {}, {}},
        {R"({"refresh": {"other": [1]}})", error_code::none, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        session_command_data d;
        EXPECT_EQ(read(d, c.text).code, c.code);
        if (c.code != error_code::none) continue;
        ASSERT_TRUE(d.refresh);
        EXPECT_EQ(d.refresh->config.has_value(), *c.config_present);
        if (d.refresh->config) {
            EXPECT_EQ(d.refresh->config->mount, c.mount);
        }
    }
    // The shared members read there too.
    session_command_data d;
    ASSERT_TRUE(read(d, R"({"gain": 3, "permutation": "YXZ"})").ok());
    EXPECT_EQ(d.gain, 3.f);
    EXPECT_EQ(core::axes::to_string(*d.permutation), "YXZ");
}

TEST(CommandPayload, PermutationTextOffTheGrammarIsNotLoggedWhileReading) {
    test::log_capture log;
    command_data d;
    ASSERT_TRUE(read(d, R"({"permutation": "nonsense", "basis": {"permutation": "XXY"}})").ok());
    EXPECT_TRUE(d.permutation_invalid);
    EXPECT_TRUE(log.records().empty());
}

TEST(SafetyPayload, ReleaseOnlyWhenAskedAndExecuteAllows) {
    struct safety_case {
        std::string text;
        error_code code;
        bool release;
    };
    const std::vector<safety_case> cases = {
        {R"({"motor_driver": {"release": {"execute": true}}})", error_code::none, true},
        {R"({"motor_driver": {"release": {}}, "other": [1, {"a": 2}]})", error_code::none, true},
        {R"({"motor_driver": {"release": {"execute": false}}})", error_code::none, false},
        {R"({"motor_driver": {"release": null}})", error_code::none, false},
        {R"({"motor_driver": {}})", error_code::none, false},
        {R"({"motor_driver": {"release": {"execute": "yes"}}})", error_code::expected_true_or_false, false},
        {R"({"motor_driver": nulx})", error_code::syntax_error, false},
        {R"({"motor_driver" {}})", error_code::expected_colon, false},
        {R"({motor_driver: {}})", error_code::expected_quote, false},
        {R"({"motor_driver": {} x})", error_code::expected_comma, false},
        {"", error_code::no_read_input, false},
        {"[]", error_code::expected_brace, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        safety_commands s;
        EXPECT_EQ(read(s, c.text).code, c.code);
        if (c.code == error_code::none) {
            EXPECT_EQ(requests_motor_driver_release(s), c.release);
        }
    }
}

TEST(CommandResponse, WritesOnlyFilledMembersInOrder) {
    std::string out;
    const auto write = [&](const command_response& r) {
        out.clear();
        return core::json::write(r, out).ok();
    };
    command_response r;
    ASSERT_TRUE(write(r));
    EXPECT_EQ(out, "{}");

    r.scalar = 0.25f;
    ASSERT_TRUE(write(r));
    EXPECT_EQ(out, R"({"scalar":0.25})");

    command_response named;
    named.name = "a\"b";
    named.enabled = false;
    named.preset = preset_name::led_front;
    ASSERT_TRUE(write(named));
    EXPECT_EQ(out, R"({"enabled":false,"preset":"led_front","name":"a\"b"})");

    command_response unnamed;
    unnamed.preset = static_cast<preset_name>(9);
    ASSERT_TRUE(write(unnamed));
    EXPECT_EQ(out, R"({"preset":9})");
}

}  // namespace
}  // namespace korva::serialization::commands::v3_1
