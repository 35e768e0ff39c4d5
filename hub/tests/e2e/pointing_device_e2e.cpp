// The arm and stylus of the program's embedded service as the desktop's
// pointing device: registered from the main page, they move the X pointer on
// the floor of the arm's family, the page's settings reach the run, and a run
// the service's stop or its arm's loss ended says so and resumes with them.
#include <string>

#include <gtest/gtest.h>

#include "sim/replug_port.hpp"
#include "support/json_content.hpp"
#include "support/session_bus.hpp"
#include "support/stored_translations.hpp"
#include "support/ws_client.hpp"

#include "e2e/program_fixture.hpp"

using namespace hub_program;

// The arm as the desktop's pointing device, registered from the main page:
// the pen stroked along the arm's floor moves the X pointer, and the pair
// unregistered ends the hub's own session on the service.
TEST_F(ProgramE2e, ARegisteredArmAndGripMoveTheXPointerUntilUnregistered) {
    if (listening(10000)) GTEST_SKIP() << "port 10000 is taken: the program would find that service instead";
    korva::sim::torvik3 arm;
    Stylus stylus;
    const korva::test::host_ports ports;
    write_service_config(home, ports, {arm.path(), stylus.path()});
    hub_test::PageDriver driver(home.path() / "run" / "page-driver.sock");
    hub_test::HubRun hub(home, driver);
    ASSERT_TRUE(hub.started());
    ASSERT_TRUE(eventually([&] { return listening(ports.http); }, 120s));
    Json devices;
    ASSERT_TRUE(eventually([&] {
        devices = route_data(ports.http, "/3.1/devices");
        return devices.is_object() && devices.value("torvik3", Json::array()).size() == 1 &&
               devices.value("wireless_sarn_grip", Json::array()).size() == 1;
    }, 120s)) << devices;
    const Json pair = {{"haptic_device", {{"id", devices["torvik3"][0]["device_id"]}, {"kind", "torvik3"}}},
                       {"pointer_device", {{"id", devices["wireless_sarn_grip"][0]["device_id"]}, {"kind", "wireless_sarn_grip"}}}};
    const auto hid_session = [&] {
        return korva::test::http_client(ports.http).get("/3.1/sessions").body.find("co.korva.hub::hid") != std::string::npos;
    };

    ASSERT_TRUE(hub_test::browser_bridge_port());
    EXPECT_EQ(driver.invoke("register_hid_pair_and_run",
                            {{"hapticDevice", pair["haptic_device"]}, {"pointerDevice", pair["pointer_device"]}}),
              Json());
    EXPECT_EQ(hub_test::content(driver.invoke("get_registered_hid_pair")), hub_test::content(pair));
    expect_the_floor_stroke_moves_the_pointer(arm, ports.http, driver);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(hid_session());

    EXPECT_EQ(driver.invoke("unregister_hid_pair"), Json());
    EXPECT_TRUE(eventually([&] { return !hid_session(); })) << korva::test::http_client(ports.http).get("/3.1/sessions").body;
    EXPECT_EQ(driver.invoke("get_registered_hid_pair"), Json());
    EXPECT_EQ(hub.end(), 0);
}

// The page sends the running record (the Torvik family's, which the torvik3
// runs with) with a doubled scaling: the same stroke played back moves the
// pointer left twice as far.
TEST_F(ProgramE2e, ASettingsUpdateFromThePageReachesTheRunningPointingDevice) {
    if (listening(10000)) GTEST_SKIP() << "port 10000 is taken: the program would find that service instead";
    PointingProgram program(home);
    hub_test::XPointer pointer;
    ASSERT_TRUE(pointer.ok());
    // Where the pointing device starts: the primary monitor's centre.
    ASSERT_TRUE(pointer.warp(640, 512));
    const auto registered = program.register_pair();
    ASSERT_TRUE(registered.empty()) << registered;
    auto settings = program.driver.invoke("get_default_hid_settings", {{"kind", "torvik"}});
    ASSERT_TRUE(settings.is_object() && settings.contains("mouseControllerSettings")) << settings;
    settings["mouseControllerSettings"]["scalingFactor"] = 20000;
    const auto emitted = program.driver.run("await window.__KORVA__.event.emit('hid_settings_update', " + settings.dump() +
                                            "); return true;");
    ASSERT_EQ(emitted, Json({{"ok", true}})) << emitted;
    const auto stroke = hub_test::floor_stroke(program.arm, program.ports.http, pointer, [&] { return program.gesture(); },
                                               true);
    ASSERT_TRUE(stroke.error.empty()) << stroke.error;
    EXPECT_TRUE(stroke.moved_between(pointer, 200, 270))
        << "the pointer is at " << pointer.where().value_or(hub_test::XPointer::Position{-1, -1}).first;
    EXPECT_EQ(program.hub->end(), 0);
}

