// A demo slot with test runners: restarts, a stop that wins over a start,
// live parameters, and what a start does to the pointing device.
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "demos/slot_rig.hpp"
#include "support/log_file.hpp"

namespace {

using namespace std::chrono_literals;
using hub_test::eventually;
using hub_test::SlotRig;
using hub_test::TestParams;

bool ready(std::future<void>& f) { return f.wait_for(0s) == std::future_status::ready; }
void finish(std::future<void>& f) { ASSERT_EQ(f.wait_for(60s), std::future_status::ready) << "the slot call never answered"; }

TEST(DemoSlot, StoppingAnEmptySlotLogsStopped) {
    hub_test::LogFile log;
    SlotRig rig;
    auto s = rig.stop();
    finish(s);
    EXPECT_EQ(log.count("[t] Stopped"), 1u);
    EXPECT_EQ(rig.pointing_stops, 0);
}

TEST(DemoSlot, AStartIsARestartThatAnswersOnlyOnceTheOldRunnerEnded) {
    hub_test::LogFile log;
    SlotRig rig;
    auto first = rig.start("A");
    finish(first);
    ASSERT_EQ(rig.runners(), 1u);
    auto old = rig.runner(0);
    ASSERT_TRUE(eventually([&] { return old->running->fired(); })) << "the first runner never ran";

    auto second = rig.start("B");
    ASSERT_TRUE(eventually([&] { return old->stop_seen.load(); })) << "the old runner never got its stop";
    EXPECT_FALSE(ready(second)) << "answered before the old runner ended";
    EXPECT_EQ(rig.runners(), 1u);
    old->gate->fire();
    finish(second);
    EXPECT_TRUE(old->ended);
    ASSERT_EQ(rig.runners(), 2u);
    EXPECT_EQ(rig.runner(1)->device, "B");
    EXPECT_EQ(rig.pointing_stops, 2) << "each start stops the pointing device";
    EXPECT_EQ(rig.pointing_resumes, 0);
    EXPECT_TRUE(log.has("[t] Starting for device A"));
    EXPECT_TRUE(log.has("[t] Starting for device B"));
    rig.runner(1)->gate->fire();
    auto s = rig.stop();
    finish(s);
}

TEST(DemoSlot, OfTwoStartsTogetherTheLaterStopInstallsAndTheOtherGivesUp) {
    hub_test::LogFile log;
    SlotRig rig;
    auto first = rig.start("old");
    finish(first);
    auto old = rig.runner(0);
    auto a = rig.start("A");
    ASSERT_TRUE(eventually([&] { return old->stop_seen.load(); })) << "A never stopped the old runner";
    auto b = rig.start("B");  // finds the slot empty: its stop is the later one
    finish(b);
    EXPECT_FALSE(ready(a));
    old->gate->fire();
    finish(a);
    ASSERT_EQ(rig.runners(), 2u) << "exactly one new runner";
    EXPECT_EQ(rig.runner(1)->device, "B");
    EXPECT_EQ(log.count("[t] Start abandoned: stopped while starting"), 1u);
    EXPECT_FALSE(log.has("[t] Starting for device A"));
    rig.runner(1)->gate->fire();
    auto s = rig.stop();
    finish(s);
}

TEST(DemoSlot, AStopDuringAStartAnswersAtOnceAndTheStartInstallsNothing) {
    hub_test::LogFile log;
    SlotRig rig;
    auto first = rig.start("old");
    finish(first);
    auto old = rig.runner(0);
    auto starting = rig.start("new");
    ASSERT_TRUE(eventually([&] { return old->stop_seen.load(); }));
    auto stopping = rig.stop();
    finish(stopping);  // without waiting for the old runner
    EXPECT_FALSE(old->ended);
    old->gate->fire();
    finish(starting);
    EXPECT_EQ(rig.runners(), 1u);
    EXPECT_EQ(rig.pointing_stops, 1);
}

TEST(DemoSlot, AStopDuringThePointingDeviceStopResumesItAndStartsNothing) {
    hub_test::LogFile log;
    SlotRig rig;
    rig.during_pointing_stop = [&rig]() -> SlotRig::Task<void> {
        auto stopping = rig.slot.stop();
        co_await std::move(stopping);
    };
    auto starting = rig.start("A");
    finish(starting);
    EXPECT_EQ(rig.runners(), 0u);
    EXPECT_EQ(rig.pointing_stops, 1);
    EXPECT_EQ(rig.pointing_resumes, 1);
    EXPECT_TRUE(log.has("[t] Starting for device A"));
    EXPECT_FALSE(log.has("Start abandoned"));
}

TEST(DemoSlot, ParametersReachOnlyARunningRunnerAndOnlyTheNewest) {
    SlotRig rig;
    rig.slot.set_params(TestParams{7});  // nobody receives: lost
    auto first = rig.start("A", 25);
    finish(first);
    auto r = rig.runner(0);
    ASSERT_TRUE(eventually([&] { return r->running->fired(); }));
    EXPECT_EQ(r->initial, 25);
    EXPECT_EQ(r->params->changed(), std::nullopt) << "the first value counts as seen";
    rig.slot.set_params(TestParams{1});
    rig.slot.set_params(TestParams{2});
    rig.slot.set_params(TestParams{3});
    const auto got = r->params->changed();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value, 3);
    EXPECT_EQ(r->params->changed(), std::nullopt);
    r->gate->fire();
    auto s = rig.stop();
    finish(s);
}

TEST(DemoSlot, ARunnerThatEndedOnItsOwnLeavesTheSlotUntilTheNextStop) {
    hub_test::LogFile log;
    SlotRig rig;
    auto first = rig.start("A", 1, true);
    finish(first);
    ASSERT_TRUE(eventually([&] { return rig.runners() == 1 && rig.runner(0)->ended.load(); }));
    rig.slot.set_params(TestParams{9});  // its receiver is gone: nothing happens
    auto s = rig.stop();
    finish(s);
    EXPECT_EQ(log.count("[t] Stopped"), 2u) << "the start's own stop and this one";
}

TEST(DemoParams, ACellWithoutReceiversOrClosedTakesNothing) {
    device_manager::demos::ParamSender<TestParams> sender(TestParams{1});
    EXPECT_FALSE(sender.set(TestParams{2}));
    {
        auto receiver = sender.receiver();
        EXPECT_TRUE(sender.set(TestParams{3}));
        EXPECT_EQ(receiver.changed()->value, 3);
    }
    EXPECT_FALSE(sender.set(TestParams{4}));
}

}  // namespace
