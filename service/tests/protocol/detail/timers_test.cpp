#include "protocol/detail/timers.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "support/io_thread.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace {

using korva::protocol::repeat;
using korva::protocol::timeout;
using korva::test::eventually;
using namespace std::chrono_literals;

constexpr std::int64_t k_hour_ms = 3'600'000;

class Timers : public ::testing::Test {
protected:
    // Runs `f` on the I/O thread and waits for it.
    template <class F>
    void on_io(F&& f) {
        std::promise<void> done;
        boost::asio::post(io.context(), [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }
    // Everything the I/O thread had queued has run.
    void drain() {
        on_io([] {});
    }
    // Holds the I/O thread until the steady clock has passed `ms`, so that
    // every deadline armed just before is due in the same turn.
    static void let_pass(std::chrono::milliseconds ms) {
        const auto until = std::chrono::steady_clock::now() + ms;
        while (std::chrono::steady_clock::now() < until) {
        }
    }

    korva::test::log_capture capture;
    korva::test::io_thread io;
    std::atomic<int> fired{0};
    std::atomic<int> marker_fired{0};
};

TEST_F(Timers, ZeroPeriodFiresOnceOnTheNextTurnWithItsArgument) {
    int tag = 0;
    std::atomic<void*> seen{nullptr};
    timeout t(
        0, io.context(),
        [&](void* arg) {
            seen = arg;
            ++fired;
        },
        &tag);
    t.start_or_reset();
    ASSERT_TRUE(eventually([&] { return fired == 1; }));
    EXPECT_EQ(seen.load(), &tag);
    EXPECT_FALSE(t.is_armed());
}

TEST_F(Timers, RestartFromInsideTheCallbackStaysArmed) {
    std::unique_ptr<timeout> t;
    t = std::make_unique<timeout>(
        0, io.context(),
        [&](void*) {
            if (++fired == 1) t->start_or_reset();
        },
        nullptr);
    t->start_or_reset();
    ASSERT_TRUE(eventually([&] { return fired == 2; }));
    drain();
    EXPECT_EQ(fired, 2);
    EXPECT_FALSE(t->is_armed());
}

// Two deadlines due in one turn: the first one's callback acts on the second
// while the second one's completion is already queued.
struct due_together_case {
    const char* name;
    std::function<void(timeout&)> act;
    bool still_armed;
};

class TimersDueTogether : public Timers, public ::testing::WithParamInterface<due_together_case> {};

TEST_P(TimersDueTogether, TheQueuedExpiryOfTheSecondDoesNothing) {
    std::optional<timeout> second;
    timeout first(
        0, io.context(),
        [&](void*) {
            GetParam().act(*second);
            boost::asio::post(io.context(), [&] { ++marker_fired; });
        },
        nullptr);
    second.emplace(
        1, io.context(), [&](void*) { ++fired; }, nullptr);
    on_io([&] {
        first.start_or_reset();
        second->start_or_reset();
        let_pass(5ms);
    });
    ASSERT_TRUE(eventually([&] { return marker_fired == 1; }));
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(second->is_armed(), GetParam().still_armed);
}

INSTANTIATE_TEST_SUITE_P(
    Actions, TimersDueTogether,
    ::testing::Values(due_together_case{"Restart", [](timeout& t) { t.start_or_reset(k_hour_ms); },
                                        true},
                      due_together_case{"Stop", [](timeout& t) { t.stop(); }, false},
                      due_together_case{"StopKeepingItsWait",
                                        [](timeout& t) { t.stop_keeping_wait(); }, false},
                      due_together_case{"StopKeepingItsWaitThenRestart",
                                        [](timeout& t) {
                                            t.stop_keeping_wait();
                                            t.start_or_reset(k_hour_ms);
                                        },
                                        true},
                      due_together_case{"Detach", [](timeout& t) { t.detach(); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop that keeps its wait, then a start: the wait in flight serves a
// later expiry and is replaced for an earlier one; either way the deadline
// fires once.
TEST_F(Timers, AStartAfterAStopKeepingTheWaitFiresOnce) {
    for (const std::int64_t first_ms : {std::int64_t{0}, k_hour_ms}) {
        fired = 0;
        timeout t(
            first_ms, io.context(), [&](void*) { ++fired; }, nullptr);
        on_io([&] {
            t.start_or_reset();
            t.stop_keeping_wait();
            EXPECT_FALSE(t.is_armed());
            t.start_or_reset(0);
        });
        ASSERT_TRUE(eventually([&] { return fired == 1; })) << first_ms;
        drain();
        EXPECT_EQ(fired, 1) << first_ms;
        EXPECT_FALSE(t.is_armed());
    }
}

TEST_F(Timers, StopInsideAPeriodicCallbackEndsTheTicks) {
    std::unique_ptr<repeat> r;
    r = std::make_unique<repeat>(
        0, io.context(),
        [&](void*) {
            if (++fired == 3) r->stop();
        },
        nullptr);
    r->start();
    ASSERT_TRUE(eventually([&] { return fired == 3 && !r->is_armed(); }));
    drain();
    EXPECT_EQ(fired, 3);
}

// A periodic timer whose first callback is running and stays inside until
// released.
class TimersBlocked : public Timers {
protected:
    void SetUp() override {
        r.start();
        ASSERT_TRUE(eventually([&] { return fired == 1; }));
    }
    // Never leaves the callback stuck, whatever the test did.
    void TearDown() override {
        try {
            release.set_value();
        } catch (const std::future_error&) {
        }
    }

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> finished{false};
    repeat r{0, io.context(),
             [this](void*) {
                 ++fired;
                 released.wait();
                 finished = true;
             },
             nullptr};
};

TEST_F(TimersBlocked, StopFromAnotherThreadLetsTheRunningCallbackFinish) {
    r.stop();
    release.set_value();
    ASSERT_TRUE(eventually([&] { return finished.load(); }));
    drain();
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(r.is_armed());
}

TEST_F(TimersBlocked, DetachFromAnotherThreadWaitsForTheRunningCallback) {
    std::atomic<bool> detached{false};
    std::thread closer([&] {
        r.detach();
        detached = true;
    });
    EXPECT_FALSE(detached.load());
    release.set_value();
    closer.join();
    EXPECT_TRUE(finished.load());
}

TEST_F(Timers, StopThenStartGivesAFreshPeriod) {
    timeout t(
        k_hour_ms, io.context(), [&](void*) { ++fired; }, nullptr);
    t.start_or_reset();
    t.stop();
    EXPECT_FALSE(t.is_armed());
    t.start_or_reset(0);
    ASSERT_TRUE(eventually([&] { return fired == 1; }));
}

TEST_F(Timers, DetachFromInsideTheCallbackReturnsAndLaterArmsAreRefused) {
    std::atomic<bool> finished{false};
    std::unique_ptr<timeout> t;
    t = std::make_unique<timeout>(
        0, io.context(),
        [&](void*) {
            t->detach();
            ++fired;
            finished = true;
        },
        nullptr);
    t->start_or_reset();
    ASSERT_TRUE(eventually([&] { return finished.load(); }));
    t->start_or_reset();
    t->start_or_reset(0);
    drain();
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(t->is_armed());
    EXPECT_EQ(capture.count("Condition \"_detached\" is true.\ntimer armed after detach(): the "
                            "owning handle is gone"),
              2u);
}

TEST_F(Timers, DestroyingTheHandleFromInsideItsCallbackLetsTheCallbackEnd) {
    std::atomic<bool> finished{false};
    std::unique_ptr<repeat> r;
    r = std::make_unique<repeat>(
        0, io.context(),
        [&](void*) {
            r.reset();
            ++fired;
            finished = true;
        },
        nullptr);
    r->start();
    ASSERT_TRUE(eventually([&] { return finished.load(); }));
    drain();
    EXPECT_EQ(fired, 1);
}

TEST_F(Timers, AGoneOwnerSilencesTheTimer) {
    auto owner = std::make_shared<int>(0);
    timeout t(
        0, io.context(), [&](void*) { ++fired; }, nullptr);
    t.bind_owner(owner);
    t.start_or_reset();
    ASSERT_TRUE(eventually([&] { return fired == 1; }));
    owner.reset();
    t.start_or_reset();
    ASSERT_TRUE(eventually([&] { return !t.is_armed(); }));
    drain();
    EXPECT_EQ(fired, 1);
}

TEST_F(Timers, AnOverflowingPeriodSaturatesInsteadOfFiring) {
    timeout t(
        0, io.context(), [&](void*) { ++fired; }, nullptr);
    timeout marker(
        1, io.context(), [&](void*) { ++marker_fired; }, nullptr);
    t.start_or_reset(std::numeric_limits<std::int64_t>::max());
    marker.start_or_reset();
    ASSERT_TRUE(eventually([&] { return marker_fired == 1; }));
    drain();
    EXPECT_EQ(fired, 0);
    EXPECT_TRUE(t.is_armed());
}

TEST_F(Timers, AnEmptyCallbackIsReportedAndItsExpiriesDoNothing) {
    timeout t(0, io.context(), {}, nullptr);
    EXPECT_EQ(capture.count("callback is nullptr: nothing will trigger on timer expiry"), 1u);
    t.start_or_reset();
    ASSERT_TRUE(eventually([&] { return !t.is_armed(); }));
}

}  // namespace