// The service stopped from the main page ends the run under the pointing
// device: the page says that it stopped and why, the pair reads as not
// running, and the service started again from the page brings it back.
TEST_F(ProgramE2e, APointingDeviceStoppedWithTheServiceResumesWhenThePageStartsItAgain) {
    if (listening(10000)) GTEST_SKIP() << "port 10000 is taken: the program would find that service instead";
    PointingProgram program(home);
    ASSERT_TRUE(program.hub->started());
    Json devices;
    const auto listed = arm_and_grip_listed(program.ports.http, devices);
    ASSERT_TRUE(listed.empty()) << listed;
    const auto arm_id = devices["torvik3"][0]["device_id"], grip_id = devices["wireless_sarn_grip"][0]["device_id"];
    ASSERT_TRUE(hub_test::browser_bridge_port());
    // The user picks the arm and the grip and presses "Use as pointing device",
    // once the page has built its panels.
    const auto used = program.driver.run(
        "await window.korvaPage.ready; const pick = async (id, value) => { const s = document.getElementById(id); "
        "for (let i = 0; i < 600 && ![...s.options].some((o) => o.value === value); ++i) "
        "await new Promise((r) => setTimeout(r, 50)); s.value = value; return s.value === value; }; "
        "if (!(await pick('hid-arm', " + arm_id.dump() + ")) || "
        "!(await pick('hid-grip', " + grip_id.dump() + "))) return 'the page never listed the pair'; "
        "document.getElementById('hid-use').click(); return '';");
    ASSERT_EQ(used, Json({{"ok", ""}})) << used;
    const auto shown = [&] {
        const auto r = program.driver.run("return document.getElementById('hid-pair').textContent;");
        return r.contains("ok") && r["ok"].is_string() ? r["ok"].get<std::string>() : r.dump();
    };
    const auto showing = [&](const std::string& start) {
        return eventually([&] { return shown().rfind(start, 0) == 0; });
    };
    ASSERT_TRUE(showing("In use: arm ")) << shown();
    const auto registered = program.driver.invoke("get_registered_hid_pair");
    ASSERT_TRUE(registered.is_object() && registered["haptic_device"]["id"] == arm_id &&
                registered["pointer_device"]["id"] == grip_id)
        << registered;
    expect_the_floor_stroke_moves_the_pointer(program.arm, program.ports.http, program.driver);
    if (HasFatalFailure()) return;

    ASSERT_EQ(program.driver.invoke("manage_service", {{"action", "stop"}}), Json());
    EXPECT_TRUE(showing("Stopped: ")) << shown();
    EXPECT_NE(shown().find("resumes when the service and its devices are back"), std::string::npos) << shown();
    EXPECT_EQ(program.driver.invoke("get_registered_hid_pair"), Json());
    EXPECT_TRUE(logged(home, "[HID] The pointing device stopped: ")) << hub_log(home);

    ASSERT_EQ(program.driver.invoke("manage_service", {{"action", "start"}}), Json());
    const auto missing = arm_and_grip_listed(program.ports.http, devices);
    ASSERT_TRUE(missing.empty()) << missing;
    EXPECT_TRUE(showing("In use: arm ")) << shown();
    EXPECT_EQ(hub_test::content(program.driver.invoke("get_registered_hid_pair")), hub_test::content(registered));
    expect_the_floor_stroke_moves_the_pointer(program.arm, program.ports.http, program.driver);
    EXPECT_EQ(program.hub->end(), 0);
}

