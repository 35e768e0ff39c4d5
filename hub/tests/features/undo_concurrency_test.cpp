// The exit step and the retry schedule on a runtime of four workers and the
// steady clock: undos that end at once on other workers, and schedules that
// the quit ends from another thread, while the step arms its own wait.
#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "features/undo.hpp"
#include "framework/runtime.hpp"
#include "support/fake_app.hpp"

namespace undo_concurrency_test {

using device_manager::framework::Task;
namespace undo = device_manager::features::undo;

TEST(UndoConcurrency, UndosEndingOnOtherWorkersAndQuitEndedSchedulesLeaveTheExitStepWhole) {
    device_manager::framework::Runtime runtime{4};
    for (int round = 0; round < 50; ++round) {
        undo::reset_for_test();
        auto ended = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < 8; ++i)
            undo::add_exit_undo("undo " + std::to_string(i), [](undo::ExitBudget) -> Task<void> { co_return; });
        // Schedules waiting out their first pause when the quit comes.
        for (int i = 0; i < 4; ++i)
            runtime.spawn([](std::shared_ptr<std::atomic<int>> n) -> Task<void> {
                const bool landed = co_await undo::retry_on_schedule([]() -> Task<bool> { co_return false; });
                EXPECT_FALSE(landed);
                ++*n;
            }(ended));
        runtime.block_on(undo::run_exit_undos());
        ASSERT_TRUE(hub_test::eventually([&] { return ended->load() == 4; })) << "round " << round;
    }
    undo::reset_for_test();
}

}  // namespace undo_concurrency_test
