#include "service/main_loop.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/events/rate_events.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"
#include "support/loop_harness.hpp"
#include "support/wait.hpp"

namespace korva::service {
namespace {

using events::event;
using events::sim_cmd_dropped_event_data;
using events::system_rate_info_data;
using core::log::severity;

constexpr std::int64_t us = 1000;
constexpr std::int64_t ms = 1'000'000;
// Beyond the 31250 ns period of the default 32000 Hz cap.
constexpr std::int64_t spacing = 40 * us;

std::vector<std::string> messages_at(const test::log_capture& logs, severity s,
                                     const std::string& prefix = "[main_loop]") {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
        if (r.severity == s && r.message.starts_with(prefix)) out.push_back(r.message);
    return out;
}

class MainLoop : public ::testing::Test {
protected:
    // Holds the loop thread in a tick and fills the in-flight cap; returns
    // the time of the last wake-up.
    std::int64_t fill_in_flight(std::int64_t from) {
        h.hold();
        std::int64_t t = from;
        const auto cap = h.settings.in_flight_cap.load();
        for (std::int32_t i = 0; i < cap; ++i, t += spacing) {
            h.at(t);
            h.loop->schedule_tick();
        }
        EXPECT_TRUE(h.wait_held());
        EXPECT_EQ(h.loop->in_flight(), cap);
        return t - spacing;
    }
    // `n` dropped wake-ups, `step` apart after `from`; the time of the last.
    std::int64_t drop(std::int32_t n, std::int64_t from, std::int64_t step = spacing) {
        for (std::int32_t i = 1; i <= n; ++i) {
            h.at(from + i * step);
            h.loop->schedule_tick();
        }
        return from + n * step;
    }
    std::size_t drop_events() const { return h.seen.count("session-command-dropped"); }

    test::log_capture logs;
    test::loop_harness h;
};

TEST_F(MainLoop, WakeUpWithinTheCapPeriodIsAbsorbed) {
    h.at(1 * ms);
    h.loop->schedule_tick();
    h.at(1 * ms + 10 * us);
    h.loop->schedule_tick();
    ASSERT_TRUE(h.wait_ticks(1));
    ASSERT_TRUE(h.wait_idle());
    const auto w = h.loop->wake_ups();
    EXPECT_EQ(w.dispatched, 1u);
    EXPECT_EQ(w.absorbed, 1u);
    EXPECT_EQ(w.dropped, 0u);
    EXPECT_EQ(h.ticks(), 1u);
}

TEST_F(MainLoop, FirstDropIsReportedAtOnceAndLaterOnesByTheFirstAfterThePeriod) {
    const auto last = fill_in_flight(1 * ms);
    drop(1, last);
    EXPECT_EQ(h.loop->wake_ups().dropped, 1u);
    EXPECT_EQ(messages_at(logs, severity::DEBUG),
              (std::vector<std::string>{
                  "[main_loop] 1 tick wake-ups dropped in last 10000ms - adaptive cap now 32000 Hz "
                  "(ceiling 32000 Hz, floor 1000 Hz). Forces still update via the in-flight tick."}));

    // Counted without a report until the period has passed.
    const auto report_ms = (last + spacing) / ms;
    drop(2, (report_ms + 1) * ms, 1 * ms);
    drop(1, (report_ms + 10000) * ms - spacing);
    EXPECT_EQ(messages_at(logs, severity::DEBUG).size(), 2u);
    EXPECT_TRUE(messages_at(logs, severity::DEBUG).back().starts_with(
        "[main_loop] 3 tick wake-ups dropped in last 10000ms"));

    h.release();
    ASSERT_TRUE(h.wait_ticks(30));
    ASSERT_TRUE(h.wait_idle());
    EXPECT_EQ(h.ticks(), 30u);
    const auto seen = h.seen.seen();
    std::vector<std::string> drops;
    for (const auto& e : seen)
        if (e.name == "session-command-dropped") drops.push_back(e.envelope);
    ASSERT_EQ(drops.size(), 2u);
    EXPECT_EQ(drops[0],
              R"x({"name":"session-command-dropped","category":"session","level":"notice",)x"
              R"x("data":{"session_id":"","command":"tick_backpressure","drop_count":1},)x"
              R"x("message":"1 tick wake-ups dropped in 10000ms - main_loop adaptive cap )x"
              R"x((current_hz=32000, ceiling_hz=32000)"})x");
    EXPECT_NE(drops[1].find(R"("drop_count":3})"), std::string::npos);
}