// With its arm unplugged the pointing device waits for that arm: sessions
// of another application that open and close meanwhile leave it waiting;
// the arm plugged in again brings it back once, and so does a restart of
// the service, each with one desktop notification.
TEST_F(ProgramE2e, APointingDeviceWithoutItsArmWaitsForItNotForOtherSessions) {
    if (listening(10000)) GTEST_SKIP() << "port 10000 is taken: the program would find that service instead";
    hub_test::SessionBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    hub_test::NotificationServer desktop(bus.address());
    ASSERT_TRUE(desktop.ok());
    auto arm = std::make_unique<korva::sim::torvik3>();
    Stylus stylus;
    korva::sim::replug_port arm_port((home.path() / "unplugged").string());
    korva::sim::replug_port stylus_port((home.path() / "unplugged").string());
    const korva::test::host_ports ports;
    write_service_config(home, ports, {arm_port.path(), stylus_port.path()});
    hub_test::seed_translations(data_dir(home));
    const auto resumed_text = hub_test::english_translations().value("hidStarted", std::string("hidStarted"));
    const auto notified_resumed = [&] {
        const auto calls = desktop.calls();
        return std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.summary == resumed_text; });
    };
    hub_test::PageDriver driver(home.path() / "run" / "page-driver.sock");
    hub_test::HubRun hub(home, driver, bus.address());
    ASSERT_TRUE(hub.started());
    ASSERT_TRUE(record_page_events(driver, {"hid-run-ended", "hid-auto-stopped", "hid-auto-resumed", "session-stopped",
                                            "device-connected"}));
    // Plugged in once the page listens: the hub has set both up once it tells the page.
    arm_port.point_at(arm->path());
    stylus_port.point_at(stylus.path());
    ASSERT_TRUE(eventually([&] { return recorded_count(driver, "device-connected") == 2; }, 120s))
        << recorded_page_events(driver);
    Json devices;
    const auto listed = arm_and_grip_listed(ports.http, devices);
    ASSERT_TRUE(listed.empty()) << listed;
    const Json pair = {{"haptic_device", {{"id", devices["torvik3"][0]["device_id"]}, {"kind", "torvik3"}}},
                       {"pointer_device", {{"id", devices["wireless_sarn_grip"][0]["device_id"]}, {"kind", "wireless_sarn_grip"}}}};
    ASSERT_TRUE(hub_test::browser_bridge_port());
    ASSERT_EQ(driver.invoke("register_hid_pair_and_run",
                            {{"hapticDevice", pair["haptic_device"]}, {"pointerDevice", pair["pointer_device"]}}),
              Json());
    const auto hid_session = [&] {
        return korva::test::http_client(ports.http).get("/3.1/sessions").body.find("co.korva.hub::hid") != std::string::npos;
    };
    ASSERT_TRUE(eventually(hid_session));

    arm->device().hang_up();
    ASSERT_TRUE(eventually([&] { return recorded_count(driver, "session-stopped co.korva.hub::hid") == 1; }))
        << recorded_page_events(driver);
    // The run's end reaches the page on its own way, before or after the session's.
    ASSERT_TRUE(eventually([&] { return recorded_count(driver, "hid-run-ended") == 1; })) << recorded_page_events(driver);
    // Each session's end has been dealt with once the page hears of it.
    for (std::size_t i = 1; i <= 5; ++i) {
        korva::test::ws_client other(ports.ws, "/?profile=app.x");
        ASSERT_TRUE(other.upgraded());
        ASSERT_FALSE(korva::test::receive_session_hello(other).id.empty());
        ASSERT_TRUE(other.send(R"({"session":{"configure":{"profile":{"name":"app.x"}}}})"));
        ASSERT_TRUE(other.receive());
        other.close();
        ASSERT_TRUE(eventually([&] { return recorded_count(driver, "session-stopped app.x") == i; }))
            << recorded_page_events(driver);
    }
    EXPECT_EQ(recorded_count(driver, "hid-auto-resumed"), 0u) << recorded_page_events(driver);
    EXPECT_EQ(recorded_count(driver, "hid-auto-stopped"), 0u) << recorded_page_events(driver);
    EXPECT_EQ(notified_resumed(), 0);
    EXPECT_EQ(driver.invoke("get_registered_hid_pair"), Json());

    // The arm back on its port.
    arm = std::make_unique<korva::sim::torvik3>();
    arm_port.point_at(arm->path());
    ASSERT_TRUE(eventually([&] { return recorded_count(driver, "hid-auto-resumed") == 1; }, 120s))
        << recorded_page_events(driver);
    EXPECT_EQ(hub_test::content(driver.invoke("get_registered_hid_pair")), hub_test::content(pair));
    expect_the_floor_stroke_moves_the_pointer(*arm, ports.http, driver);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(eventually([&] { return notified_resumed() == 1; })) << desktop.calls().size();

    // The service stopped and started from the page: back once more, once
    // both devices are, and told once.
    const auto connected = recorded_count(driver, "device-connected");
    ASSERT_EQ(driver.invoke("manage_service", {{"action", "stop"}}), Json());
    ASSERT_EQ(driver.invoke("manage_service", {{"action", "start"}}), Json());
    ASSERT_TRUE(eventually([&] { return recorded_count(driver, "device-connected") >= connected + 2; }, 120s))
        << recorded_page_events(driver);
    // The hub resumes once it has heard of both, after the page has.
    EXPECT_TRUE(eventually([&] { return recorded_count(driver, "hid-auto-resumed") == 2; }, 120s))
        << recorded_page_events(driver);
    EXPECT_EQ(hub_test::content(driver.invoke("get_registered_hid_pair")), hub_test::content(pair));
    EXPECT_TRUE(eventually([&] { return notified_resumed() >= 2; })) << desktop.calls().size();
    EXPECT_EQ(notified_resumed(), 2);
    EXPECT_EQ(hub.end(), 0);
}
