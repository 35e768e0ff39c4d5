// The notification router on simulated arms: registration on each arm
// object, the hand-over from the I/O thread and the order of publication.

#include "service/modules/torvik_ux/device_event_router.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/events/event_system.hpp"
#include "support/test_events.hpp"
#include "ux_rig.hpp"

namespace korva::service {
namespace {

using sim_arm = sim::torvik3;

class DeviceEventRouter : public test::ux::ux_fixture {
protected:
    DeviceEventRouter() { device_event_router::reset_deprecation_gates(); }
    // Until the router has queued `n` notifications of this header from the arm.
    bool received(const std::string& header, const std::string& id, std::size_t n) {
        return test::eventually([&] {
            return log.count("[device_event_router] received " + header + " from torvik3x #" + id) >=
                   n;
        }, test::ux::k_patient);
    }
    // The names and device ids of the events the tick published.
    std::vector<std::string> tick() {
        const auto before = seen.seen().size();
        router->update();
        events::event_bus::instance().dispatch_all();
        std::vector<std::string> out;
        const auto all = seen.seen();
        for (auto it = all.begin() + static_cast<std::ptrdiff_t>(before); it != all.end(); ++it)
            out.push_back(it->name + " " + it->message);
        return out;
    }

    test::event_capture seen{events::event_bus::instance()};
    std::shared_ptr<device_event_router> router =
        std::make_shared<device_event_router>(devices());
};

TEST_F(DeviceEventRouter, StatesThenSafetyThenDataEachArmItsOwn) {
    auto& a = add_arm(0x01);
    auto& b = add_arm(0x02);
    const auto ida = a.device->device_id(), idb = b.device->device_id();
    EXPECT_TRUE(tick().empty());
    EXPECT_EQ(log.count("[device_event_router] registered on torvik3 #"), 2u);
    a.arm.device().send({sim::after(std::chrono::milliseconds(0),
                                    sim_arm::data_notification(0x44, 0, 1, 0xE7))});
    a.arm.device().send({sim::after(std::chrono::milliseconds(0),
                                    sim_arm::safety_notification(0x16, 0, 0x70, 0x10))});
    a.arm.device().send({sim::after(std::chrono::milliseconds(0),
                                    sim_arm::state_notification(0x11, 2, {64, 72}))});
    a.arm.device().send({sim::after(std::chrono::milliseconds(0),
                                    sim_arm::state_notification(0x11, 2, {64, 72}))});
    b.arm.device().send({sim::after(std::chrono::milliseconds(0),
                                    sim_arm::state_notification(0x51, 2, {1, 0}))});
    ASSERT_TRUE(received("0xBC", ida, 1));
    ASSERT_TRUE(received("0xBB", ida, 1));
    ASSERT_TRUE(received("0xBA", ida, 2));
    ASSERT_TRUE(received("0xBA", idb, 1));
    const auto published = tick();
    const std::vector<std::string> for_a(
        {"device-state-changed Device idle", "device-state-changed Device idle",
         "device-safety-triggered Spring limit reached",
         "device-data-notification Device config update (EEPROM: true) - home_return"});
    std::vector<std::string> of_a;
    for (const auto& p : published)
        if (p != "device-state-changed Device folded") of_a.push_back(p);
    EXPECT_EQ(of_a, for_a);
    EXPECT_EQ(published.size(), 5u);
    const auto all = seen.seen();
    for (const auto& e : all)
        EXPECT_NE(e.envelope.find("\"device_id\":\"" + (e.message == "Device folded" ? idb : ida) + "\""),
                  std::string::npos)
            << e.envelope;
    EXPECT_TRUE(tick().empty());
    EXPECT_EQ(log.count("[device_event_router] registered on torvik3 #"), 2u);
}

TEST_F(DeviceEventRouter, AReconnectedArmIsRegisteredAgain) {
    auto& first = add_arm(0x01);
    const auto id = first.device->device_id();
    tick();
    devices().drop_port_for_test(first.device->port_name());
    first.device->stop();
    auto& again = add_arm(0x01);  // the same arm on a new object
    ASSERT_EQ(again.device->device_id(), id);
    ASSERT_GT(again.device->instance_serial(), first.device->instance_serial());
    tick();
    EXPECT_EQ(log.count("[device_event_router] registered on torvik3 #" + id), 2u);
    again.arm.device().send({sim::after(std::chrono::milliseconds(0),
                                        sim_arm::state_notification(0x11, 2, {64, 72}))});
    ASSERT_TRUE(received("0xBA", id, 1));
    EXPECT_EQ(tick(), std::vector<std::string>{"device-state-changed Device idle"});
}

}  // namespace
}  // namespace korva::service
