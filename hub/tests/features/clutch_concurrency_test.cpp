// Holders arming and releasing the clutch from eight tasks at once while
// grip frames arrive and the panel starts and stops: the arming is shared,
// every arming is disarmed once, and the state ends disarmed.
#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "features/clutch_stub.hpp"
#include "framework/runtime.hpp"
#include "support/paused_clock.hpp"

namespace clutch_concurrency_test {

namespace ca = device_manager::features::clutch_arm;
using Strings = std::vector<std::string>;

TEST(ClutchConcurrency, HoldersFromEightTasksShareOneArmingWhileFramesArriveAndThePanelComesAndGoes) {
    hub_test::ClutchStub c;
    constexpr int rounds = 15;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> holders;
    for (int t = 0; t < 8; ++t)
        holders.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                if (c.acquire(false)) c.release();
                else ++failures;
            }
        });
    std::thread panel([&] {
        for (int i = 0; i < rounds; ++i) {
            (void)c.invoke("clutch_record_start");
            (void)c.invoke("clutch_record_stop");
        }
    });
    std::thread frames([&] {
        bool b = false;
        while (!done) {
            auto batch = std::make_shared<std::vector<device_manager::triggers::GripReading>>(1);
            (*batch)[0].device_id = "grip0";
            (*batch)[0].buttons.b = (b = !b);
            {
                std::lock_guard l(c.cell->mutex);
                if (c.cell->manager.grip_stream) c.cell->manager.grip_stream->sender().send(std::move(batch));
            }
            // At a grip's pace: a stream sent flat out keeps the reader's
            // task from ever suspending, which starves the commands that
            // share its executor.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (auto& h : holders) h.join();
    panel.join();
    done = true;
    frames.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(ca::HOLDERS.load(), 0u);
    EXPECT_FALSE(ca::PANEL_HELD.load());
    EXPECT_FALSE(ca::ANNOUNCED.load());
    EXPECT_TRUE(hub_test::eventually([&] { return !ca::ENGAGED_ANNOUNCED.load(); }));
    // Every arming was disarmed, one at a time.
    std::size_t posts = 0, deletes = 0;
    for (const auto& r : c.sent()) {
        if (r.starts_with("POST")) {
            EXPECT_EQ(posts++, deletes) << "armed twice without a disarm";
        }
        if (r.starts_with("DELETE")) {
            EXPECT_EQ(++deletes, posts) << "disarmed without an arming";
        }
    }
    EXPECT_EQ(posts, deletes);
    EXPECT_GE(posts, 1u);
    const auto armed = c.events("navigation-armed");
    ASSERT_EQ(armed.size(), 2 * posts);
    for (std::size_t i = 0; i < armed.size(); ++i) EXPECT_EQ(armed[i], i % 2 == 0) << i;
}

// With no grip to read, the watch pauses before it looks again; an abort
// that comes from another worker as a pause ends must meet that pause on
// the watch's own strand, not cancel a timer its task is letting go of.
TEST(ClutchConcurrency, AWatchAbortedAsItsPauseEndsStopsOnItsOwnStrand) {
    using namespace std::chrono_literals;
    device_manager::triggers::reset_trigger_manager_for_test();
    auto clock = std::make_shared<hub_test::PausedClock>();
    device_manager::features::undo::set_clock_for_test(clock);
    {
        device_manager::framework::Runtime rt(4);
        for (int i = 0; i < 200; ++i) {
            // From a worker, as an arming starts it.
            rt.block_on([]() -> device_manager::framework::Task<int> {
                ca::start_grip_watch(co_await boost::asio::this_coro::executor);
                co_return 0;
            }());
            ASSERT_TRUE(clock->wait_for_pauses(500ms));
            std::thread ending([&] { clock->advance(500ms); });
            ca::stop_grip_watch();
            ending.join();
        }
    }
    device_manager::features::undo::set_clock_for_test(nullptr);
}

}  // namespace clutch_concurrency_test
