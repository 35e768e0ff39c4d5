// The service version gate, the retry schedule on a paused clock, and the
// exit step: every undo runs, each sees the time left, and one that never
// ends does not hold the exit past its bound.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "features/undo.hpp"
#include "features/version_gate.hpp"
#include "support/fake_app.hpp"
#include "support/paused_clock.hpp"

namespace feature_undo_test {

using namespace std::chrono_literals;
using device_manager::framework::Task;
namespace undo = device_manager::features::undo;
namespace version_gate = device_manager::features::version_gate;

TEST(FeatureUndo, TheVersionGateNeedsThreeFiveThreeAndNoDemofairBuild) {
    struct Case {
        const char* version;
        bool passes;
    };
    for (const auto& c : std::vector<Case>{{"3.5.3", true},
                                          {"4.0.0", true},
                                          {"3.5.10", true},
                                          {"3.6.0-rc1", true},
                                          {"3.5.2", false},
                                          {"3.4.9", false},
                                          {"2.9.99", false},
                                          {"3.6.0-demofair", false},
                                          {"demofair", false},
                                          {"", false},
                                          {"garbage", false}})
        EXPECT_EQ(version_gate::passes(c.version), c.passes) << c.version;
}

class FeatureUndoClock : public ::testing::Test {
protected:
    void SetUp() override {
        undo::reset_for_test();
        undo::set_clock_for_test(clock);
    }
    void TearDown() override {
        undo::reset_for_test();
        undo::set_clock_for_test(nullptr);
    }
    std::shared_ptr<hub_test::PausedClock> clock = std::make_shared<hub_test::PausedClock>();
    hub_test::FakeApp app;
};

TEST_F(FeatureUndoClock, RetriesAfterEachPauseUntilOneLands) {
    auto attempts = std::make_shared<std::atomic<int>>(0);
    auto landed = std::make_shared<std::atomic<int>>(-1);
    auto attempt = [attempts]() -> Task<bool> { co_return ++*attempts == 3; };
    auto run = [](std::function<Task<bool>()> a, std::shared_ptr<std::atomic<int>> out) -> Task<void> {
        *out = co_await undo::retry_on_schedule(std::move(a)) ? 1 : 0;
    };
    app.runtime().spawn(run(attempt, landed));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(clock->wait_for_pauses(undo::retry_pauses[i]));
        EXPECT_EQ(*attempts, i) << "no attempt before its pause ended";
        clock->advance(undo::retry_pauses[i]);
    }
    ASSERT_TRUE(hub_test::eventually([&] { return *landed != -1; }));
    EXPECT_EQ(*landed, 1);
    EXPECT_EQ(*attempts, 3);
}

TEST_F(FeatureUndoClock, FourFailedRetriesEndTheScheduleAndQuittingEndsItEarly) {
    auto attempts = std::make_shared<std::atomic<int>>(0);
    auto result = std::make_shared<std::atomic<int>>(-1);
    auto attempt = [attempts]() -> Task<bool> {
        ++*attempts;
        co_return false;
    };
    auto run = [](std::function<Task<bool>()> a, std::shared_ptr<std::atomic<int>> out) -> Task<void> {
        *out = co_await undo::retry_on_schedule(std::move(a)) ? 1 : 0;
    };
    app.runtime().spawn(run(attempt, result));
    for (const auto pause : undo::retry_pauses) {
        ASSERT_TRUE(clock->wait_for_pauses(pause));
        clock->advance(pause);
    }
    ASSERT_TRUE(hub_test::eventually([&] { return *result != -1; }));
    EXPECT_EQ(*result, 0);
    EXPECT_EQ(*attempts, 4);

    // A schedule waiting when the exit begins ends without another attempt.
    *result = -1;
    *attempts = 0;
    app.runtime().spawn(run(attempt, result));
    ASSERT_TRUE(clock->wait_for_pauses(undo::retry_pauses[0]));
    app.run(undo::run_exit_undos(0ms));
    ASSERT_TRUE(hub_test::eventually([&] { return *result != -1; }));
    EXPECT_EQ(*result, 0);
    EXPECT_EQ(*attempts, 0);
    EXPECT_TRUE(undo::quitting());
}

TEST_F(FeatureUndoClock, TheExitStepRunsEveryUndoWithTheTimeLeftAndEndsAtItsBound) {
    auto seen = std::make_shared<std::vector<std::chrono::milliseconds>>();
    auto mutex = std::make_shared<std::mutex>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    undo::add_exit_undo("first", [seen, mutex](undo::ExitBudget b) -> Task<void> {
        std::lock_guard l(*mutex);
        seen->push_back(b.left());
        co_return;
    });
    // Replaced under the same name: only the second one runs.
    undo::add_exit_undo("second", [](undo::ExitBudget) -> Task<void> {
        ADD_FAILURE() << "the replaced undo ran";
        co_return;
    });
    undo::add_exit_undo("second", [seen, mutex](undo::ExitBudget b) -> Task<void> {
        std::lock_guard l(*mutex);
        seen->push_back(b.left());
        co_return;
    });
    // Never ends on its own: the exit leaves it at the bound.
    auto never = std::make_shared<device_manager::framework::OneShot>();
    undo::add_exit_undo("stuck", [never](undo::ExitBudget) -> Task<void> { co_await never->wait(); });

    auto exit_step = [](std::shared_ptr<std::atomic<bool>> done) -> Task<void> {
        co_await undo::run_exit_undos();
        *done = true;
    };
    app.runtime().spawn(exit_step(finished));
    ASSERT_TRUE(clock->wait_for_pauses(undo::exit_bound));
    {
        std::lock_guard l(*mutex);
        EXPECT_EQ(*seen, (std::vector<std::chrono::milliseconds>{2000ms, 2000ms}));
    }
    EXPECT_FALSE(*finished) << "ended while an undo still ran";
    clock->advance(undo::exit_bound);
    EXPECT_TRUE(hub_test::eventually([&] { return finished->load(); }));
    never->fire();
}

TEST_F(FeatureUndoClock, TheBudgetCountsDownOnTheClockAndNeverGivesZero) {
    const undo::ExitBudget budget(clock, clock->now() + 2000ms);
    EXPECT_EQ(budget.left(), 2000ms);
    clock->advance(1500ms);
    EXPECT_EQ(budget.left(), 500ms);
    EXPECT_FALSE(budget.spent());
    clock->advance(600ms);
    EXPECT_EQ(budget.left(), 1ms);
    EXPECT_TRUE(budget.spent());
}

}  // namespace feature_undo_test