TEST_F(MainLoop, ClockReadingZeroIsATimeLikeAnyOther) {
    // The drop report is stamped at 0 ms; the next drop is within its period.
    h.settings.in_flight_cap.store(5);
    const auto last = fill_in_flight(spacing);
    drop(2, last);
    EXPECT_EQ(messages_at(logs, severity::DEBUG).size(), 1u);
    EXPECT_EQ(h.loop->wake_ups().dropped, 2u);
}

TEST_F(MainLoop, AdaptiveCapHalvesOnABurstAndRecoversBelowTheCongestedRate) {
    h.settings.adaptive_enabled.store(true);
    auto t = drop(199, fill_in_flight(1 * ms));
    EXPECT_EQ(h.loop->rate_cap_hz(), 32000u);
    t = drop(1, t);
    EXPECT_EQ(h.loop->rate_cap_hz(), 16000u);
    EXPECT_EQ(messages_at(logs, severity::WARNING),
              (std::vector<std::string>{"[main_loop] back-pressure: lowering dispatch rate 32000 "
                                        "-> 16000 Hz (200 drops in burst, learned ceiling 32000 "
                                        "Hz)"}));
    h.release();
    ASSERT_TRUE(h.wait_idle());

    // Exactly recovery_ms of quiet is not enough.
    h.at(t + 500 * ms);
    h.loop->schedule_tick();
    EXPECT_EQ(h.loop->rate_cap_hz(), 16000u);

    std::vector<std::uint32_t> caps;
    for (int i = 0; i < 14; ++i) {
        t += 501 * ms;
        ASSERT_TRUE(h.tick_at(t));
        caps.push_back(h.loop->rate_cap_hz());
    }
    EXPECT_EQ(caps, (std::vector<std::uint32_t>{17000, 18000, 19000, 20000, 21000, 22000, 23000,
                                                24000, 25000, 26000, 27000, 28000, 28800, 28800}));
    const auto infos = messages_at(logs, severity::INFO, "[main_loop] dispatch-rate recovery");
    ASSERT_EQ(infos.size(), 13u);
    EXPECT_EQ(infos.front(), "[main_loop] dispatch-rate recovery: 16000 -> 17000 Hz (+1000 Hz "
                             "step, target 28800 Hz, no drops for 501 ms)");

    // Switched off, the cap is the ceiling again at the next wake-up.
    h.settings.adaptive_enabled.store(false);
    h.at(t + 1 * ms);
    h.loop->schedule_tick();
    EXPECT_EQ(h.loop->rate_cap_hz(), 32000u);
}

TEST_F(MainLoop, AdaptiveCapStopsAtTheFloor) {
    h.settings.adaptive_enabled.store(true);
    h.settings.floor_hz.store(20000);
    constexpr std::int64_t slow = 100 * us;  // beyond the 50 µs period of 20000 Hz
    auto t = drop(200, fill_in_flight(1 * ms), slow);
    EXPECT_EQ(h.loop->rate_cap_hz(), 20000u);
    drop(400, t, slow);
    EXPECT_EQ(h.loop->rate_cap_hz(), 20000u);
    EXPECT_EQ(messages_at(logs, severity::WARNING).size(), 1u);
}

