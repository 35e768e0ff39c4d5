// The decoded and derived values of the device records: codes to names,
// domains to modes, handle controls from the extension bytes, button masks.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "fixtures.hpp"
#include "service/serialization/devices/torvik3.hpp"
#include "service/serialization/devices/wireless_sarn_grip.hpp"
#include "support/json_text.hpp"

namespace {

using namespace korva;
namespace fx = korva::test::state_fixtures;
namespace t3 = korva::serialization::torvik3;
namespace wsg = korva::serialization::wireless_sarn_grip;
using korva::test::json_text;

TEST(StateArmCodes, FsmAndDriverCodesGiveTheirNamesAndOthersUnknown) {
    struct fsm_case {
        std::uint8_t code;
        const char* name;
    };
    for (const auto& c : {fsm_case{64, "idle"}, fsm_case{72, "home"}, fsm_case{73, "unknown"},
                          fsm_case{0, "unknown"}, fsm_case{112, "cursor_ebrake"},
                          fsm_case{160, "error"}}) {
        SCOPED_TRACE(int(c.code));
        auto s = fx::arm();
        s.fsm_state = c.code;
        t3::v3_1::streaming r;
        t3::to_serializable(s, r, fx::everything_on());
        EXPECT_EQ(r.state.fsm_state, c.name);
    }
    struct driver_case {
        std::uint8_t code;
        const char* text;
    };
    for (const auto& c : {driver_case{0, R"("error_code":0,"error":"none")"},
                          driver_case{7, R"("error_code":7,"error":"WDT")"},
                          driver_case{8, R"("error_code":8,"error":"unknown")"},
                          driver_case{255, R"("error_code":255,"error":"unknown")"}}) {
        SCOPED_TRACE(int(c.code));
        devices::motor_driver_state md;
        md.error_codes = {c.code, 0, 0};
        const auto ports = t3::v3_1::to_motor_driver_ports(md);
        EXPECT_EQ(json_text(ports[0]), std::string(R"({"port":1,"held":false,)") + c.text + "}");
        EXPECT_EQ(ports[1].port, 2);
        EXPECT_EQ(ports[2].port, 3);
    }
}

TEST(StateArmCodes, DomainGivesTheOldModeAndValuesOutsideTheirTablesAreNumbers) {
    struct domain_case {
        std::uint32_t domain;
        const char* mode;
        const char* domain_text;
    };
    for (const auto& c : {domain_case{0, "\"idle\"", "\"undefined\""},
                          domain_case{1, "\"position\"", "\"cartesian\""},
                          domain_case{2, "\"angular\"", "\"angular\""},
                          domain_case{3, "\"idle\"", "3"}}) {
        SCOPED_TRACE(c.domain);
        auto s = fx::arm();
        s.control_domain = c.domain;
        t3::v3_1::streaming r31;
        t3::to_serializable(s, r31, fx::defaults());
        EXPECT_EQ(json_text(r31.state.mode), c.mode);
        EXPECT_EQ(json_text(r31.state.control_domain), c.domain_text);
        t3::v3_0::full r30;
        t3::to_serializable(s, r30);
        EXPECT_EQ(json_text(r30.state.mode), c.mode);
    }
    auto s = fx::arm();
    s.handedness = static_cast<devices::torvik_handedness>(3);
    s.mode = 7;
    t3::v3_0::full r;
    t3::to_serializable(s, r);
    EXPECT_EQ(json_text(r.config.handedness), "3");
    EXPECT_EQ(json_text(r.state.control_mode), "7");
    t3::v3_1::full f;
    t3::to_serializable(s, f, fx::defaults());
    f.config.streaming_mode = static_cast<serialization::streaming_mode>(2);
    EXPECT_EQ(json_text(f.config.streaming_mode), "2");
    EXPECT_EQ(json_text(f.config.handedness), "3");
}

TEST(StateArmCodes, SafetyNotificationCodesMapOntoTheWire) {
    const std::array<std::uint8_t, 8> expected{0, 0, 1, 2, 3, 4, 0, 0};
    for (std::uint8_t code = 0; code < expected.size(); ++code)
        EXPECT_EQ(t3::map_safety_notif(code), expected[code]) << int(code);
    EXPECT_EQ(t3::map_safety_notif(255), 0);
}

TEST(StateHandleCodes, ExtensionBytesDecodeIntoTheHandleControls) {
    struct handle_case {
        std::array<std::uint8_t, 4> head;  // ext[0..3]
        const char* tamo_buttons;
        std::uint8_t wheel;
        const char* ossery_buttons;
    };
    const handle_case cases[] = {
        {{0x05, 0, 0x01, 0x90}, R"({"down":true,"up":false,"right":true,"left":false})", 4,
         R"({"a":true,"b":false,"c":true,"d":false,"e":false,"f":false})"},
        {{0xC0, 0, 0x00, 0x63}, R"({"down":false,"up":false,"right":false,"left":false})", 0,
         R"({"a":false,"b":false,"c":false,"d":false,"e":false,"f":false})"},
        {{0x3F, 0, 0x03, 0xE8}, R"({"down":true,"up":true,"right":true,"left":true})", 10,
         R"({"a":true,"b":true,"c":true,"d":true,"e":true,"f":true})"},
        {{0x40, 0, 0xFF, 0xFF}, R"({"down":false,"up":false,"right":false,"left":false})", 255,
         R"({"a":false,"b":false,"c":false,"d":false,"e":false,"f":false})"},
        {{0x08, 0, 0x63, 0x9C}, R"({"down":false,"up":false,"right":false,"left":true})", 255,
         R"({"a":false,"b":false,"c":false,"d":true,"e":false,"f":false})"},
        {{0x00, 0, 0x63, 0x9B}, R"({"down":false,"up":false,"right":false,"left":false})", 254,
         R"({"a":false,"b":false,"c":false,"d":false,"e":false,"f":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tamo_buttons);
        auto s = fx::wireless();
        s.extension_data = {c.head[0], 0x7F, c.head[2], c.head[3], 1, 2, 3, 4, 5, 6, 7, 8};
        serialization::tamo::streaming t;
        serialization::tamo::to_serializable(s, t, fx::defaults());
        EXPECT_EQ(json_text(t.state.buttons), c.tamo_buttons);
        EXPECT_EQ(t.state.wheel, c.wheel);
        EXPECT_EQ(t.state.trigger, 0x7F);
        EXPECT_EQ(t.state.extension_data, s.extension_data);
        serialization::ossery::streaming o;
        serialization::ossery::to_serializable(s, o, fx::defaults());
        EXPECT_EQ(json_text(o.state.buttons), c.ossery_buttons);
        EXPECT_EQ(o.state.trigger, 0x7F);
        EXPECT_EQ(o.state.extension_data, s.extension_data);
    }
}

TEST(StateHandleCodes, AButtonMaskClearsOnlyTheButtonsItNames) {
    struct mask_case {
        std::uint8_t mask;
        const char* generic;
        const char* ossery;
    };
    for (const auto& c :
         {mask_case{0, R"({"a":true,"b":true,"c":true})",
                    R"({"a":true,"b":true,"c":true,"d":true,"e":true,"f":true})"},
          mask_case{3, R"({"a":false,"b":false,"c":true})",
                    R"({"a":false,"b":false,"c":true,"d":true,"e":true,"f":true})"},
          mask_case{5, R"({"a":false,"b":true,"c":false})",
                    R"({"a":false,"b":true,"c":false,"d":true,"e":true,"f":true})"},
          mask_case{8, R"({"a":true,"b":true,"c":true})",
                    R"({"a":true,"b":true,"c":true,"d":true,"e":true,"f":true})"},
          mask_case{0xFF, R"({"a":false,"b":false,"c":false})",
                    R"({"a":false,"b":false,"c":false,"d":true,"e":true,"f":true})"}}) {
        SCOPED_TRACE(int(c.mask));
        auto s = fx::wireless();
        s.extension_data[0] = 0x3F;
        wsg::v3_1::streaming g;
        wsg::to_serializable(s, g, fx::defaults());
        serialization::detail::apply_button_mask(c.mask, g.state);
        EXPECT_EQ(json_text(g.state.buttons), c.generic);
        wsg::v3_1::streaming_extended e;
        wsg::to_serializable(s, e, fx::defaults());
        serialization::detail::apply_button_mask(c.mask, e.state);
        EXPECT_EQ(json_text(e.state.buttons), c.generic);
        serialization::ossery::streaming o;
        serialization::ossery::to_serializable(s, o, fx::defaults());
        serialization::detail::apply_button_mask(c.mask, o.state);
        EXPECT_EQ(json_text(o.state.buttons), c.ossery);
    }
}

TEST(StateHandleCodes, StageSwitchesGateTheOptionalMembers) {
    struct gate_case {
        bool preview;
        bool experimental;
        bool charging;
        bool motion;
    };
    for (const auto& c : {gate_case{false, false, false, false}, gate_case{true, false, true, false},
                          gate_case{false, true, false, true}, gate_case{true, true, true, true}}) {
        SCOPED_TRACE(testing::Message() << c.preview << c.experimental);
        auto o = fx::defaults();
        o.preview.enabled = c.preview;
        o.experimental.enabled = c.experimental;
        const auto s = fx::wireless();
        wsg::v3_1::full g;
        wsg::to_serializable(s, g, o);
        EXPECT_EQ(g.status.charging.has_value(), c.charging);
        EXPECT_EQ(g.state.acceleration.has_value(), c.motion);
        EXPECT_EQ(g.state.angular_rate_dps.has_value(), c.motion);
        EXPECT_FALSE(g.config.sub_type.has_value());
        serialization::tamo::full t;
        serialization::tamo::to_serializable(s, t, o);
        EXPECT_EQ(t.status.charging.has_value(), c.charging);
        EXPECT_EQ(t.state.acceleration.has_value(), c.motion);
        t3::v3_1::full a;
        t3::to_serializable(fx::arm(), a, o);
        EXPECT_EQ(a.config.safety.has_value(), c.experimental);
        EXPECT_EQ(a.state.fsm_state.has_value(), c.experimental);
        EXPECT_EQ(a.status.safety.has_value(), c.experimental);
        EXPECT_FALSE(a.state.body_orientation.euler.has_value());  // euler.output off
    }
    auto s = fx::arm();
    s.motor_driver_state_known = false;
    t3::v3_1::full a;
    t3::to_serializable(s, a, fx::everything_on());
    EXPECT_FALSE(a.status.safety.has_value());
    EXPECT_TRUE(a.state.body_orientation.euler.has_value());
    auto euler_only = fx::defaults();
    euler_only.euler.output = true;
    t3::to_serializable(s, a, euler_only);
    EXPECT_FALSE(a.state.body_orientation.euler.has_value());  // preview off
}

}  // namespace
