// The pointing device end to end in this process: the built service library
// with a simulated arm and wireless grip, the real HID actor and session loop
// registered with the pair, and the desktop's own input on a private Xvfb.
// The pen stroked along the arm's floor moves the X pointer, and the floor
// pushes back on the arm.
#include <chrono>
#include <cmath>
#include <string>

#include <gtest/gtest.h>
#include "framework/ordered_json.hpp"

#include "hid/api/actor.hpp"
#include "hid/api/browser_url_receiver.hpp"
#include "hid/api/management.hpp"
#include "hid/manager/debug_state.hpp"
#include "hid/manager/manager_fixture.hpp"
#include "service/service_management.hpp"
#include "sim/torvik3.hpp"
#include "sim/wireless_sarn_grip.hpp"
#include "support/built_service.hpp"
#include "support/hid_stroke.hpp"
#include "support/http_client.hpp"
#include "support/log_file.hpp"
#include "support/xvfb.hpp"

namespace session_loop_e2e {

namespace api = device_manager::hid::api;
namespace hm = device_manager::hid::manager;
namespace hmg = device_manager::hid::api::management;
namespace mg = device_manager::service::service_management;
using Json = device_manager::ordered_json;
using namespace std::chrono_literals;

class HidPairE2e : public ::testing::Test {
protected:
    HidPairE2e() : rig(false) {
        hub_test::use_built_library(rig);
        transceiver.add_handle({0x0201, 0x01, 3, 3, 1});
        transceiver.answer_wakeup(true);
        korva::sim::wireless_transceiver::status grip;
        grip.handle_id = 0x0201;
        transceiver.start_status_stream(grip, korva::sim::wireless_transceiver::variant::base, 10ms);
    }
    void press_grip_a(bool down) {
        korva::sim::wireless_transceiver::status grip;
        grip.handle_id = 0x0201;
        grip.buttons = down ? 1 : 0;
        transceiver.set_stream_status(grip, korva::sim::wireless_transceiver::variant::base);
    }
    ~HidPairE2e() override {
        device_manager::hid::api::browser_url_receiver::shared_url()->set({});
        if (const auto* h = hmg::HID_HANDLE.get()) rig.run(h->shutdown());
        hmg::HID_HANDLE.reset_for_test();
        hm::clear_hid_debug_state();
        (void)rig.run(mg::shutdown_embedded_service());
        mg::replace_service_manager_for_test(nullptr);
    }
    void SetUp() override {
        if (!xvfb.ok()) GTEST_SKIP() << "no display: " << xvfb.reason();
        rig.app.screens = {hub_test::screen(0, 0, 1920, 1080)};
        rig.write_embedded_config(hub_test::embedded_service_config(ports, {arm.path(), transceiver.path()}));
        mg::replace_service_manager_for_test(rig.managed);
        rig.run(mg::run_preflight(rig.managed));
        ASSERT_TRUE(rig.manager().state.online) << log.text();
        ASSERT_TRUE(hub_test::eventually(
            [&] {
                const auto d = devices();
                return d["torvik3"].size() == 1 && d["wireless_sarn_grip"].size() == 1;
            },
            120s))
            << devices();
        // The real actor and loop; the browser bridge's fixed port is the program's.
        auto parts = api::ActorParts::platform();
        parts.bridge_start = [](device_manager::framework::AppHandle&) {};
        parts.bridge_stop = [] {};
        hmg::init_hid_manager(rig.app, std::move(parts));
        ASSERT_TRUE(hmg::HID_HANDLE.get());
    }
    Json devices() {
        auto j = Json::parse(korva::test::http_client(ports.http).get("/3.1/devices").body, nullptr, false);
        if (j.is_object() && j.contains("data")) j = j["data"];
        return j.is_object() ? j : Json::object();
    }
    std::string id_of(const char* kind) {
        const auto all = devices();
        const auto& d = all[kind][0];
        const auto& id = d.contains("device_id") ? d["device_id"] : d["id"];
        return id.is_string() ? id.get<std::string>() : id.dump();
    }
    static std::string gesture() {
        const auto s = hm::get_hid_debug_state();
        return s ? s->sm_gesture : std::string();
    }

    hub_test::Xvfb xvfb{"1920x1080x24"};
    hub_test::LogFile log{device_manager::framework::LogLevel::Info};
    hub_test::ServiceRig rig;
    korva::test::host_ports ports;
    korva::sim::torvik3 arm;
    korva::sim::wireless_transceiver transceiver;
};

TEST_F(HidPairE2e, AStrokeAlongTheArmsFloorMovesTheXPointerAndTheFloorHoldsThePen) {
    hub_test::XPointer pointer;
    ASSERT_TRUE(pointer.ok());
    ASSERT_TRUE(pointer.warp(960, 540));
    const auto& h = *hmg::HID_HANDLE.get();
    ASSERT_TRUE(rig.run(h.register_pair_and_run({id_of("torvik3"), "torvik3"},
                                                {id_of("wireless_sarn_grip"), "wireless_sarn_grip"})));
    const auto stroke = hub_test::floor_stroke(arm, ports.http, pointer, gesture);
    ASSERT_TRUE(stroke.error.empty()) << stroke.error << "\n" << log.text();
    EXPECT_TRUE(stroke.moved_between(pointer, 100, 135))
        << "the pointer is at " << pointer.where().value_or(hub_test::XPointer::Position{-1, -1}).first;
    ASSERT_FALSE(stroke.floor_forces.empty());
    float most = 0;
    for (const auto& f : stroke.floor_forces) most = std::max(most, f[2]);
    EXPECT_GE(most, 1.5f) << "the floor never pushed the pen up";
}

TEST_F(HidPairE2e, UnregisteringWhileThePanHoldsShiftAndTheMiddleButtonLetsBothGo) {
    hub_test::XPointer pointer;
    ASSERT_TRUE(pointer.ok());
    constexpr std::uint16_t held = std::uint16_t{XCB_MOD_MASK_SHIFT} | std::uint16_t{XCB_BUTTON_MASK_2};
    ASSERT_EQ(pointer.mask().value_or(held) & held, 0);
    // Onshape in the browser, the pen 5 cm above the floor, then button a.
    device_manager::hid::api::browser_url_receiver::shared_url()->set("https://cad.onshape.com/x");
    korva::sim::torvik3::motion above;
    above.position = {0, 0, 0.05f};
    arm.set_motion(above);
    const auto& h = *hmg::HID_HANDLE.get();
    ASSERT_TRUE(rig.run(h.register_pair_and_run({id_of("torvik3"), "torvik3"},
                                                {id_of("wireless_sarn_grip"), "wireless_sarn_grip"})));
    ASSERT_TRUE(hub_test::eventually([&] { return !gesture().empty(); }, 60s)) << log.text();
    press_grip_a(true);
    ASSERT_TRUE(pointer.mask_until([&](std::uint16_t m) { return (m & held) == held; }, 60s))
        << "mask " << pointer.mask().value_or(0) << "\n" << log.text();
    rig.run(h.unregister());
    // Still pressed on the grip: only the cancel can have let them go.
    EXPECT_TRUE(pointer.mask_until([&](std::uint16_t m) { return (m & held) == 0; }, 30s))
        << "mask " << pointer.mask().value_or(0);
}

}  // namespace session_loop_e2e
