// The arm and stylus of the program's embedded service as the desktop's
// pointing device: registered from the main page, they move the X pointer on
// the floor of the arm's family, the page's settings reach the run, and a run
// the service's stop ended says so and resumes with the service.
#include <string>

#include <gtest/gtest.h>

#include "support/json_content.hpp"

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
    // The user picks the arm and the grip and presses "Use as pointing device".
    const auto used = program.driver.run(
        "const pick = async (id, value) => { const s = document.getElementById(id); "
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