TEST_F(MainLoop, OddDispatchSettingsKeepACapAboveZero) {
    struct odd_case {
        const char* what;
        std::uint32_t ceiling_hz;
        std::uint32_t floor_hz;
        std::uint32_t backoff_pct;
        std::uint32_t cap_after_burst;
        std::uint32_t cap_after_recovery;
    };
    const odd_case cases[] = {
        {"floor above ceiling", 1000, 100000, 90, 1000, 1000},
        {"floor 0 at 1 Hz", 1, 0, 90, 1, 1},
        // learned ceiling × percent overflows 32 bits
        {"huge ceiling", 4'000'000'000u, 1000, 100, 2'000'000'000u, 2'000'001'000u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::loop_harness loop;
        loop.settings.adaptive_enabled.store(true);
        loop.settings.ceiling_hz.store(c.ceiling_hz);
        loop.settings.floor_hz.store(c.floor_hz);
        loop.settings.backoff_pct.store(c.backoff_pct);
        loop.settings.in_flight_cap.store(1);
        loop.settings.burst_reset_ms.store(10'000);
        loop.settings.recovery_ms.store(60'000);
        // The ticker's start reads the ceiling, as after a start configuration.
        boost::asio::io_context io;
        loop.loop->start_lower_bound_ticker(io);
        loop.hold();
        std::int64_t t = 2'000 * ms;  // beyond a 1 Hz period of the creation time
        loop.at(t);
        loop.loop->schedule_tick();
        ASSERT_TRUE(loop.wait_held());
        for (int i = 0; i < 200; ++i) {
            t += 2'000 * ms;
            loop.at(t);
            loop.loop->schedule_tick();
        }
        EXPECT_EQ(loop.loop->rate_cap_hz(), c.cap_after_burst);
        loop.release();
        ASSERT_TRUE(loop.wait_idle());
        t += 61'000 * ms;
        ASSERT_TRUE(loop.tick_at(t));
        EXPECT_EQ(loop.loop->rate_cap_hz(), c.cap_after_recovery);
        loop.loop->stop_lower_bound_ticker();
    }
}

TEST_F(MainLoop, LoweredCeilingBindsAtTheNextWakeUpEvenWhileAdapting) {
    h.settings.adaptive_enabled.store(true);
    ASSERT_TRUE(h.tick_at(1 * ms));
    h.settings.ceiling_hz.store(1000);
    ASSERT_TRUE(h.tick_at(3 * ms));
    EXPECT_EQ(h.loop->rate_cap_hz(), 1000u);
    // Within 1 ms of that tick: absorbed.
    h.at(3 * ms + 900 * us);
    h.loop->schedule_tick();
    EXPECT_EQ(h.loop->wake_ups().absorbed, 1u);
}

TEST_F(MainLoop, InFlightCapOfOne) {
    h.settings.in_flight_cap.store(1);
    const auto t = fill_in_flight(1 * ms);
    drop(1, t);
    EXPECT_EQ(h.loop->wake_ups().dropped, 1u);
    EXPECT_EQ(h.loop->in_flight(), 1);
}

TEST_F(MainLoop, TickRunsCallbacksByIdThenTheDriverThenTheBus) {
    std::vector<std::string> order;
    struct recording_driver : main_loop::tick_driver {
        explicit recording_driver(test::loop_harness& h, std::vector<std::string>& o)
            : h(h), order(o) {}
        void drive_tick() override {
            order.push_back("driver");
            h.bus.enqueue(event<sim_cmd_dropped_event_data>("from driver", {}));
        }
        test::loop_harness& h;
        std::vector<std::string>& order;
    } driver(h, order);

    std::uint32_t late_id = 0;
    const auto first = h.loop->register_on_tick([&] {
        order.push_back("first");
        h.bus.enqueue(event<sim_cmd_dropped_event_data>("from callback", {}));
        // Registered mid-tick: runs from the next tick.
        if (late_id == 0) late_id = h.loop->register_on_tick([&] { order.push_back("late"); });
    });
    const auto second = h.loop->register_on_tick([&] { order.push_back("second"); });
    EXPECT_EQ(second, first + 1);
    h.loop->set_tick_driver(&driver);
    auto any = h.bus.subscribe_any([&](const events::base_event& e) {
        order.push_back(std::string(e.name()) + " " + e.get_message());
    });

    ASSERT_TRUE(h.tick_at(1 * ms));
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "driver", "system-rate-report ",
                                               "session-command-dropped from callback",
                                               "session-command-dropped from driver"}));
    EXPECT_EQ(late_id, second + 1);

    // Removed ids are never handed out again; an unknown id changes nothing.
    order.clear();
    h.loop->unregister_on_tick(first);
    h.loop->unregister_on_tick(first);
    h.loop->unregister_on_tick(12345);
    h.loop->set_tick_driver(nullptr);
    ASSERT_TRUE(h.tick_at(2 * ms));
    EXPECT_EQ(order, (std::vector<std::string>{"second", "late"}));
    EXPECT_EQ(h.loop->register_on_tick([] {}), late_id + 1);
}

