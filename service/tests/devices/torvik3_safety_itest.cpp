#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json/reader.hpp"
#include "devices/safety_config.hpp"
#include "devices/torvik3.hpp"
#include "support/json_text.hpp"
#include "support/log_capture.hpp"
#include "support/torvik3_arm.hpp"
#include "support/wire_bytes.hpp"

namespace {

using namespace korva::devices;
using korva::sim::bytes;
using korva::test::f32;
using korva::test::operator+;
using code = korva::sim::torvik3::code;

safety_config_writable with(std::function<void(safety_config_writable&)> change) {
    auto c = default_safety_config();
    change(c);
    return c;
}

TEST(Torvik3DeviceSafety, PresetThresholdsAndMasksAsPayloadBytes) {
    struct payload_case {
        const char* label;
        safety_config_writable config;
        device_type type;
        bytes payload;  // mask, risk, velocity, slip, static velocity
    };
    auto all = [](const char* preset) {
        return with([&](auto& c) {
            c.risk_total_preset = c.high_velocity_preset = c.held_slip_preset =
                c.held_static_velocity_preset = preset;
        });
    };
    auto only = [](bool safety_config_writable::*flag) {
        return with([&](auto& c) {
            c.stationary_preload_safety_enabled = c.workspace_boundary_safety_enabled =
                c.workspace_auto_scaling_enabled = c.auto_gravity_compensation_enabled = false;
            c.*flag = true;
        });
    };
    const std::vector<payload_case> cases{
        {"torvik3 low", all("low"), device_type::torvik3, bytes{0x0F} + f32({0.6f, 1.9f, 1.5f, 0.02f})},
        {"torvik3 middle", all("middle"), device_type::torvik3,
         bytes{0x0F} + f32({0.53f, 1.7f, 1.2f, 0.012f})},
        {"torvik3 high", all("high"), device_type::torvik3,
         bytes{0x0F} + f32({0.41f, 1.4f, 1.1f, 0.006f})},
        {"torvik3x low", all("low"), device_type::torvik3x,
         bytes{0x0F} + f32({0.8f, 2.0f, 1.5f, 0.02f})},
        {"torvik3x middle", all("middle"), device_type::torvik3x,
         bytes{0x0F} + f32({0.75f, 1.7f, 1.2f, 0.012f})},
        {"torvik3x high", all("high"), device_type::torvik3x,
         bytes{0x0F} + f32({0.5f, 1.4f, 1.1f, 0.006f})},
        {"pellan low", all("low"), device_type::pellan, bytes{0x0F} + f32({0.6f, 1.9f, 1.5f, 0.02f})},
        {"pellan middle", all("middle"), device_type::pellan,
         bytes{0x0F} + f32({0.5f, 1.7f, 1.2f, 0.012f})},
        {"pellan high", all("high"), device_type::pellan,
         bytes{0x0F} + f32({0.4f, 1.4f, 1.1f, 0.006f})},
        {"gravity only", only(&safety_config_writable::auto_gravity_compensation_enabled),
         device_type::torvik3, bytes{0x04} + f32({0.53f, 1.7f, 1.2f, 0.012f})},
        {"auto-scaling only", only(&safety_config_writable::workspace_auto_scaling_enabled),
         device_type::torvik3, bytes{0x08} + f32({0.53f, 1.7f, 1.2f, 0.012f})},
        {"bad presets give the middle", all("High"), device_type::torvik3x,
         bytes{0x0F} + f32({0.75f, 1.7f, 1.2f, 0.012f})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto p = build_safety_config_wire_payload(c.config, c.type);
        bytes got(sizeof(p));
        std::memcpy(got.data(), &p, sizeof(p));
        EXPECT_EQ(got, c.payload);
    }
}

TEST(Torvik3DeviceSafety, ValidationNamesTheFirstFailingRule) {
    struct validation_case {
        safety_config_writable config;
        const char* message;
    };
    const std::vector<validation_case> cases{
        {default_safety_config(), ""},
        {with([](auto& c) {
             c.schema_version = 2;
             c.risk_total_preset = "x";
         }),
         "unsupported schema_version"},
        {with([](auto& c) {
             c.risk_total_preset = "";
             c.held_slip_preset = "x";
         }),
         "invalid risk_total_preset"},
        {with([](auto& c) { c.high_velocity_preset = "Low"; }), "invalid high_velocity_preset"},
        {with([](auto& c) { c.held_slip_preset = " low"; }), "invalid held_slip_preset"},
        {with([](auto& c) { c.held_static_velocity_preset = "medium"; }),
         "invalid held_static_velocity_preset"},
        {with([](auto& c) { c.stationary_preload_safety_enabled = false; }), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_safety_config(c.config), c.message);
}

TEST(Torvik3DeviceSafety, JsonKeepsTheKeyOrderAndReadsOverTheCurrentValue) {
    EXPECT_EQ(korva::test::json_text(default_safety_config()),
              R"({"schema_version":1,"stationary_preload_safety_enabled":true,)"
              R"("workspace_boundary_safety_enabled":true,"workspace_auto_scaling_enabled":true,)"
              R"("auto_gravity_compensation_enabled":true,"risk_total_preset":"middle",)"
              R"("high_velocity_preset":"middle","held_slip_preset":"middle",)"
              R"("held_static_velocity_preset":"middle"})");
    const auto pretty = korva::test::pretty_json_text(default_safety_config());
    EXPECT_LT(pretty.find("\"schema_version\""), pretty.find("\"held_static_velocity_preset\""));
    EXPECT_NE(pretty.find('\n'), std::string::npos);

    auto current = with([](auto& c) { c.risk_total_preset = "high"; });
    ASSERT_TRUE(korva::core::json::read(R"({"held_slip_preset":"low","other":[1]})", current).ok());
    EXPECT_EQ(current, with([](auto& c) {
                  c.risk_total_preset = "high";
                  c.held_slip_preset = "low";
              }));
    EXPECT_FALSE(korva::core::json::read(R"({"workspace_auto_scaling_enabled":1})", current).ok());
}

class Torvik3DeviceSafetyArm : public ::testing::Test {
protected:
    std::string tag() const { return "[torvik3x #1A2B]"; }
    bytes write_of(const safety_config_writable& c) {
        const auto p = build_safety_config_wire_payload(c, device_type::torvik3x);
        bytes b(sizeof(p));
        std::memcpy(b.data(), &p, sizeof(p));
        return bytes{14, 237, 1} + b;
    }
    korva::test::log_capture capture;
    std::unique_ptr<korva::test::simulated_arm_rig> rig =
        std::make_unique<korva::test::simulated_arm_rig>();
};

TEST_F(Torvik3DeviceSafetyArm, SetRestoreAndResetPutTheirBytesOnTheWire) {
    ASSERT_TRUE(rig->make_ready(1));
    auto& arm = *rig->device;
    const auto session = with([](auto& c) { c.risk_total_preset = "high"; });
    EXPECT_FALSE(arm.restore_safety_baseline());  // nothing changed
    ASSERT_TRUE(arm.set_safety_config(session));
    EXPECT_EQ(capture.count(tag() + " setting safety config (feature_flags=0x0F, risk=0.500)..."), 1u);
    ASSERT_TRUE(rig->wait_received(code{14, 237}, 1));
    EXPECT_EQ(arm.get_safety_config(), session);
    EXPECT_EQ(arm.get_safety_baseline(), default_safety_config());
    EXPECT_TRUE(arm.restore_safety_baseline());
    EXPECT_EQ(capture.count(tag() + " restoring safety config to device-global baseline"), 1u);
    ASSERT_TRUE(rig->wait_received(code{14, 237}, 2));
    EXPECT_FALSE(arm.restore_safety_baseline());

    arm.set_safety_config(session);
    arm.set_safety_baseline(session);
    EXPECT_TRUE(arm.reset_safety_config());
    EXPECT_EQ(capture.count(tag() + " resetting safety config to defaults..."), 1u);
    ASSERT_TRUE(rig->wait_received(code{14, 238}, 1));
    EXPECT_EQ(arm.get_safety_config(), default_safety_config());
    EXPECT_EQ(arm.get_safety_baseline(), default_safety_config());
    // After a reset, a session write and a restore write the defaults back.
    arm.set_safety_config(session);
    ASSERT_TRUE(rig->wait_received(code{14, 237}, 4));
    EXPECT_TRUE(arm.restore_safety_baseline());
    ASSERT_TRUE(rig->wait_received(code{14, 237}, 5));
    const auto r = rig->arm.device().received();
    std::vector<bytes> writes;
    for (const auto& m : r)
        if (m[0] == 14 && (m[1] == 237 || m[1] == 238)) writes.push_back(m);
    EXPECT_EQ(writes, (std::vector<bytes>{write_of(session), write_of(default_safety_config()),
                                          write_of(session), {14, 238, 1}, write_of(session),
                                          write_of(default_safety_config())}));
    EXPECT_EQ(arm.get_state(false).safety_config, default_safety_config());
}

TEST_F(Torvik3DeviceSafetyArm, OldFirmwareIsRefusedWithTheReason) {
    rig = std::make_unique<korva::test::simulated_arm_rig>(korva::protocol::fw_version{7, 6});
    ASSERT_TRUE(rig->make_ready(1));
    const auto session = with([](auto& c) { c.held_slip_preset = "low"; });
    EXPECT_FALSE(rig->device->set_safety_config(session));
    EXPECT_EQ(capture.count(tag() + " safety config rejected : safety configuration (0xED) "
                                    "requires firmware >= 7.7, device reports 7.6"),
              1u);
    EXPECT_FALSE(rig->device->reset_safety_config());
    EXPECT_EQ(capture.count(tag() + " safety reset rejected : safety reset (0xEE) requires "
                                    "firmware >= 7.7, device reports 7.6"),
              1u);
    EXPECT_EQ(rig->device->get_safety_config(), default_safety_config());
    EXPECT_EQ(rig->arm.received(code{14, 237}) + rig->arm.received(code{14, 238}), 0u);
}

TEST_F(Torvik3DeviceSafetyArm, ARefusedWriteLeavesWhatTheArmHolds) {
    korva::core::log::set_min_severity(0);
    ASSERT_TRUE(rig->make_ready(1));
    auto& arm = *rig->device;
    const auto held = with([](auto& c) { c.risk_total_preset = "low"; });
    const auto refused = with([](auto& c) { c.risk_total_preset = "high"; });
    ASSERT_TRUE(arm.set_safety_config(held));
    arm.set_safety_baseline(held);
    ASSERT_TRUE(korva::test::eventually(
        [&] { return capture.count("safety config serial ack: ok (feature_flags=0x0F)") == 1; }));
    struct status_case {
        std::uint8_t status;
        std::string line;
    };
    for (const auto& s : {status_case{1, "safety config serial rejected: safety disabled on device"},
                          status_case{3, "safety config serial rejected: device not calibrated"},
                          status_case{9, "safety config serial rejected: status=0x09"}}) {
        SCOPED_TRACE(int(s.status));
        rig->arm.set_safety_status(s.status);
        // The baseline first: the refusal may be back before the next line.
        arm.set_safety_baseline(refused);
        ASSERT_TRUE(arm.set_safety_config(refused));
        ASSERT_TRUE(korva::test::eventually(
            [&] { return capture.count(tag() + " " + s.line) == 1; }));
        EXPECT_EQ(arm.get_safety_config(), held);
        EXPECT_EQ(arm.get_safety_baseline(), held);
        EXPECT_EQ(arm.get_state(false).safety_config, held);
    }
    // A refused reset as well.
    rig->arm.set_safety_status(1);
    ASSERT_TRUE(arm.reset_safety_config());
    ASSERT_TRUE(korva::test::eventually(
        [&] { return capture.count("safety config serial rejected: safety disabled") == 2; }));
    EXPECT_EQ(arm.get_safety_config(), held);
    EXPECT_EQ(arm.get_safety_baseline(), held);

    // A write or reset the arm does not recognise is refused the same way.
    rig->arm.set_safety_status(0);
    rig->arm.refuse(code{14, 237});
    rig->arm.refuse(code{14, 238});
    arm.set_safety_baseline(refused);
    ASSERT_TRUE(arm.set_safety_config(refused));
    EXPECT_TRUE(korva::test::eventually([&] { return arm.get_safety_config() == held; }));
    EXPECT_EQ(arm.get_safety_baseline(), held);
    ASSERT_TRUE(arm.reset_safety_config());
    EXPECT_TRUE(korva::test::eventually([&] { return arm.get_safety_config() == held; }));
    EXPECT_EQ(arm.get_safety_baseline(), held);
    // Answers are matched to their writes again afterwards.
    rig->arm.answer_normally();
    ASSERT_TRUE(arm.set_safety_config(refused));
    ASSERT_TRUE(korva::test::eventually(
        [&] { return capture.count("safety config serial ack: ok (feature_flags=0x0F)") == 2; }));
    rig->arm.set_safety_status(1);
    ASSERT_TRUE(arm.set_safety_config(held));
    ASSERT_TRUE(korva::test::eventually(
        [&] { return capture.count("safety config serial rejected: safety disabled") == 3; }));
    EXPECT_EQ(arm.get_safety_config(), refused);
}

}  // namespace
