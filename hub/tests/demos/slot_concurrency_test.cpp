// The demo slot under threads: starts together, a stop during a start,
// parameters from many threads against a running runner, and the three
// stops a main-window close starts.
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "demos/slot_rig.hpp"
#include "main/hooks.hpp"
#include "main/run_events.hpp"
#include "support/log_file.hpp"

namespace {

using namespace std::chrono_literals;
using hub_test::eventually;
using hub_test::SlotRig;
using hub_test::TestParams;

void finish(std::future<void>& f) { ASSERT_EQ(f.wait_for(60s), std::future_status::ready) << "the slot call never answered"; }

TEST(DemoSlotThreads, ManyStartsTogetherLeaveExactlyOneRunner) {
    SlotRig rig;
    std::vector<std::future<void>> starts;
    for (int i = 0; i < 8; ++i) starts.push_back(rig.start("D" + std::to_string(i)));
    // Runners that lose to a later start get their stop while the others wait.
    ASSERT_TRUE(eventually([&] {
        for (std::size_t i = 0; i < rig.runners(); ++i) {
            auto r = rig.runner(i);
            if (r->stop_seen) r->gate->fire();
        }
        for (auto& s : starts)
            if (s.wait_for(0s) != std::future_status::ready) return false;
        return true;
    })) << "the starts never all answered";
    std::size_t live = 0;
    for (std::size_t i = 0; i < rig.runners(); ++i)
        if (!rig.runner(i)->stop_seen) ++live;
    EXPECT_EQ(live, 1u);
    auto s = rig.stop();
    ASSERT_TRUE(eventually([&] {
        for (std::size_t i = 0; i < rig.runners(); ++i) rig.runner(i)->gate->fire();
        return s.wait_for(0s) == std::future_status::ready;
    }));
}

TEST(DemoSlotThreads, AStopRacingAStartLeavesTheSlotEmptyOrRunningOnce) {
    for (int round = 0; round < 20; ++round) {
        SlotRig rig;
        rig.open_gates = true;
        auto starting = rig.start("A");
        auto stopping = rig.stop();
        finish(stopping);
        finish(starting);
        // Whichever came last decides; at most one runner, stopped by a final stop.
        EXPECT_LE(rig.runners(), 1u);
        auto last = rig.stop();
        finish(last);
        EXPECT_EQ(rig.pointing_stops - rig.pointing_resumes, static_cast<int>(rig.runners()));
    }
}

TEST(DemoSlotThreads, ParametersFromEightThreadsReachTheRunnerNewestLast) {
    SlotRig rig;
    auto first = rig.start("A");
    finish(first);
    auto r = rig.runner(0);
    ASSERT_TRUE(eventually([&] { return r->running->fired(); }));
    std::atomic<bool> go{false};
    std::vector<std::thread> setters;
    for (int t = 0; t < 8; ++t)
        setters.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 1000; ++i) rig.slot.set_params(TestParams{t * 1000.0 + i});
        });
    go = true;
    std::vector<double> seen;
    // The runner reads as it goes, meanwhile.
    for (int i = 0; i < 200; ++i)
        if (const auto p = r->params->changed()) seen.push_back(p->value);
    for (auto& t : setters) t.join();
    rig.slot.set_params(TestParams{-5});
    const auto last = r->params->changed();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->value, -5);
    r->gate->fire();
    auto s = rig.stop();
    finish(s);
}

TEST(DemoSlotThreads, AMainWindowCloseStartsTheThreeStops) {
    hub_test::LogFile log;
    hub_test::FakeApp app;
    auto hooks = device_manager::shell::built_hooks();
    device_manager::framework::RunEvent close{device_manager::framework::RunEvent::Kind::WindowCloseRequested, {}, "main"};
    device_manager::shell::handle_run_event(app, close, hooks, {});
    EXPECT_TRUE(eventually([&] {
        return log.has("[gel] Stopped") && log.has("[cube] Stopped") && log.has("[gamepad] Stopped");
    })) << log.text();
}

}  // namespace