TEST_F(MainLoop, ThrowingStepsAreLoggedAndTheTickGoesOn) {
    std::vector<std::string> order;
    h.loop->register_on_tick([&] {
        order.push_back("thrower");
        throw std::runtime_error("bad callback");
    });
    h.loop->register_on_tick([&] { order.push_back("after"); });
    struct throwing_driver : main_loop::tick_driver {
        void drive_tick() override { throw 42; }
    } driver;
    h.loop->set_tick_driver(&driver);

    ASSERT_TRUE(h.tick_at(1 * ms));
    ASSERT_TRUE(h.tick_at(2 * ms));
    EXPECT_EQ(order, (std::vector<std::string>{"thrower", "after", "thrower", "after"}));
    EXPECT_EQ(h.seen.count("system-rate-report"), 1u);
    EXPECT_EQ(h.loop->in_flight(), 0);
    // Once a second of the loop's clock, whatever keeps throwing.
    EXPECT_EQ(messages_at(logs, severity::ERROR),
              (std::vector<std::string>{
                  "[main_loop] on-tick callback threw: bad callback (0 similar errors suppressed)"}));
    ASSERT_TRUE(h.tick_at(1002 * ms));
    EXPECT_EQ(messages_at(logs, severity::ERROR).back(),
              "[main_loop] on-tick callback threw: bad callback (3 similar errors suppressed)");
    h.loop->set_tick_driver(nullptr);
}

TEST_F(MainLoop, RateReportOnTheFirstTickThenEveryFiveSeconds) {
    struct report_case {
        std::int64_t at_ms;
        std::size_t reports;
    };
    const report_case cases[] = {{1, 1}, {2, 1}, {4999, 1}, {5000, 1}, {5001, 2},
                                 {10000, 2}, {10001, 3}};
    for (const auto& c : cases) {
        ASSERT_TRUE(h.tick_at(c.at_ms * ms));
        EXPECT_EQ(h.seen.count("system-rate-report"), c.reports) << c.at_ms;
    }
}

TEST_F(MainLoop, EachRateReportCoversItsOwnPeriod) {
    const auto rates = [&] {
        const auto seen = h.seen.seen();
        std::vector<std::string> out;
        for (const auto& e : seen)
            if (e.name == "system-rate-report") out.push_back(e.envelope);
        return out;
    };
    ASSERT_TRUE(h.tick_at(1 * ms));
    // Fast ticks at 10 kHz, then one report.
    std::int64_t t = 1 * ms;
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(h.tick_at(t += 100 * us));
    ASSERT_TRUE(h.tick_at(t = 5002 * ms));
    ASSERT_EQ(rates().size(), 2u);
    // Then a quiet period at the 60 Hz lower bound.
    while (t < 10003 * ms) ASSERT_TRUE(h.tick_at(t += 16666 * us));
    const auto all = rates();
    ASSERT_EQ(all.size(), 3u);

    event<system_rate_info_data> quiet("", {});
    ASSERT_TRUE(serialization::serializer<serialization::format::json>::deserialize(
        all[2].substr(all[2].find("\"data\":") + 7), quiet.payload));
    for (const auto hz : {quiet.payload.min_frequency, quiet.payload.max_frequency,
                          quiet.payload.mean_frequency, quiet.payload.median_frequency}) {
        EXPECT_GE(hz, 58u) << all[2];
        EXPECT_LE(hz, 62u) << all[2];
    }
}

TEST_F(MainLoop, TickAfterHoursQuiescedSaturatesItsInterval) {
    ASSERT_TRUE(h.tick_at(1 * ms));
    h.loop->quiesce();
    h.loop->resume();
    // 2^32 µs (71.6 minutes) and 100 µs: a wrapped sample would read as 10 kHz.
    ASSERT_TRUE(h.tick_at(1 * ms + ((std::int64_t{1} << 32) + 100) * us));
    EXPECT_EQ(h.seen.count("system-rate-report"), 2u);
    const auto last = h.seen.seen().back().envelope;
    // Saturated, it lands in the histogram's top bin, the lower bound's 60 Hz.
    EXPECT_NE(last.find(R"("max_frequency":60,)"), std::string::npos) << last;
}

