// The arm UX components where threads meet: notifications queued from an
// I/O thread while the tick drains them, and client pairings racing the
// automatic pairing and attach tracking of the tick.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "service/events/event_system.hpp"
#include "service/modules/torvik_ux/auto_pair.hpp"
#include "service/modules/torvik_ux/calibration_notifier.hpp"
#include "service/modules/torvik_ux/device_event_router.hpp"
#include "service/modules/torvik_ux/pairing.hpp"
#include "service/modules/torvik_ux/sarn_grip_notifier.hpp"
#include "support/test_events.hpp"
#include "ux_rig.hpp"

namespace korva::service {
namespace {

class TorvikUxConcurrency : public test::ux::ux_fixture {};

TEST_F(TorvikUxConcurrency, NotificationsArriveWhileTheTickDrains) {
    constexpr int n = 2000;
    test::event_capture seen{events::event_bus::instance()};
    auto router = std::make_shared<device_event_router>(devices());
    pairing table(devices());
    auto calibration = std::make_shared<calibration_notifier>(table, devices());
    std::atomic<bool> done{false};
    std::thread io([&] {
        for (int i = 0; i < n; ++i) {
            const auto b0 = static_cast<std::uint8_t>(0x40 + i % 9);
            router->on_state_notification(devices::device_type::torvik3, "A", {0x11, 2, {b0, 0x40}});
            router->on_safety_notification(devices::device_type::torvik3, "A", {0x16, {0, 0x70, 0x10}});
            router->on_data_notification(devices::device_type::torvik3, "A", {0x44, 0, 1, 0xE7});
            calibration->on_data_notification(devices::device_type::pellan, "P", {0x43, 0, 0, 0});
        }
        done = true;
    });
    const auto published = [&] {
        return seen.count("device-state-changed") + seen.count("device-safety-triggered") +
               seen.count("device-data-notification") + seen.count("device-calibration-failed");
    };
    while (!done.load() || published() < 4u * n) {
        router->update();
        calibration->update();
        events::event_bus::instance().dispatch_all();
        if (done.load() && published() < 4u * n) std::this_thread::yield();
    }
    io.join();
    EXPECT_EQ(seen.count("device-state-changed"), static_cast<std::size_t>(n));
    EXPECT_EQ(seen.count("device-calibration-failed"), static_cast<std::size_t>(n));
}

TEST_F(TorvikUxConcurrency, ClientPairingsRaceTheTick) {
    auto& arm = add_arm(0x01);
    auto& grip = add_wired(0x0101);
    const auto a = arm.device->device_id(), g = grip.id();
    pairing table(devices());
    auto_pair automatic(devices(), table);
    sarn_grip_notifier tracking(devices(), table);
    std::atomic<bool> stop{false};
    std::thread http([&] {
        for (int i = 0; i < 500; ++i) {
            EXPECT_TRUE(table.set(a, g, i % 2 == 0));
            (void)tracking.is_attached(a);
            const auto seen = table.get_for_grip(g);
            if (seen) {
                EXPECT_EQ(seen->torvik_id, a);
            }
            table.clear_for_grip(g);
        }
        stop = true;
    });
    std::uint64_t last = 0;
    while (!stop.load()) {
        automatic.update();
        tracking.update();
        const auto r = table.revision();
        EXPECT_GE(r, last);
        last = r;
    }
    http.join();
    automatic.update();
    const auto by_arm = table.get_for_torvik(a);
    ASSERT_TRUE(by_arm);  // the automatic pair back, once the client's is gone
    EXPECT_TRUE(by_arm->automatic);
    EXPECT_EQ(table.get_for_grip(g), by_arm);
}

}  // namespace
}  // namespace korva::service
