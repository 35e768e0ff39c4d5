#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/events/channel_events.hpp"
#include "service/events/config_events.hpp"
#include "service/events/device_events.hpp"
#include "service/events/firmware_events.hpp"
#include "service/events/power_events.hpp"
#include "service/events/rate_events.hpp"
#include "service/events/session_events.hpp"
#include "service/events/settings_events.hpp"
#include "service/events/ux_events.hpp"
#if __has_include("service/events/input_events.hpp")
#include "service/events/input_events.hpp"
#define KORVA_HAVE_INPUT_EVENTS 1
#endif

namespace korva::service::events {
namespace {

using devices::device_family;
using protocol::protocol_scope;

struct golden {
    std::string written;
    event_stage stage;
    std::string expected;
};

template <class T>
golden row(const event<T>& e, event_stage stage, std::string expected) {
    return {e.serialize(), stage, std::move(expected)};
}

template <class T>
void expect_stage(const event<T>& e, event_stage stage) {
    EXPECT_EQ(e.get_stage(), stage) << T::wire_name;
    EXPECT_FALSE(e.get_extra_stage().has_value()) << T::wire_name;
}

TEST(EventCatalogue, GoldenEnvelopesOfEveryWireName) {
    constexpr auto stable = event_stage::stable;
    constexpr auto preview = event_stage::preview;
    constexpr auto experimental = event_stage::experimental;
    const auto t = device_family::torvik;
    const auto g = device_family::sarn_grip;
    const std::vector<golden> rows{
        row(event<invalid_io_channel_event_data>("This websocket channel is output only", {"hello"}),
            stable,
            R"({"name":"invalid-io-channel","category":"input","level":"warning",)"
            R"("data":{"received_data":"hello"},"message":"This websocket channel is output only"})"),
        row(event<session_started_event_data>("[session #12] started", {"12", "default"}), stable,
            R"({"name":"session-started","category":"session","level":"notice",)"
            R"("data":{"session_id":"12","profile":"default"},"message":"[session #12] started"})"),
        row(event<session_stopped_event_data>("[session #7] stopped", {"7", "p"}), stable,
            R"({"name":"session-stopped","category":"session","level":"notice",)"
            R"("data":{"session_id":"7","profile":"p"},"message":"[session #7] stopped"})"),
        row(event<session_updated_event_data>("m", {"7", "default", "config.mount"}), stable,
            R"({"name":"session-updated","category":"session","level":"info",)"
            R"("data":{"session_id":"7","profile":"default","scope":"config.mount"},"message":"m"})"),
        row(check_version(">=3", "", "", "3.5.9").satisfied_event(), preview,
            R"({"name":"session-version-satisfied","category":"session","level":"info",)"
            R"("data":{"session_id":"","profile":"","required_version":">=3","actual_version":"3.5.9"},)"
            R"("message":"Version satisfied: required '>=3', actual '3.5.9'"})"),
        row(check_version(">=4", "3", "default", "3.5.9").mismatch_event(), stable,
            R"({"name":"session-version-mismatch","category":"session","level":"warning",)"
            R"("data":{"session_id":"3","profile":"default","required_version":">=4",)"
            R"("actual_version":"3.5.9"},"message":"Version mismatch: required '>=4', actual '3.5.9'"})"),
        row(event<device_connected_event_data>("", {g, "wsg1"}), stable,
            R"({"name":"device-connected","category":"device","level":"notice",)"
            R"("data":{"device_family":"sarn_grip","device_id":"wsg1"},"message":""})"),
        row(event<device_disconnected_event_data>("", {t, "1234"}), stable,
            R"({"name":"device-disconnected","category":"device","level":"notice",)"
            R"("data":{"device_family":"torvik","device_id":"1234"},"message":""})"),
        row(event<device_connection_loop_event_data>("", {"/dev/ttyACM0", 3, 60000, t, "1234"}), stable,
            R"({"name":"device-connection-loop","category":"device","level":"warning",)"
            R"("data":{"port":"/dev/ttyACM0","attempts":3,"window_ms":60000,)"
            R"("device_family":"torvik","device_id":"1234"},"message":""})"),
        row(event<device_busy_event_data>("torvik3 #1234 is busy (locked by session #1)", {"1234", 1, 2}),
            stable,
            R"({"name":"device-busy","category":"session","level":"warning",)"
            R"("data":{"device_id":"1234","locked_by":1,"attempted_by":2},)"
            R"x("message":"torvik3 #1234 is busy (locked by session #1)"})x"),
        row(event<device_protocol_unsupported_event_data>(
                "", {t, "1234", 45, 0, std::nullopt, protocol_scope::header_code}),
            preview,
            R"({"name":"device-protocol-unsupported","category":"device","level":"error",)"
            R"("data":{"device_family":"torvik","device_id":"1234","header_code":45,"sub_code":0,)"
            R"("scope":"header_code"},"message":""})"),
        row(event<system_rate_info_data>("", {1, 2, 3, 4}), stable,
            R"({"name":"system-rate-report","category":"system","level":"info",)"
            R"("data":{"min_frequency":1,"max_frequency":2,"mean_frequency":3,"median_frequency":4},)"
            R"("message":""})"),
        row(event<sim_cmd_dropped_event_data>("", {"4", "probe", 300}), stable,
            R"({"name":"session-command-dropped","category":"session","level":"notice",)"
            R"("data":{"session_id":"4","command":"probe","drop_count":300},"message":""})"),
        row(event<sim_low_control_rate_data>("low", {"4", "default", t, "1234", 200}), stable,
            R"({"name":"device-low-control-rate","category":"session","level":"warning",)"
            R"("data":{"session_id":"4","profile":"default","device_family":"torvik",)"
            R"("device_id":"1234","frequency":200},"message":"low"})"),
        row(event<sim_critical_rate_data>("critical", {"4", "default", t, "1234", 50}), stable,
            R"({"name":"device-critical-control-rate","category":"session","level":"error",)"
            R"("data":{"session_id":"4","profile":"default","device_family":"torvik",)"
            R"("device_id":"1234","frequency":50},"message":"critical"})"),
        row(route_deprecated_event(*find_deprecated_route("torque_scaling_deprecated")), stable,
            R"({"name":"http-route-deprecated","category":"input","level":"warning",)"
            R"("data":{"route":"/torque_scaling",)"
            R"("substitute":"/{device_type}/{id_or_index}/config/torque_scaling"},)"
            R"("message":"This route is deprecated. Please use the `config` api section."})"),
        row(event<settings_invalid_key_data>("", {"a/b"}), stable,
            R"({"name":"settings-invalid-key","category":"input","level":"warning",)"
            R"("data":{"key":"a/b"},"message":""})"),
        row(event<settings_deprecated_key_event_data>("", {"old/key", "new/key"}), stable,
            R"({"name":"settings-deprecated-key","category":"input","level":"warning",)"
            R"("data":{"deprecated_key":"old/key","canonical_key":"new/key"},"message":""})"),
        row(option_inert_event("", "euler.order", "preview"), stable,
            R"({"name":"serialization-option-inert","category":"session","level":"warning",)"
            R"("data":{"session_id":"","knob":"euler.order","stage":"preview"},)"
            R"("message":"Serialization knob 'euler.order' has no effect: enable 'preview' first"})"),
        row(event<device_state_notification_event_data>(
                "Device idle", {t, "1234", "fsm_state", "idle", "home", 64, 72}),
            preview,
            R"({"name":"device-state-changed","category":"device","level":"notice","data":)"
            R"({"device_family":"torvik","device_id":"1234","state_channel":"fsm_state",)"
            R"("current_state":"idle","previous_state":"home","b0":64,"b1":72},)"
            R"("message":"Device idle"})"),
        row(event<device_safety_notification_event_data>(
                "", {t, "1234", "power_supply", "warning", "none", 112, 0}),
            stable,
            R"({"name":"device-safety-triggered","category":"device","level":"warning","data":)"
            R"({"device_family":"torvik","device_id":"1234","safety_channel":"power_supply",)"
            R"("current_tier":"warning","previous_tier":"none","b0":112,"b1":0},"message":""})"),
        row(event<device_data_notification_event_data>("", {t, "1234", "config_changed", 1, 225}),
            preview,
            R"({"name":"device-data-notification","category":"device","level":"notice","data":)"
            R"({"device_family":"torvik","device_id":"1234","data_type":"config_changed",)"
            R"("b0":1,"b1":225},"message":""})"),
        row(event<device_protocol_deprecated_event_data>(
                "", {t, "1234", 186, 2, std::nullopt, std::nullopt, protocol_scope::sub_code}),
            preview,
            R"({"name":"device-protocol-deprecated","category":"device","level":"warning","data":)"
            R"({"device_family":"torvik","device_id":"1234","header_code":186,"sub_code":2,)"
            R"("scope":"sub_code"},"message":""})"),
        row(calibration_failed_event("1234", k_pen_asleep), stable,
            R"({"name":"device-calibration-failed","category":"device","level":"warning","data":)"
            R"({"device_family":"torvik","device_id":"1234","reason":"pen_asleep"},)"
            R"("message":"Calibration failed: stylus is asleep"})"),
        row(event<device_sleep_event_data>("", {g, "wsg1"}), stable,
            R"({"name":"device-sleep","category":"device","level":"info",)"
            R"("data":{"device_family":"sarn_grip","device_id":"wsg1"},"message":""})"),
        row(event<device_battery_low_event_data>("", {g, "wsg1", 0.2f, 3.72f, 25}), stable,
            R"({"name":"device-battery-low","category":"device","level":"notice",)"
            R"("data":{"device_family":"sarn_grip","device_id":"wsg1","percentage":0.2,)"
            R"("voltage":3.72,"threshold":25},"message":""})"),
        row(event<device_battery_critical_event_data>("", {g, "wsg1", 0.05f, 3.5f, 10}), stable,
            R"({"name":"device-battery-critical","category":"device","level":"notice",)"
            R"("data":{"device_family":"sarn_grip","device_id":"wsg1","percentage":0.05,)"
            R"("voltage":3.5,"threshold":10},"message":""})"),
        row(event<scale_popup_event_data>("Scale popup triggered", {t, "1234", "wsg1", 3, "button_a"}),
            experimental,
            R"({"name":"scale-popup","category":"device","level":"info","data":)"
            R"({"device_family":"torvik","device_id":"1234","grip_id":"wsg1","current_scale":3,)"
            R"("trigger":"button_a"},"message":"Scale popup triggered"})"),
#ifdef KORVA_HAVE_INPUT_EVENTS
        row(event<command_deprecated_event_data>("Please use 'force_render_full_state'",
                                                 {"force_render_state"}),
            stable,
            R"({"name":"command-deprecated","category":"input","level":"warning",)"
            R"("data":{"command":"force_render_state"},)"
            R"("message":"Please use 'force_render_full_state'"})"),
        row(event<invalid_value_event_data>("", {"parameters", "Field is missing", "set_transform"}),
            stable,
            R"({"name":"invalid-value","category":"input","level":"error",)"
            R"("data":{"field":"parameters","reason":"Field is missing","context":"set_transform"},)"
            R"("message":""})"),
#endif
    };
    for (const auto& r : rows) EXPECT_EQ(r.written, r.expected);

    // Every wire name once.
    std::vector<std::string> names;
    for (const auto& r : rows) {
        const auto at = r.expected.find("\",\"category\"");
        names.push_back(r.expected.substr(9, at - 9));
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
#ifdef KORVA_HAVE_INPUT_EVENTS
    EXPECT_EQ(names.size(), 30u);
#else
    EXPECT_EQ(names.size(), 28u);
#endif
}

TEST(EventCatalogue, DefaultStagesPerType) {
    expect_stage(event<invalid_io_channel_event_data>("", {}), event_stage::stable);
    expect_stage(event<session_version_satisfied_event_data>("", {}), event_stage::preview);
    expect_stage(event<session_version_mismatch_event_data>("", {}), event_stage::stable);
    expect_stage(event<device_protocol_unsupported_event_data>("", {}), event_stage::preview);
    expect_stage(event<device_busy_event_data>("", {}), event_stage::stable);
    expect_stage(event<device_state_notification_event_data>("", {}), event_stage::preview);
    expect_stage(event<device_safety_notification_event_data>("", {}), event_stage::stable);
    expect_stage(event<device_data_notification_event_data>("", {}), event_stage::preview);
    expect_stage(event<device_protocol_deprecated_event_data>("", {}), event_stage::preview);
    expect_stage(event<device_calibration_failed_event_data>("", {}), event_stage::stable);
    expect_stage(event<scale_popup_event_data>("", {}), event_stage::experimental);
    expect_stage(event<sim_critical_rate_data>("", {}), event_stage::stable);
    expect_stage(event<serialization_option_inert_event_data>("", {}), event_stage::stable);
    expect_stage(event<http_route_deprecated_event_data>("", {}), event_stage::stable);
}

TEST(EventCatalogue, OptionalCodesOutOfRangeValuesAndEscapes) {
    const auto t = device_family::torvik;
    // All three optional codes absent: exactly four keys; a code holding 0 is written.
    EXPECT_EQ(event<device_protocol_deprecated_event_data>("", {t, "1", 187, {}, {}, {}, protocol_scope::header_code})
                  .serialize(),
              R"({"name":"device-protocol-deprecated","category":"device","level":"warning",)"
              R"("data":{"device_family":"torvik","device_id":"1","header_code":187,)"
              R"("scope":"header_code"},"message":""})");
    EXPECT_NE(event<device_protocol_deprecated_event_data>("", {t, "1", 187, 0, 0, 0, protocol_scope::sub_sub_code})
                  .serialize()
                  .find(R"("sub_code":0,"sub_sub_code":0,"expected_code":0,"scope":"sub_sub_code")"),
              std::string::npos);

    event<device_protocol_deprecated_event_data> odd("", {static_cast<device_family>(7), "1", 1, {}, {}, {},
                                                          static_cast<protocol_scope>(9)});
    odd.level = static_cast<event_level>(6);
    EXPECT_EQ(odd.serialize(),
              R"({"name":"device-protocol-deprecated","category":"device","level":6,)"
              R"("data":{"device_family":7,"device_id":"1","header_code":1,"scope":9},"message":""})");

    event<scale_popup_event_data> popup("", {t, "1", "2", 5, "button_b"});
    popup.level = event_level::info;
    EXPECT_NE(popup.serialize().find(R"("level":"info")"), std::string::npos);
    EXPECT_NE(popup.serialize().find(R"("current_scale":5,)"), std::string::npos);

    const event<device_state_notification_event_data> quoted(
        "", {t, std::string("a\"b\\c\x01\x7f"), "fsm_state", "idle", "home", 0, 0});
    EXPECT_NE(quoted.serialize().find(R"("device_id":"a\"b\\c\u0001)" "\x7f" R"(")"), std::string::npos);
}

TEST(EventCatalogue, TierBandsAndCalibrationReasons) {
    struct band_case {
        std::uint8_t byte;
        std::string_view tier;
    };
    const band_case cases[] = {{0x00, "none"},    {0x0F, "none"},     {0x10, "info"},   {0x3F, "info"},
                               {0x40, "notice"},  {0x6F, "notice"},   {0x70, "warning"}, {0x9F, "warning"},
                               {0xA0, "error"},   {0xCF, "error"},    {0xD0, "critical"}, {0xEF, "critical"},
                               {0xF0, "fatal"},   {0xFF, "fatal"}};
    for (const auto& c : cases) EXPECT_EQ(safety_tier_name(c.byte), c.tier) << int(c.byte);

    ASSERT_EQ(k_calibration_failures.size(), 3u);
    EXPECT_EQ(k_calibration_failures[0].reason, "pen_not_connected");
    EXPECT_EQ(k_calibration_failures[0].message, "Calibration failed: no stylus connected");
    EXPECT_EQ(k_calibration_failures[2].reason, "pen_not_attached");
    EXPECT_EQ(k_calibration_failures[2].message, "Calibration failed: stylus not attached");
}

TEST(EventCatalogue, DeprecatedRouteTable) {
    struct route_case {
        std::string_view handler, route, substitute;
        bool settings_api;
    };
    const route_case cases[] = {
        {"serial_enable", "/serial_enable", "/settings/communication/serial/enabled", true},
        {"sarn_grip_stopper_enable", "/experimental/features/grip_dropped_simulation_stopper",
         "/settings/features/grip_hook/enabled", true},
        {"screensaver_enable", "/experimental/features/screensaver_enable",
         "/settings/features/screensaver/enabled", true},
        {"force_scale_deprecated", "/force_scale",
         "/settings/devices/*torvik/filters/force_scale/gain", true},
        {"torque_scaling_deprecated", "/torque_scaling",
         "/{device_type}/{id_or_index}/config/torque_scaling", false},
        {"device_handedness_deprecated", "/device_handedness",
         "/{device_type}/{id_or_index}/config/handedness", false},
        {"gravity_compensation_deprecated", "/gravity_compensation",
         "/{device_type}/{id_or_index}/config/gravity_compensation", false},
    };
    for (const auto& c : cases) {
        const auto* r = find_deprecated_route(c.handler);
        ASSERT_NE(r, nullptr) << c.handler;
        EXPECT_EQ(r->route, c.route);
        EXPECT_EQ(r->substitute, c.substitute);
        EXPECT_EQ(r->message, c.settings_api ? k_use_settings_api : k_use_config_api);
    }
    EXPECT_EQ(find_deprecated_route("version"), nullptr);
}

}  // namespace
}  // namespace korva::service::events
