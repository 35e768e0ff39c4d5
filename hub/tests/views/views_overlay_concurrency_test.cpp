// Cards raised, updated and recovered from many threads while the page
// dismisses and focuses: the queue stays whole and the window follows it.
#include "views/views_overlay.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_app.hpp"

using namespace device_manager;
using namespace device_manager::views::views_overlay;

TEST(OverlayConcurrency, EightRaisersAgainstThePage) {
    hub_test::FakeApp app;
    framework::WindowConfig row;
    row.label = "overlay";
    row.width = 380;
    row.height = 200;
    row.visible = false;
    app.table = {row};
    auto state = std::make_shared<OverlayPayload>();
    app.state().manage(state);

    std::atomic<bool> done{false};
    std::vector<std::thread> raisers;
    for (int t = 0; t < 8; ++t)
        raisers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                SafetyPayload p;
                p.level = service_json::Level::Error;
                p.data.device_id = "D" + std::to_string(t);
                p.data.channel = i % 5 == 0 ? "motor_driver" : "ch" + std::to_string(i % 3);
                if (i % 7 == 3) recover_overlay(app, p.data.device_id, p.data.channel);
                else if (i % 11 == 5) display_overlay_unless_queued(app, p);
                else display_overlay(app, p);
                if (i % 50 == 49) forget_device_overlay(app, p.data.device_id);
            }
        });
    std::thread page([&] {
        while (!done) {
            const auto snap = get_overlay_data(app);
            if (!snap.items.empty()) {
                const auto& c = snap.items[snap.items.size() / 2];
                (void)focus_overlay_entry(app, framework::Args("focus_overlay_entry", {{"key", c.key}}));
                (void)dismiss_overlay_entry(app, framework::Args("dismiss_overlay_entry", {{"key", c.key}, {"rev", c.rev}}));
            }
            (void)dismiss_empty_overlay(app);
        }
    });
    for (auto& t : raisers) t.join();
    done = true;
    page.join();
    for (int i = 0; i < 3; ++i) app.drain_main();

    const auto snap = get_overlay_data(app);
    std::vector<std::string> keys;
    std::uint64_t last = 0;
    for (const auto& c : snap.items) keys.push_back(c.key);
    for (const auto& c : snap.items) last = std::max(last, c.rev);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
    EXPECT_LE(last, state->queue.last_rev);
    if (snap.focused) EXPECT_TRUE(std::binary_search(keys.begin(), keys.end(), *snap.focused));
    else EXPECT_TRUE(snap.items.empty());
}
