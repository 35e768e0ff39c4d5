// Latch reads of one latched arm racing each other and motor-driver events
// noted from other threads.
#include <thread>

#include <gtest/gtest.h>

#include "service/service_device_config.hpp"
#include "support/stub_service.hpp"
#include "views/views_overlay.hpp"

namespace {

namespace dev = device_manager::service::service_device;
namespace ov = device_manager::views::views_overlay;
using hub_test::StubServer;

TEST(LatchConcurrency, OverlappingReadsRaiseOneCardAndEventsAreAllCounted) {
    hub_test::StubService stub;
    device_manager::framework::WindowConfig row;
    row.label = "overlay";
    row.url = "windows/overlay/index.html";
    stub.rig.app.table = {row};
    stub.rig.app.state().manage(std::make_shared<ov::OverlayPayload>());
    stub.rig.app.state().manage(std::make_shared<ov::SafetyNavigationPending>());
    stub.route("/*torvik/0C0C/status", 200, R"({"ok":true,"data":{"ports":[{"port":1,"held":true}]}})");

    constexpr int reads = 8, events = 200;
    // The counts are the process's: another run of this test noted some before.
    const auto noted_before = dev::motor_driver_generations().get("0D0D");
    std::atomic<int> finished{0};
    for (int i = 0; i < reads; ++i)
        stub.rig.app.runtime().spawn([](device_manager::framework::AppHandle& app, std::atomic<int>& done) -> dev::Task<void> {
            auto read = dev::surface_latched_motor_driver(app, "0C0C");
            co_await std::move(read);
            ++done;
        }(stub.rig.app, finished));
    std::vector<std::thread> noters;
    for (int t = 0; t < 2; ++t)
        noters.emplace_back([] {
            for (int i = 0; i < events / 2; ++i) dev::note_motor_driver_event("0D0D");
        });
    for (auto& t : noters) t.join();
    ASSERT_TRUE(hub_test::eventually([&] { return finished == reads; }, std::chrono::seconds(60)));
    EXPECT_EQ(stub.rig.app.events("device-safety").size(), 1u);
    EXPECT_EQ(ov::get_overlay_data(stub.rig.app).items.size(), 1u);
    EXPECT_EQ(dev::motor_driver_generations().get("0D0D") - noted_before, static_cast<std::uint64_t>(events));
}

}  // namespace
