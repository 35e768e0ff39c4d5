#include "service/serialization/commands/rest_bodies.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/json/writer.hpp"

namespace korva::serialization {
namespace {

TEST(RestBodies, TorqueScalingAndGravityCompensation) {
    struct body_case {
        std::string text;
        std::string refusal;  // empty: accepted
    };
    const std::vector<body_case> torque = {
        {R"({"enabled": true})", ""},
        {R"({"enabled": false, "other": {"a": [1]}})", ""},
        {"", "no_read_input"},
        {"[]", "expected_brace"},
        {R"({"enabled": 1})", "expected_true_or_false"},
        {R"({"enabled": null})", "expected_true_or_false"},
        {R"({"enabled" true})", "expected_colon"},
        {R"({"enabled": true x})", "expected_comma"},
        {R"({"a": [1, /x]})", "expected_end_comment"},
        {R"({"a": [1)", "unexpected_end"},
        {"{}", "missing field: 'enabled'"},
    };
    for (const auto& c : torque) {
        SCOPED_TRACE(c.text);
        torvik3::v3_0::torque_scaling body;
        EXPECT_EQ(torvik3::v3_0::read_body(body, c.text), c.refusal);
    }
    const std::vector<body_case> gravity = {
        {R"({"enabled": true, "scaling_factor": 0.5, "extra": 1})", ""},
        {R"({"scaling_factor": 0.5})", "missing field: 'enabled'"},
        {R"({"enabled": true})", "missing field: 'scaling_factor'"},
        {R"({"enabled": true, "scaling_factor": "x"})", "parse_number_failure"},
    };
    for (const auto& c : gravity) {
        SCOPED_TRACE(c.text);
        torvik3::v3_0::gravity_comp body;
        EXPECT_EQ(torvik3::v3_0::read_body(body, c.text), c.refusal);
    }
    torvik3::v3_0::gravity_comp g;
    ASSERT_EQ(torvik3::v3_0::read_body(g, R"({"scaling_factor": 7.5, "enabled": true})"), "");
    EXPECT_TRUE(g.enabled);
    EXPECT_EQ(g.scaling_factor, 7.5f);  // no range here
    // A record nobody filled holds fixed values, never garbage.
    EXPECT_FALSE(torvik3::v3_0::gravity_comp{}.enabled);
    EXPECT_EQ(torvik3::v3_0::gravity_comp{}.scaling_factor, 0.f);
}

TEST(RestBodies, BodyOrientation) {
    using commands::v3_1::body_orientation_trigger_mode;
    struct mode_case {
        std::string text;
        std::string refusal;
        std::optional<std::uint8_t> arm;
    };
    const std::vector<mode_case> cases = {
        {R"({"trigger_mode": "freeze"})", "", 0},
        {R"({"trigger_mode": "inkwell"})", "", 1},
        {R"({"trigger_mode": "continuous"})", "", 2},
        {R"({"trigger_mode": "Freeze"})", "unexpected_enum", {}},
        {R"({"trigger_mode": 1})", "expected_quote", {}},
        {R"({"trigger_mode": "unknown"})", "invalid field: 'trigger_mode'", {}},
        {R"({"trigger_mode": null})", "missing field: 'trigger_mode'", {}},
        {R"({"trigger_mode": nil})", "syntax_error", {}},
        {"{}", "missing field: 'trigger_mode'", {}},
        {"", "no_read_input", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        commands::v3_1::body_orientation_patch body;
        EXPECT_EQ(commands::v3_1::read_body(body, c.text), c.refusal);
        if (c.arm) {
            EXPECT_EQ(commands::v3_1::arm_trigger_mode(*body.trigger_mode), c.arm);
        }
    }
    EXPECT_FALSE(commands::v3_1::arm_trigger_mode(body_orientation_trigger_mode::unknown));
    EXPECT_EQ(commands::v3_1::from_arm_trigger_mode(1), body_orientation_trigger_mode::inkwell);
    EXPECT_EQ(commands::v3_1::from_arm_trigger_mode(2), body_orientation_trigger_mode::continuous);
    EXPECT_EQ(commands::v3_1::from_arm_trigger_mode(7), body_orientation_trigger_mode::freeze);
}

TEST(RestBodies, SafetyPatchOverlayAndValidation) {
    using torvik3::v3_1::safety_config_patch;
    struct safety_case {
        std::string text;
        core::json::error_code code;
        std::string validation;  // after overlay on the defaults
    };
    const std::vector<safety_case> cases = {
        {"{}", core::json::error_code::none, ""},
        {R"({"risk_total_preset": null})", core::json::error_code::none, ""},
        {R"({"held_slip_preset": "extreme"})", core::json::error_code::none, "invalid held_slip_preset"},
        {R"({"schema_version": 2})", core::json::error_code::none, "unsupported schema_version"},
        // 2^32 + 1 and -(2^32 - 1) would wrap to 1 in 32 bits.
        {R"({"schema_version": 4294967297})", core::json::error_code::none,
         "unsupported schema_version"},
        {R"({"schema_version": -4294967295})", core::json::error_code::none,
         "unsupported schema_version"},
        {R"({"schema_version": 1, "held_slip_preset": "low"})", core::json::error_code::none, ""},
        {R"({"schema_version": 01})", core::json::error_code::parse_number_failure, ""},
        {R"({"risk_total_preset": nulx})", core::json::error_code::syntax_error, ""},
        {"", core::json::error_code::no_read_input, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        safety_config_patch patch;
        EXPECT_EQ(torvik3::v3_1::read(patch, c.text).code, c.code);
        if (c.code != core::json::error_code::none) continue;
        auto config = devices::default_safety_config();
        torvik3::v3_1::overlay(patch, config);
        EXPECT_EQ(devices::validate_safety_config(config), c.validation);
    }

    safety_config_patch patch;
    ASSERT_TRUE(torvik3::v3_1::read(patch, R"({"held_slip_preset": "low", "workspace_auto_scaling_enabled": false})").ok());
    std::string text;
    ASSERT_TRUE(torvik3::v3_1::write(patch, text).ok());
    EXPECT_EQ(text, R"({"workspace_auto_scaling_enabled":false,"held_slip_preset":"low"})");
    auto config = devices::default_safety_config();
    const auto before = config;
    torvik3::v3_1::overlay(patch, config);
    EXPECT_EQ(config.held_slip_preset, "low");
    EXPECT_FALSE(config.workspace_auto_scaling_enabled);
    EXPECT_EQ(config.risk_total_preset, before.risk_total_preset);
    EXPECT_EQ(config.schema_version, before.schema_version);
    ASSERT_TRUE(torvik3::v3_1::write(safety_config_patch{}, text).ok());
    EXPECT_EQ(text, "{}");
}

}  // namespace
}  // namespace korva::serialization
