// What each typed event sets off, in order, with recording reactions: device
// connections and disconnections, the firmware check, safety and e-brake
// cards, calibration failures, and the pointing device's pause by sessions.
#include <gtest/gtest.h>

#include "service/activity.hpp"
#include "service/events_recorder.hpp"
#include "service/service_events.hpp"
#include "support/fake_app.hpp"
#include "support/log_file.hpp"

namespace {

namespace se = device_manager::service::service_events;
namespace sj = device_manager::service_json;
namespace in = device_manager::service::integrations;
using Json = device_manager::ordered_json;
using Calls = std::vector<std::string>;

se::NotificationTexts texts(Json translations = nullptr) {
    se::NotificationTexts t;
    for (const auto key : se::NotificationTexts::keys) t.text.emplace(std::string(key), std::string(key));
    t.translations = std::move(translations);
    return t;
}

sj::UnifiedDeviceList arm_list(const std::string& id, unsigned major, unsigned minor,
                               std::optional<std::string> extended = std::nullopt) {
    sj::UnifiedDeviceList list;
    sj::TorvikDevice arm;
    arm.device_id = id;
    arm.config.emplace();
    arm.config->device_info.emplace();
    arm.config->device_info->major_version = major;
    arm.config->device_info->minor_version = minor;
    arm.config->extended_firmware_version = std::move(extended);
    list.arms.push_back(std::move(arm));
    return list;
}

std::string frame(const std::string& name, const std::string& level, const Json& data, const std::string& category = "device") {
    return Json{{"name", name}, {"category", category}, {"level", level}, {"message", "m"}, {"data", data}}.dump();
}

class Dispatch : public ::testing::Test {
protected:
    void run(const std::string& text, bool notifications = false, Json translations = nullptr) {
        hub_test::RecordingReactions reactions(app, record);
        se::EventHandler handler(app, reactions, notifications, texts(std::move(translations)));
        app.run(handler.on_frame(text));
    }
    std::vector<std::string> emitted() {
        std::vector<std::string> out;
        for (const auto& e : app.all_events()) out.push_back(e.event);
        return out;
    }
    Calls calls() { return record->snapshot(); }

