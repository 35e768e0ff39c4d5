// The firmware notification catalogue: what each state, safety and data
// notification publishes, and the deprecation warning's gate.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service/events/event_gates.hpp"
#include "service/events/event_system.hpp"
#include "service/modules/torvik_ux/device_event_router.hpp"
#include "support/arm_view_rig.hpp"
#include "support/log_capture.hpp"
#include "support/test_events.hpp"

namespace korva::service {
namespace {

std::atomic<std::uint64_t> g_now_ms{0};
std::uint64_t now_ms() noexcept { return g_now_ms.load(); }

enum class kind { state, safety, data };

std::string state_data(std::string_view channel, std::string_view current,
                       std::string_view previous, int b0, int b1) {
    return fmt::format(
        R"({{"device_family":"torvik","device_id":"1234","state_channel":"{}","current_state":"{}","previous_state":"{}","b0":{},"b1":{}}})",
        channel, current, previous, b0, b1);
}
std::string safety_data(std::string_view channel, std::string_view current,
                        std::string_view previous, int b0, int b1) {
    return fmt::format(
        R"({{"device_family":"torvik","device_id":"1234","safety_channel":"{}","current_tier":"{}","previous_tier":"{}","b0":{},"b1":{}}})",
        channel, current, previous, b0, b1);
}
std::string data_data(std::string_view type, int b0, int b1) {
    return fmt::format(
        R"({{"device_family":"torvik","device_id":"1234","data_type":"{}","b0":{},"b1":{}}})", type,
        b0, b1);
}
std::string envelope(std::string_view name, std::string_view level, const std::string& data,
                     std::string_view message) {
    return fmt::format(R"({{"name":"{}","category":"device","level":"{}","data":{},"message":"{}"}})",
                       name, level, data, message);
}
constexpr auto k_state = "device-state-changed";
constexpr auto k_safety = "device-safety-triggered";
constexpr auto k_data = "device-data-notification";
constexpr auto k_deprecated = "device-protocol-deprecated";

class NotificationCatalogue : private test::held_main_loop, public ::testing::Test {
protected:
    NotificationCatalogue() {
        events::set_gate_clock(&now_ms);
        device_event_router::reset_deprecation_gates();
        g_now_ms = 0;
    }
    ~NotificationCatalogue() override {
        device_event_router::reset_deprecation_gates();
        events::set_gate_clock(nullptr);
    }
    std::vector<test::event_capture::seen_event> run(kind k, std::uint8_t code, std::uint8_t b0,
                                                     std::uint8_t b1,
                                                     const std::string& id = "1234") {
        const auto before = seen.seen().size();
        if (k == kind::state) device_event_router::publish_state(id, code, b0, b1);
        if (k == kind::safety) device_event_router::publish_safety(id, code, b0, b1);
        if (k == kind::data) device_event_router::publish_data(id, code, b0, b1);
        events::event_bus::instance().dispatch_all();
        auto all = seen.seen();
        return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
    }

