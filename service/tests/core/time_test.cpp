#include "core/time.hpp"

#include <chrono>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

namespace {

namespace frame = korva::core::time;
using std::chrono::steady_clock;

// A wall-clock step must not reach the tick length.
static_assert(std::is_same_v<decltype(frame::_lastFrameTime), steady_clock::time_point>);

// Each test runs on a thread of its own, whose frame time is untouched.
template <class F>
void on_new_thread(F f) {
    std::thread(f).join();
}

TEST(FrameTime, FirstUpdateOfAThreadIsNeverNegative) {
    on_new_thread([] {
        EXPECT_EQ(frame::delta_time, 0.0);
        frame::update();
        EXPECT_GE(frame::delta_time, 0.0);
    });
}

TEST(FrameTime, UpdateMeasuresTheTimeSinceThePreviousOne) {
    on_new_thread([] {
        frame::_lastFrameTime = steady_clock::now() - std::chrono::milliseconds(1);
        frame::update();
        EXPECT_GE(frame::delta_time, 0.001);

        const auto previous = frame::_lastFrameTime;
        frame::update();
        EXPECT_GE(frame::_lastFrameTime, previous);
        EXPECT_GE(frame::delta_time, 0.0);
    });
}

TEST(FrameTime, ConsecutiveUpdatesNeverGiveANegativeDelta) {
    on_new_thread([] {
        for (int i = 0; i < 10000; ++i) {
            frame::update();
            ASSERT_GE(frame::delta_time, 0.0) << "update " << i;
        }
    });
}

TEST(FrameTime, EachThreadKeepsItsOwnDelta) {
    on_new_thread([] {
        frame::_lastFrameTime = steady_clock::now() - std::chrono::seconds(1);
        frame::update();
        ASSERT_GE(frame::delta_time, 1.0);

        on_new_thread([] { EXPECT_EQ(frame::delta_time, 0.0); });
        EXPECT_GE(frame::delta_time, 1.0);
    });
}

}  // namespace
