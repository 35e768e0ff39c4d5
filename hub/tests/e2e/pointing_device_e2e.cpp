// The arm and stylus of the program's embedded service as the desktop's
// pointing device: registered from the main page, they move the X pointer on
// the floor of the arm's family, and the page's settings reach the run.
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
