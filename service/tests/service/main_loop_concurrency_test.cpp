#include "service/main_loop.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/io_thread.hpp"
#include "support/log_capture.hpp"
#include "support/loop_harness.hpp"

namespace korva::service {
namespace {

TEST(MainLoopConcurrency, WakeUpStormNeverExceedsTheInFlightCapAndLosesNoCount) {
    constexpr int threads = 6;
    constexpr int calls_each = 20'000;
    test::log_capture quiet;  // before any thread of the loop logs
    test::loop_harness h(false);
    h.settings.in_flight_cap.store(3);
    h.settings.adaptive_enabled.store(true);
    std::atomic<std::int32_t> most_in_flight{0};
    h.loop->register_on_tick([&] {
        const auto now = h.loop->in_flight();
        auto seen = most_in_flight.load();
        while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
        }
    });
    // Registering and removing callbacks while ticks copy them.
    std::atomic<bool> churn{true};
    std::thread registrar([&] {
        while (churn.load()) h.loop->unregister_on_tick(h.loop->register_on_tick([] {}));
    });

    std::vector<std::thread> wakers;
    for (int t = 0; t < threads; ++t)
        wakers.emplace_back([&] {
            for (int i = 0; i < calls_each; ++i) h.loop->schedule_tick();
        });
    for (auto& w : wakers) w.join();
    churn.store(false);
    registrar.join();
    h.loop->quiesce();

    const auto w = h.loop->wake_ups();
    EXPECT_EQ(w.dispatched + w.absorbed + w.dropped, std::uint64_t{threads} * calls_each);
    EXPECT_GT(w.dispatched, 0u);
    EXPECT_LE(most_in_flight.load(), 3);
    EXPECT_EQ(h.loop->in_flight(), 0);
    EXPECT_LE(h.ticks(), w.dispatched);
}

TEST(MainLoopConcurrency, TickerStopsWhileItsExpiriesWakeTheLoop) {
    test::log_capture quiet;
    test::io_thread io;
    test::loop_harness h(false);
    h.settings.lower_bound_hz.store(1000);
    // Wake-ups from this thread contend for the loop's mutex with the ticker's.
    std::atomic<bool> waking{true};
    std::thread waker([&] {
        while (waking.load()) h.loop->schedule_tick();
    });
    for (int i = 0; i < 50; ++i) {
        h.loop->start_lower_bound_ticker(io.context());
        std::this_thread::yield();
        h.loop->stop_lower_bound_ticker();
    }
    waking.store(false);
    waker.join();
    EXPECT_EQ(h.loop->lower_bound_period_ms(), 0);
}

}  // namespace
}  // namespace korva::service