TEST_F(MainLoop, QuiesceStopsTicksUntilResume) {
    ASSERT_TRUE(h.tick_at(1 * ms));
    h.loop->quiesce();
    h.at(2 * ms);
    h.loop->schedule_tick();
    EXPECT_EQ(h.loop->wake_ups().dispatched, 1u);
    h.loop->resume();
    ASSERT_TRUE(h.tick_at(3 * ms));
    EXPECT_EQ(h.ticks(), 2u);
}

TEST_F(MainLoop, QuiesceFromInsideATickLogsAndReturns) {
    bool returned = false;
    h.loop->register_on_tick([&] {
        if (returned) return;
        h.loop->quiesce();
        returned = true;
    });
    ASSERT_TRUE(h.tick_at(1 * ms));
    EXPECT_TRUE(returned);
    EXPECT_EQ(messages_at(logs, severity::ERROR),
              (std::vector<std::string>{"[main_loop] quiesce called from inside a main-loop tick: "
                                        "skipping the wait; teardown continues without tick "
                                        "quiescence"}));
}

TEST_F(MainLoop, QuiesceBehindABlockedTickLogsEverySecondOfWaiting) {
    // A second of waiting is a thousand pauses: the first two seconds pass at
    // once, whatever the load, and the rest at the product's pace.
    std::atomic<int> pauses{0};
    h.pause = [&] {
        if (pauses.fetch_add(1) >= 2000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    h.hold();
    h.at(1 * ms);
    h.loop->schedule_tick();
    ASSERT_TRUE(h.wait_held());
    std::thread quiescing([&] { h.loop->quiesce(); });
    const auto waited = [&](int seconds) {
        return logs.count("[main_loop] quiesce: waited " + std::to_string(seconds) +
                          "s on 1 in-flight tick(s): a tick is stalled or blocked on a lock held "
                          "by the quiescing thread") == 1;
    };
    EXPECT_TRUE(test::eventually([&] { return waited(2); }));
    EXPECT_TRUE(waited(1));
    h.release();
    quiescing.join();
    h.pause = nullptr;
    EXPECT_EQ(h.loop->in_flight(), 0);
}

TEST_F(MainLoop, LowerBoundTickerReadsTheRatesWhenItStarts) {
    EXPECT_EQ(h.loop->histogram_bounds_us(), (std::pair<std::uint32_t, std::uint32_t>{31, 16666}));
    EXPECT_EQ(h.loop->lower_bound_period_ms(), 0);

    // As the start configuration would, after the loop was created.
    h.settings.ceiling_hz.store(20000);
    h.settings.lower_bound_hz.store(100);
    boost::asio::io_context io;
    h.loop->start_lower_bound_ticker(io);
    h.loop->start_lower_bound_ticker(io);
    EXPECT_EQ(h.loop->lower_bound_period_ms(), 10);
    ASSERT_TRUE(h.tick_at(1 * ms));
    EXPECT_EQ(h.loop->histogram_bounds_us(), (std::pair<std::uint32_t, std::uint32_t>{50, 10000}));
    h.loop->stop_lower_bound_ticker();
    h.loop->stop_lower_bound_ticker();
    EXPECT_EQ(h.loop->lower_bound_period_ms(), 0);

    EXPECT_EQ(logs.count("[main_loop] lower-bound ticker starting"), 1u);
    EXPECT_EQ(messages_at(logs, severity::DEBUG),
              (std::vector<std::string>{
                  "[main_loop] start_lower_bound_ticker: already running, skipping"}));
    EXPECT_EQ(logs.count("[main_loop] lower-bound ticker stopping"), 1u);
}

TEST(MainLoopTicker, WakesTheLoopWithoutOtherInput) {
    test::io_thread io;
    test::loop_harness h(false);
    h.settings.lower_bound_hz.store(1000);
    h.loop->start_lower_bound_ticker(io.context());
    EXPECT_TRUE(h.wait_ticks(3));
    h.loop->stop_lower_bound_ticker();
}

TEST(MainLoopInstance, IsOneLoopForTheProcess) {
    auto* loop = main_loop::get_instance();
    EXPECT_EQ(loop, main_loop::get_instance());
    EXPECT_NE(loop->loop_thread(), std::this_thread::get_id());
    EXPECT_EQ(loop->tick_thread(), std::thread::id{});
}

}  // namespace
}  // namespace korva::service
