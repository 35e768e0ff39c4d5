#include "protocol/detail/async_gate.hpp"

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace {

using korva::protocol::detail::async_gate;
using namespace std::chrono_literals;

const std::string k_waiting_line =
    "async_gate: close() waiting >1s on an in-flight callback: the closing thread likely holds a "
    "lock the callback needs";

TEST(AsyncGate, CloseWithNothingInsideTurnsLaterHandlersAway) {
    async_gate gate;
    ASSERT_TRUE(gate.enter());
    gate.leave();
    gate.close();
    EXPECT_FALSE(gate.enter());
    {
        async_gate::pass pass(gate);
        EXPECT_FALSE(pass);
    }
    gate.close();  // a second close returns as well
}

TEST(AsyncGate, CloseFromInsideTheHandlerReturnsAtOnce) {
    async_gate gate;
    {
        async_gate::pass pass(gate);
        ASSERT_TRUE(pass);
        gate.close();
        EXPECT_FALSE(gate.enter());
    }
    // The handler has left: a close from another thread does not wait.
    std::async(std::launch::async, [&] { gate.close(); }).get();
}

class AsyncGateHeld : public ::testing::Test {
protected:
    // A handler on its own thread that stays inside until released.
    void hold() {
        handler = std::thread([this] {
            async_gate::pass pass(gate);
            inside = true;
            release.get_future().wait();
        });
        ASSERT_TRUE(korva::test::eventually([&] { return inside.load(); }));
    }
    void TearDown() override {
        if (handler.joinable()) handler.join();
    }

    korva::test::log_capture capture;
    async_gate gate{10ms};
    std::promise<void> release;
    std::atomic<bool> inside{false};
    std::thread handler;
};

TEST_F(AsyncGateHeld, CloseFromAnotherThreadReturnsOnlyAfterTheHandlerLeaves) {
    hold();
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        gate.close();
        closed = true;
    });
    // Turned away as soon as close() has marked the gate.
    ASSERT_TRUE(korva::test::eventually([&] {
        async_gate::pass probe(gate);
        return !probe;
    }));
    EXPECT_FALSE(closed.load());
    release.set_value();
    closer.join();
    EXPECT_TRUE(closed.load());
}

// The leaving handler wakes the closer: with a slice of a minute, a closer
// left to its slice would still be waiting when the bound below runs out.
TEST(AsyncGate, HandlerLeavingWakesAWaitingClose) {
    async_gate gate{60s};
    std::promise<void> release;
    std::atomic<bool> inside{false}, closed{false};
    std::thread handler([&] {
        async_gate::pass pass(gate);
        inside = true;
        release.get_future().wait();
    });
    EXPECT_TRUE(korva::test::eventually([&] { return inside.load(); }));
    std::thread closer([&] {
        gate.close();
        closed = true;
    });
    // Released only once close() has marked the gate, so the closer waits.
    EXPECT_TRUE(korva::test::eventually([&] {
        async_gate::pass probe(gate);
        return !probe;
    }));
    release.set_value();
    handler.join();
    EXPECT_TRUE(korva::test::eventually([&] { return closed.load(); }, 10s));
    closer.join();
}

TEST_F(AsyncGateHeld, CloseLogsOncePerSliceWhileAHandlerStaysInside) {
    hold();
    std::thread closer([&] { gate.close(); });
    ASSERT_TRUE(korva::test::eventually([&] { return capture.count(k_waiting_line) >= 2; }));
    release.set_value();
    closer.join();
    for (const auto& r : capture.records()) {
        EXPECT_EQ(r.message, k_waiting_line);
        EXPECT_EQ(r.severity, korva::core::log::severity::ERROR);
    }
}

}  // namespace
