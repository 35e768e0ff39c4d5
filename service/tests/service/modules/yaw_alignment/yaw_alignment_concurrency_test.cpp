// The yaw alignment module where threads meet: the tick feeding and firing
// for a streaming grip while a client configures, resets and calibrates it
// and another re-pairs it.

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "service/modules/torvik_ux/pairing.hpp"
#include "service/modules/yaw_alignment/yaw_alignment_module.hpp"
#include "support/setting_reset.hpp"
#include "service/modules/torvik_ux/ux_rig.hpp"

namespace korva::modules::yaw_alignment {
namespace {

using namespace std::chrono_literals;

std::atomic<std::int64_t> g_now_ns{1'000'000'000'000};
std::int64_t module_now() noexcept { return g_now_ns.load(); }

class YawAlignmentConcurrency : public test::ux::ux_fixture {};

TEST_F(YawAlignmentConcurrency, ClientsAndPairingsRaceTheTick) {
    test::setting_reset reset({"devices/*sarn_grip/yaw_alignment/enabled",
                               "devices/*sarn_grip/yaw_alignment/persist_seconds"});
    ASSERT_TRUE(core::settings::apply_json("devices/*sarn_grip/yaw_alignment/enabled", "true"));
    ASSERT_TRUE(core::settings::apply_json("devices/*sarn_grip/yaw_alignment/persist_seconds", "0"));
    auto& first = add_arm(0x01);
    auto& second = add_arm(0x02, {7, 12}, 6);
    auto& grip = add_wireless(0x0301);
    auto status = grip.status;
    status.acceleration = {900, -300, 11141};
    status.angular_rate = 3;
    grip.transceiver.set_stream_status(status, sim::wireless_transceiver::variant::v2);
    service::pairing table(devices());
    ASSERT_TRUE(table.set(first.device->device_id(), grip.id(), true));
    yaw_alignment_module module(devices(), {&module_now, &table});
    module.tick();
    ASSERT_TRUE(module.get_config(grip.id()));

    std::atomic<bool> done{false};
    std::thread client([&] {
        for (int i = 0; !done.load(); ++i) {
            module.apply_config(grip.id(), {i % 2 == 0, static_cast<float>(i % 7), {}});
            if (i % 5 == 0) module.reset_config(grip.id());
            if (i % 3 == 0) module.calibrate(grip.id());
            if (i % 11 == 0) module.disable_all();
            module.read_entry(grip.id(), [](const device_entry& e) { (void)e.ready; });
        }
    });
    std::thread pairer([&] {
        for (int i = 0; !done.load(); ++i) {
            const auto& arm = i % 2 == 0 ? second : first;
            table.set(arm.device->device_id(), grip.id(), i % 3 != 0);
            std::this_thread::sleep_for(1ms);
        }
    });
    for (int i = 0; i < 400; ++i) {
        clock.advance(21ms);
        g_now_ns += 21'000'000;
        module.tick();
        std::this_thread::sleep_for(500us);
    }
    done = true;
    client.join();
    pairer.join();
    const auto c = module.get_config(grip.id());
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->calibration.source == "torvik3x" || c->calibration.source == "pellan" ||
                c->calibration.source.empty())
        << c->calibration.source;
}

}  // namespace
}  // namespace korva::modules::yaw_alignment