    test::log_capture log;
    test::event_capture seen{events::event_bus::instance()};
};

TEST_F(NotificationCatalogue, EachNotificationGivesItsEvent) {
    struct {
        kind k;
        std::uint8_t code, b0, b1;
        std::string expected;     // the envelope of the one event published; "" none
        bool deprecated = false;  // preceded by the deprecation event
    } cases[] = {
        {kind::state, 0x11, 64, 72,
         envelope(k_state, "notice", state_data("fsm_state", "idle", "home", 64, 72), "Device idle")},
        {kind::state, 0x11, 0x70, 0x46,
         envelope(k_state, "warning", state_data("fsm_state", "cursor_ebrake", "cursor_position", 112, 70),
                  "Emergency brake engaged")},
        {kind::state, 0x11, 0x49, 0x40,
         envelope(k_state, "notice", state_data("fsm_state", "unknown", "idle", 73, 64),
                  "Device state changed (unknown)")},
        {kind::state, 0x12, 0x70, 0x00,
         envelope(k_state, "warning",
                  state_data("calibration_lock", "calibration_locked", "calibration_unlocked", 112, 0),
                  "Calibration locked")},
        {kind::state, 0x12, 0x00, 0x70,
         envelope(k_state, "info",
                  state_data("calibration_lock", "calibration_unlocked", "calibration_locked", 0, 112),
                  "Calibration unlocked")},
        {kind::state, 0x51, 2, 1,
         envelope(k_state, "notice", state_data("fold_state", "device_unfolded", "device_folded", 2, 1),
                  "Device unfolded")},
        {kind::state, 0x02, 7, 0,
         envelope(k_state, "warning", state_data("fsm_state", "cursor_ebrake", "idle", 112, 64),
                  "Emergency brake engaged"),
         true},
        {kind::state, 0x02, 11, 0,
         envelope(k_state, "critical", state_data("fsm_state", "unknown", "idle", 208, 64),
                  "Device state changed (unknown)"),
         true},
        {kind::state, 0x01, 0, 0,
         envelope(k_data, "info", data_data("inkwell_calibrated", 0, 0), "Inkwell calibration recorded"),
         true},
        {kind::state, 0x0A, 0x90, 3,
         envelope(k_state, "warning",
                  state_data("calibration_lock", "calibration_locked", "calibration_unlocked", 144, 3),
                  "Calibration locked"),
         true},
        {kind::state, 0x33, 0x05, 0xA1,
         envelope(k_state, "info", state_data("unknown(0x33)", "0x05", "0xA1", 5, 161),
                  "Unknown device state (0x33)")},
        {kind::safety, 0x16, 0x70, 0x10,
         envelope(k_safety, "warning", safety_data("spring_limit", "warning", "info", 112, 16),
                  "Spring limit reached")},
        {kind::safety, 0x16, 0x10, 0x70,
         envelope(k_safety, "info", safety_data("spring_limit", "info", "warning", 16, 112),
                  "Spring limit cleared")},
        {kind::safety, 0x11, 0x40, 0x40,
         envelope(k_safety, "notice", safety_data("high_impulse", "notice", "notice", 64, 64),
                  "High impulse detected")},
        {kind::safety, 0x18, 0xA0, 0x00,
         envelope(k_safety, "error", safety_data("motor_driver", "error", "none", 160, 0),
                  "Motor driver fault - brake held until released")},
        {kind::safety, 0x03, 2, 0,
         envelope(k_safety, "error", safety_data("unwanted_vibration", "error", "notice", 160, 64),
                  "Unwanted vibration detected"),
         true},
        {kind::safety, 0x03, 1, 0, "", true},
        {kind::safety, 0x03, 3, 2, "", true},
        {kind::safety, 0x05, 9, 9,
         envelope(k_safety, "warning", safety_data("unwanted_vibration", "warning", "notice", 112, 64),
                  "Unwanted vibration detected"),
         true},
        {kind::safety, 0x04, 0, 0, "", true},
        {kind::safety, 0x01, 0, 0,
         envelope(k_state, "warning", state_data("fsm_state", "cursor_ebrake", "unknown", 112, 0),
                  "Emergency brake engaged"),
         true},
        {kind::safety, 0x02, 0, 0,
         envelope(k_state, "notice", state_data("fsm_state", "unknown", "cursor_ebrake", 208, 112),
                  "Emergency brake released"),
         true},
        {kind::safety, 0x7E, 0xF0, 0,
         envelope(k_safety, "fatal", safety_data("unknown(0x7E)", "fatal", "none", 240, 0),
                  "Unknown safety notification (0x7E)")},
        {kind::data, 0x44, 1, 0xE7,
         envelope(k_data, "notice", data_data("config_changed", 1, 231),
                  "Device config update (EEPROM: true) - home_return")},
        {kind::data, 0x44, 0, 0x99,
         envelope(k_data, "notice", data_data("config_changed", 0, 153),
                  "Device config update (EEPROM: false) - unknown(0x99)")},
        {kind::data, 0x43, 0, 0,
         envelope(k_data, "notice", data_data("inkwell_calibrated", 0, 0), "Inkwell calibration recorded")},
        {kind::data, 0x42, 0, 0,
         envelope(k_data, "notice", data_data("unknown(0x42)", 0, 0),
                  "Unknown device data notification (0x42)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} 0x{:02X} {} {}", static_cast<int>(c.k), c.code, c.b0, c.b1));
        device_event_router::reset_deprecation_gates();
        const auto got = run(c.k, c.code, c.b0, c.b1);
        std::size_t at = 0;
        if (c.deprecated) {
            ASSERT_GE(got.size(), 1u);
            EXPECT_EQ(got[0].name, k_deprecated);
            const auto header = c.k == kind::state ? 0xBA : 0xBB;
            EXPECT_EQ(got[0].envelope,
                      fmt::format(R"({{"name":"{}","category":"device","level":"warning","data":{{"device_family":"torvik","device_id":"1234","header_code":{},"sub_code":{},"scope":"sub_code"}},"message":"[device_event_router] #1234 on legacy firmware (< 7.7.0): notification 0x{:02X}/0x{:02X} uses the deprecated path"}})",
                                  k_deprecated, header, c.code, header, c.code));
            at = 1;
        }
        ASSERT_EQ(got.size(), at + (c.expected.empty() ? 0 : 1));
        if (!c.expected.empty()) {
            EXPECT_EQ(got[at].envelope, c.expected);
        }
    }
}

TEST_F(NotificationCatalogue, OneDeprecationWarningPerArmHeaderAndCodeInTenSeconds) {
    std::size_t first = 0, second = 0;
    for (int s = 0; s < 60; ++s) {
        g_now_ms = 1000u * static_cast<unsigned>(s);
        for (const auto& e : run(kind::safety, 0x04, 0, 0, "A")) first += e.name == k_deprecated;
        for (const auto& e : run(kind::safety, 0x04, 0, 0, "B")) second += e.name == k_deprecated;
        const auto other = run(kind::state, 0x02, 1, 0, "A");  // its own gate; events every time
        EXPECT_EQ(other.size(), s % 10 == 0 ? 2u : 1u);
    }
    EXPECT_EQ(first, 6u);
    EXPECT_EQ(second, 6u);
    // The level of the line follows the event: WARNING.
    std::size_t warnings = 0;
    for (const auto& r : log.records())
        warnings += r.severity == core::log::severity::WARNING &&
                    r.message.starts_with("[event:device-protocol-deprecated] ");
    EXPECT_EQ(warnings, 18u);
}

}  // namespace
}  // namespace korva::service