    hub_test::LogFile log;
    hub_test::FakeApp app;
    std::shared_ptr<hub_test::EventsRecord> record = std::make_shared<hub_test::EventsRecord>();
};

TEST_F(Dispatch, AnArmConnectingGetsEveryStepInOrder) {
    record->arms = {"0A3F"};
    record->list = arm_list("0A3F", 3, 1);
    run(frame("device-connected", "info", {{"device_family", "torvik"}, {"device_id", "0A3F"}}));
    EXPECT_EQ(calls(), (Calls{"device_list", "releases", "telemetry connected 0A3F unknown", "latch 0A3F",
                              "defaults 0A3F", "arm_ids", "baseline 0A3F", "replay 0A3F", "calibration 0A3F",
                              "reconcile"}));
    EXPECT_EQ(emitted(), (std::vector<std::string>{"service-event", "device-connected"}));
    const auto again = app.events("device-connected")[0].payload;
    EXPECT_EQ(again["data"], (Json{{"device_family", "torvik"}, {"device_id", "0A3F"}}));
    EXPECT_EQ(again["name"], "device-connected");
    EXPECT_TRUE(record->notifications.empty());
}

TEST_F(Dispatch, AGripGetsNoLatchCheckAndNoBaseline) {
    record->arms = {"0A3F"};
    run(frame("device-connected", "info", {{"device_family", "sarn_grip"}, {"device_id", "1234"}}));
    EXPECT_EQ(calls(), (Calls{"device_list", "telemetry connected 1234 unknown", "defaults 1234", "arm_ids",
                              "replay 1234", "calibration 1234", "reconcile"}));
}

TEST_F(Dispatch, FirmwareAgainstTheCachedReleases) {
    using R = in::UnifiedFirmwareRelease;
    struct Case {
        std::optional<std::vector<R>> cache;
        sj::UnifiedDeviceList list;
        in::FirmwareResult want;
    };
    const Case cases[] = {
        {std::vector<R>{{"3.2.0-rc.1", "", ""}, {"3.1.0", "", ""}}, arm_list("A", 3, 1), in::FirmwareResult::Current},
        {std::vector<R>{{"3.2.0", "", ""}, {"3.1.0", "", ""}}, arm_list("A", 3, 1), in::FirmwareResult::Outdated},
        {std::vector<R>{{"3.2.0", "abc", ""}}, arm_list("A", 3, 1, "abc"), in::FirmwareResult::Current},
        {std::vector<R>{{"3.2.0-rc.1", "", ""}}, arm_list("A", 3, 1), in::FirmwareResult::Unknown},
        {std::vector<R>{}, arm_list("A", 3, 1), in::FirmwareResult::Unknown},
        {std::nullopt, arm_list("A", 3, 1), in::FirmwareResult::Unknown},
        {std::vector<R>{{"3.2.0", "", ""}}, arm_list("B", 3, 1), in::FirmwareResult::Unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(se::firmware_result(c.list, "A", c.cache), c.want);
    auto no_info = arm_list("A", 3, 1);
    no_info.arms[0].config->device_info.reset();
    EXPECT_EQ(se::firmware_result(no_info, "A", std::vector<R>{{"9.0.0", "", ""}}), in::FirmwareResult::Unknown);
}

TEST_F(Dispatch, NotificationsOfAConnection) {
    record->list = arm_list("0A3F", 3, 1);
    record->releases = std::vector<in::UnifiedFirmwareRelease>{{"3.2.0", "", ""}};
    run(frame("device-connected", "info", {{"device_family", "torvik"}, {"device_id", "0A3F"}}), true);
    using N = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(record->notifications, (N{{"newDevice", "welcome"}, {"firmwareUpdateAvailable", "firmwareUpdateBody"}}));
    EXPECT_EQ(record->count("telemetry connected 0A3F outdated"), 1u);
    EXPECT_TRUE(log.has("Notifying of device connection"));

    record = std::make_shared<hub_test::EventsRecord>();
    run(frame("device-connected", "info", {{"device_family", "torvik"}, {"device_id", "0A3F"}}), true,
        {{"welcome", "Hello {{name}}"}});
    EXPECT_EQ(record->notifications, (N{{"newDevice", "Hello Name of 0A3F"}}));
}

TEST_F(Dispatch, ADisconnectionForgetsTheDevice) {
    run(frame("device-disconnected", "info", {{"device_family", "torvik"}, {"device_id", "0A3F"}}), true);
    EXPECT_EQ(calls(), (Calls{"notify", "telemetry disconnected 0A3F", "cancel calibration 0A3F", "forget 0A3F"}));
    EXPECT_EQ(record->notifications[0], (std::pair<std::string, std::string>{"deviceDisconnected", "goodbye"}));
    EXPECT_EQ(app.events("device-disconnected").size(), 1u);
}

// The devices named as the main page's device list names them: a grip the
// arms' naming does not know, and a device that has gone by the name it had.
TEST_F(Dispatch, NotificationsNameTheirDeviceAsTheDeviceListDoes) {
    auto list = arm_list("0A3F", 3, 1);
    sj::WirelessVaveRode grip;
    grip.device_id = "9029";
    grip.config.device_type = "wireless_sarn_grip";
    list.wireless_grips.push_back(grip);
    record->list = list;
    record->unnamed = {"9029"};
    auto t = texts({{"welcome", "{{name}} is connected."}});
    t.text["goodbye"] = "{{name}} was unplugged.";
    hub_test::RecordingReactions reactions(app, record);
    se::EventHandler handler(app, reactions, true, t);
    const auto device = [](const char* family, const char* id) { return Json{{"device_family", family}, {"device_id", id}}; };
    for (const auto& f : {frame("device-connected", "info", device("sarn_grip", "9029")),
                          frame("device-battery-low", "warning",
                                {{"device_family", "sarn_grip"}, {"device_id", "9029"}, {"percentage", 0.1}, {"voltage", 3.1},
                                 {"threshold", 10}}),
                          frame("device-disconnected", "info", device("sarn_grip", "9029")),
                          frame("device-disconnected", "info", device("torvik", "0B00"))})
        app.run(handler.on_frame(f));
    using N = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(record->notifications, (N{{"newDevice", "VaveRode Stylus is connected."},
                                        {"VaveRode Stylus: batteryLow", "pleaseCharge"},
                                        {"deviceDisconnected", "VaveRode Stylus was unplugged."},
                                        {"deviceDisconnected", "0B00 was unplugged."}}));
}

// A first start connects before the page has stored its translations: the
// connection's notifications use them as soon as they are there, and the
// warning comes only with a notification that shows its keys.
TEST_F(Dispatch, TranslationsStoredAfterTheConnectionNameItsNotifications) {
    se::reset_translations_warning_for_test();
    record->list = arm_list("0A3F", 3, 1);
    hub_test::RecordingReactions reactions(app, record);
    se::EventHandler handler(app, reactions, true, se::NotificationTexts{});
    EXPECT_FALSE(log.has("Translations not found")) << "no notification was shown yet";
    const auto connected = frame("device-connected", "info", {{"device_family", "torvik"}, {"device_id", "0A3F"}});
    app.run(handler.on_frame(connected));
    EXPECT_EQ(log.count("Translations not found"), 1u);
    // As the page stores them: through the settings store.
    (*app.stores().load("settings.json"))
        ->set("translations", {{"newDevice", "New device"}, {"welcome", "Welcome, {{name}}"}});
    app.run(handler.on_frame(connected));
    using N = std::vector<std::pair<std::string, std::string>>;
    ASSERT_EQ(record->notifications.size(), 2u);
    EXPECT_EQ(record->notifications[0], (N::value_type{"newDevice", "welcome"}));
    EXPECT_EQ(record->notifications[1].first, "New device");
    EXPECT_EQ(record->notifications[1].second.rfind("Welcome, ", 0), 0u) << record->notifications[1].second;
    EXPECT_EQ(log.count("Translations not found"), 1u);
}

TEST_F(Dispatch, SafetyByLevel) {
    const Json data{{"device_family", "torvik"}, {"device_id", "04A1"}, {"safety_channel", "mystery"},
                    {"current_tier", "warning"}, {"previous_tier", "normal"}};
    run(frame("device-safety-triggered", "warning", data), true);
    run(frame("device-safety-triggered", "warning", data), true, {{"overlay", {{"safetyAlert", "Careful"}}}});
    using N = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(record->notifications, (N{{"Safety Alert", "normal \u2192 warning (04A1)"}, {"Careful", "normal \u2192 warning (04A1)"}}));
    EXPECT_TRUE(app.events("device-safety-triggered").empty());
    ASSERT_EQ(app.events("device-safety").size(), 2u);
    EXPECT_EQ(app.events("device-safety")[0].payload["level"], "warning");
    EXPECT_EQ(app.events("device-safety")[0].payload["data"]["current_stage"], "warning");

    record = std::make_shared<hub_test::EventsRecord>();
    Json motor = data;
    motor["safety_channel"] = "motor_driver";
    for (const char* level : {"fatal", "error", "info"}) run(frame("device-safety-triggered", level, motor));
    EXPECT_EQ(calls(), (Calls{"motor driver 04A1", "display 04A1 motor_driver", "motor driver 04A1",
                              "display 04A1 motor_driver", "motor driver 04A1", "recover 04A1 motor_driver"}));
}

TEST_F(Dispatch, TheCursorEBrakeIsASafetyCard) {
    const Json engaged{{"device_family", "torvik"}, {"device_id", "0A3F"}, {"state_channel", "fsm_state"},
                       {"current_state", "cursor_ebrake"}, {"previous_state", "idle"}, {"b0", 1}, {"b1", 2}};
    Json released = engaged;
    released["current_state"] = "idle";
    released["previous_state"] = "cursor_ebrake";
    Json other = engaged;
    other["current_state"] = "idle";
    other["previous_state"] = "ready";
    for (const auto& d : {engaged, released, other}) run(frame("device-state-changed", "info", d));
    EXPECT_EQ(calls(), (Calls{"display 0A3F ebrake", "recover 0A3F ebrake", "recover 0A3F ebrake"}));
    ASSERT_EQ(record->overlays.size(), 1u);
    EXPECT_EQ(record->overlays[0].level, sj::Level::Error);
    EXPECT_EQ(record->overlays[0].data.current_stage, "cursor_ebrake");
    const auto safety = app.events("device-safety");
    ASSERT_EQ(safety.size(), 2u);
    EXPECT_EQ(safety[0].payload["level"], "error");
    EXPECT_EQ(safety[1].payload["level"], "notice");
    EXPECT_EQ(app.events("device-state-changed").size(), 3u);
    EXPECT_EQ(app.events("device-state-changed")[0].payload["level"], "info");
}

// Frames whose members stand in no particular order: the pages get each
// record's members in its own order, and plain values in key order.
TEST_F(Dispatch, PagesGetTheMembersInTheirOrder) {
    struct Case {
        const char* frame;
        const char* event;
        const char* payload;
    };
    const Case cases[] = {
        {R"({"data":{"device_id":"0A3F","device_family":"torvik"},"time":7,"level":"info","category":"device","name":"device-sleep"})",
         "device-sleep",
         R"({"name":"device-sleep","category":"device","level":"info","data":{"device_family":"torvik","device_id":"0A3F"}})"},
        {R"({"message":"m","name":"device-state-changed","level":"info","category":"device","data":{"previous_state":"idle",)"
         R"("b1":2,"b0":1,"current_state":"ready","state_channel":"fsm_state","device_id":"0A3F","device_family":"torvik"}})",
         "device-state-changed",
         R"({"level":"info","message":"m","data":{"b0":1,"b1":2,"current_state":"ready","device_family":"torvik",)"
         R"("device_id":"0A3F","previous_state":"idle","state_channel":"fsm_state"}})"},
        {R"({"message":"m","name":"device-state-changed","level":"info","category":"device","data":{"previous_state":"idle",)"
         R"("b1":2,"b0":1,"current_state":"cursor_ebrake","state_channel":"fsm_state","device_id":"0A3F","device_family":"torvik"}})",
         "device-safety",
         R"({"category":"device","level":"error","data":{"device_family":"torvik","device_id":"0A3F","channel":"ebrake",)"
         R"("current_stage":"cursor_ebrake","previous_stage":"idle","current_tier":null,"previous_tier":null,"b0":1,"b1":2,"reason":null}})"},
    };
    for (const auto& c : cases) {
        hub_test::FakeApp fresh;
        hub_test::RecordingReactions reactions(fresh, record);
        se::EventHandler handler(fresh, reactions, false, texts());
        fresh.run(handler.on_frame(c.frame));
        const auto sent = fresh.events(c.event);
        ASSERT_EQ(sent.size(), 1u) << c.frame;
        EXPECT_EQ(sent[0].payload.dump(), c.payload);
        // The activity entry keeps the frame as it came.
        const auto entry = fresh.events("service-event");
        ASSERT_EQ(entry.size(), 1u);
        EXPECT_EQ(entry[0].payload["raw"].dump(), c.frame);
        std::vector<std::string> keys;
        for (const auto& m : entry[0].payload.items()) keys.push_back(m.key());
        const auto with_message = Json::parse(c.frame).contains("message");
        auto want = std::vector<std::string>{"id", "time", "name", "category", "level", "message", "data", "raw"};
        if (!with_message) want.erase(want.begin() + 5);
        EXPECT_EQ(keys, want) << c.frame;
    }
}

TEST_F(Dispatch, OnlyADetachedPenReconciles) {
    for (const char* reason : {"pen_not_attached", "pen_asleep", "pen_not_connected", "other"})
        run(frame("device-calibration-failed", "error",
                  {{"device_family", "torvik"}, {"device_id", "0A3F"}, {"reason", reason}}), true);
    EXPECT_EQ(record->count("reconcile"), 1u);
    using N = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(record->notifications, (N{{"Name of 0A3F: calibrationFailed", "penNotAttached"},
                                        {"Name of 0A3F: calibrationFailed", "penAsleep"},
                                        {"Name of 0A3F: calibrationFailed", "penNotConnected"},
                                        {"Name of 0A3F: calibrationFailed", "penNotAttached"}}));
    EXPECT_EQ(app.events("device-calibration-failed").size(), 4u);
}

TEST_F(Dispatch, SessionsPauseThePointingDevice) {
    struct Case {
        std::string profile;
        Json stop_setting;
        bool stops;
    };
    const Case cases[] = {
        {"co.korva.hub::hid", nullptr, false}, {"co.korva.hub::demo-cube", nullptr, true},
        {"app.x", nullptr, true},              {"app.x", false, false},
        {"app.x", "false", true},              {"default", nullptr, false},
    };
    for (const auto& c : cases) {
        hub_test::FakeApp fresh;
        if (!c.stop_setting.is_null()) fresh.write_settings({{"stopHidOnSession", c.stop_setting}});
        auto r = std::make_shared<hub_test::EventsRecord>();
        hub_test::RecordingReactions reactions(fresh, r);
        se::EventHandler handler(fresh, reactions, true, texts());
        fresh.run(handler.on_frame(frame("session-started", "info", {{"session_id", "7"}, {"profile", c.profile}}, "session")));
        EXPECT_EQ(r->count("hid stop"), c.stops ? 1u : 0u) << c.profile;
        EXPECT_EQ(fresh.events("hid-auto-stopped").size(), c.stops ? 1u : 0u) << c.profile;
        const auto all = r->snapshot();
        ASSERT_GE(all.size(), 5u);
        EXPECT_EQ(Calls(all.begin(), all.begin() + 5),
                  (Calls{"session replay 7", "session safety 7", "session transform 7", "telemetry session 7", "triggers 7"}));
        EXPECT_EQ(fresh.events("session-started").size(), 1u);
    }
}

TEST_F(Dispatch, AProfileChangedToDefaultStillPauses) {
    run(frame("session-updated", "info", {{"session_id", "7"}, {"profile", "default"}, {"scope", "config.profile"}}, "session"));
    EXPECT_EQ(calls(), (Calls{"hid stop", "session replay 7", "session safety 7", "session transform 7", "triggers 7"}));
    run(frame("session-updated", "info", {{"session_id", "7"}, {"profile", "default"}, {"scope", "config.mount"}}, "session"));
    EXPECT_EQ(calls().size(), 5u);
    EXPECT_EQ(app.events("session-updated").size(), 2u);
}

TEST_F(Dispatch, TheEndOfASessionResumesOnlyWhenNoForceIsLeft) {
    const auto stopped = frame("session-stopped", "info", {{"session_id", "7"}, {"profile", "app.x"}}, "session");
    run(stopped);
    EXPECT_EQ(calls(), (Calls{"safety after 7", "triggers none"}));
    record = std::make_shared<hub_test::EventsRecord>();
    record->suspended = true;
    record->force_sessions = {"8"};
    run(stopped);
    EXPECT_EQ(calls(), (Calls{"safety after 7", "triggers none", "force sessions"}));
    record->force_sessions.clear();
    run(stopped, true);
    EXPECT_EQ(record->count("hid resume"), 1u);
    EXPECT_EQ(app.events("hid-auto-resumed").size(), 1u);
    EXPECT_EQ(record->notifications.back(), (std::pair<std::string, std::string>{"hidStarted", "hidStartedBody"}));
    // The end of the pointing device's own session is its run's end.
    run(frame("session-stopped", "info", {{"session_id", "9"}, {"profile", "co.korva.hub::hid"}}, "session"));
    EXPECT_EQ(record->count("hid resume"), 1u);
    EXPECT_EQ(record->count("force sessions"), 2u);
}

// The service's list with the kept pair's arm (0A3F) and grip (12) as given.
sj::UnifiedDeviceList pair_list(bool arm, bool grip) {
    sj::UnifiedDeviceList list;
    if (arm) list = arm_list("0A3F", 7, 5);
    if (grip) list.wireless_grips.push_back({"12", {}, {}});
    return list;
}

// What brings a kept pair back: one set aside for a session comes back when
// a session ends or a device of it connects; one whose run ended without its
// arm or grip only when a device of it connects and the service lists both,
// never at the end of another application's session.
TEST_F(Dispatch, WhatBringsAKeptPairBack) {
    using W = in::HidWait;
    const auto connected = [](const std::string& family, const std::string& id) {
        return frame("device-connected", "info", {{"device_family", family}, {"device_id", id}});
    };
    const auto session_ended = frame("session-stopped", "info", {{"session_id", "7"}, {"profile", "app.x"}}, "session");
    struct Case {
        const char* what;
        std::string event;
        bool suspended;
        W waits_for;
        std::optional<sj::UnifiedDeviceList> list;
        std::vector<std::string> force_sessions;
        bool resumes;
        std::string last;  // the step the dispatch ends on
    };
    const Case cases[] = {
        {"its arm, set aside for a session", connected("torvik", "0A3F"), true, W::SessionEnd, {}, {}, true, "hid resume"},
        {"its arm, both listed", connected("torvik", "0A3F"), true, W::Devices, pair_list(true, true), {}, true, "hid resume"},
        {"its grip, both listed", connected("sarn_grip", "12"), true, W::Devices, pair_list(true, true), {}, true,
         "hid resume"},
        {"its arm, its grip not listed", connected("torvik", "0A3F"), true, W::Devices, pair_list(true, false), {}, false,
         "device_list"},
        {"its arm, no list", connected("torvik", "0A3F"), true, W::Devices, {}, {}, false, "device_list"},
        {"another arm", connected("torvik", "0B40"), true, W::Devices, pair_list(true, true), {}, false, "reconcile"},
        {"nothing suspended", connected("torvik", "0A3F"), false, W::Devices, pair_list(true, true), {}, false,
         "reconcile"},
        {"a session still drives forces", connected("sarn_grip", "12"), true, W::Devices, pair_list(true, true), {"8"},
         false, "hid waits for session end"},
        {"another application's session ends", session_ended, true, W::Devices, pair_list(true, true), {}, false,
         "triggers none"},
        {"the session it was set aside for ends", session_ended, true, W::SessionEnd, {}, {}, true, "hid resume"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hub_test::FakeApp fresh;
        auto r = std::make_shared<hub_test::EventsRecord>();
        r->suspended = c.suspended;
        r->waits_for = c.waits_for;
        r->list = c.list;
        r->force_sessions = c.force_sessions;
        hub_test::RecordingReactions reactions(fresh, r);
        se::EventHandler handler(fresh, reactions, false, texts());
        fresh.run(handler.on_frame(c.event));
        EXPECT_EQ(r->count("hid resume"), c.resumes ? 1u : 0u);
        EXPECT_EQ(fresh.event_count("hid-auto-resumed"), c.resumes ? 1u : 0u);
        const auto all = r->snapshot();
        ASSERT_FALSE(all.empty());
        // After the device is set up.
        EXPECT_EQ(all.back(), c.last);
    }
}

// A pair whose devices came back while a session drove the arm then waits
// for that session alone: its end brings the pair back.
TEST_F(Dispatch, APairWhoseDevicesCameBackUnderASessionResumesAtItsEnd) {
    record->suspended = true;
    record->waits_for = in::HidWait::Devices;
    record->list = pair_list(true, true);
    record->force_sessions = {"8"};
    run(frame("device-connected", "info", {{"device_family", "torvik"}, {"device_id", "0A3F"}}));
    EXPECT_EQ(record->count("hid waits for session end"), 1u);
    record->force_sessions.clear();
    run(frame("session-stopped", "info", {{"session_id", "8"}, {"profile", "app.x"}}, "session"), true);
    EXPECT_EQ(record->count("hid resume"), 1u);
    EXPECT_EQ(record->notifications, (std::vector<std::pair<std::string, std::string>>{{"hidStarted", "hidStartedBody"}}));
}

TEST_F(Dispatch, NotificationsOfOtherDeviceEvents) {
    run(frame("device-connection-loop", "warning",
              {{"port", "/dev/ttyACM0"}, {"attempts", 3}, {"window_ms", 1000}, {"device_family", "torvik"}, {"device_id", "0A3F"}}),
        true);
    run(frame("device-battery-low", "warning",
              {{"device_family", "sarn_grip"}, {"device_id", "12"}, {"percentage", 0.1}, {"voltage", 3.1}, {"threshold", 10}}),
        true);
    run(frame("device-battery-critical", "error",
              {{"device_family", "sarn_grip"}, {"device_id", "12"}, {"percentage", 0.05}, {"voltage", 3.0}, {"threshold", 5}}),
        false);
    using N = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(record->notifications, (N{{"genericError", "ID: 0A3F [/dev/ttyACM0]"}, {"12: batteryLow", "pleaseCharge"}}));
    for (const char* name : {"device-connection-loop", "device-battery-low", "device-battery-critical"})
        EXPECT_EQ(app.events(name).size(), 1u) << name;
}

TEST_F(Dispatch, ForwardedWithoutALogLineOrLoggedOnly) {
    run(frame("device-sleep", "info", {{"device_family", "torvik"}, {"device_id", "0A3F"}}));
    run(frame("device-protocol-deprecated", "warning", {{"device_id", "0A3F"}}));
    run(frame("device-data-notification", "info",
              {{"device_family", "torvik"}, {"device_id", "0A3F"}, {"data_type", "t"}, {"b0", 1}, {"b1", 2}}));
    EXPECT_EQ(emitted(), (std::vector<std::string>{"service-event", "device-sleep", "service-event", "service-event",
                                                   "device-data-notification"}));
    EXPECT_EQ(app.events("device-data-notification")[0].payload["data"]["data_type"], "t");
    EXPECT_FALSE(log.has("sleep"));
    EXPECT_TRUE(log.has("Received device-protocol-deprecated: "));
    EXPECT_TRUE(calls().empty());
}

}  // namespace
