// Hold-style presses and releases from many threads at once: every engage
// is undone exactly once and the two holds end free.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "actions/dispatch.hpp"
#include "features/position_hold.hpp"
#include "features/slow_motion.hpp"
#include "support/fake_app.hpp"

namespace {

namespace ac = device_manager::actions;
using device_manager::framework::Task;

TEST(DispatchConcurrency, EightThreadsOfHoldEdgesEngageAndReleaseInPairs) {
    device_manager::features::slow_motion::reset_for_test();
    device_manager::features::position_hold::KEY_OWNER = 0;
    // Counted when dispatch starts the task, `ran` when the task has run.
    std::atomic<int> engages{0}, disengages{0}, holds{0}, hold_releases{0}, ran{0};
    const auto count = [&](std::atomic<int>& n) {
        n.fetch_add(1);
        return [](std::atomic<int>& r) -> Task<void> {
            r.fetch_add(1);
            co_return;
        }(ran);
    };
    ac::set_dispatch_targets_for_test({
        [&] { return count(engages); },
        [&] { return count(disengages); },
        [&](bool, std::uint8_t) { return count(holds); },
        [&](bool) { return count(hold_releases); },
        {},
        {},
        {},
    });
    {
        hub_test::FakeApp app;
        const std::vector<ac::ActionSpec> actions{ac::SlowMotion{}, ac::WorkspaceClutch{}, ac::ClutchNavigation{}};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 1000; ++i) {
                    const auto& a = actions[static_cast<std::size_t>(i + t) % actions.size()];
                    ac::dispatch(app, a, false, ac::ActionOrigin::VaveRode);
                    ac::dispatch(app, a, true, ac::ActionOrigin::VaveRode);
                }
            });
        for (auto& th : threads) th.join();
        const int started = engages + disengages + holds + hold_releases;
        ASSERT_TRUE(hub_test::eventually([&] { return ran.load() == started; }));
    }
    EXPECT_GT(engages.load(), 0);
    EXPECT_GT(holds.load(), 0);
    EXPECT_EQ(engages.load(), disengages.load());
    EXPECT_EQ(holds.load(), hold_releases.load());
    EXPECT_FALSE(device_manager::features::slow_motion::ENGAGED.load());
    EXPECT_EQ(device_manager::features::position_hold::KEY_OWNER.load(), 0);
    ac::reset_dispatch_targets_for_test();
}

}  // namespace
