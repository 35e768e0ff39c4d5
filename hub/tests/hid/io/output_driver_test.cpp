#include "hid/io/output_driver.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "hid/io/recording_driver.hpp"

namespace {

namespace io = device_manager::hid::io;
using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

// An output thread over a recording driver; its key() calls wait at the
// log's gate, which holds the thread busy while a test queues.
struct Rig {
    std::shared_ptr<hub_test::DriverLog> log = std::make_shared<hub_test::DriverLog>();
    std::shared_ptr<hub_test::HeldClock> clock = std::make_shared<hub_test::HeldClock>();
    std::unique_ptr<io::ChannelOutputDriver> out;

    explicit Rig(bool held_clock = true) {
        auto made = io::create_threaded_driver(std::make_unique<hub_test::RecordingDriver>(log),
                                               held_clock ? std::shared_ptr<io::PacingClock>(clock)
                                                          : io::steady_pacing_clock());
        EXPECT_TRUE(made) << made.error();
        out = std::move(*made);
    }
    // The thread busy in a key release (held nothing) until `open`.
    void hold_busy() {
        log->close_gate();
        out->key({io::KeyCode::Name::Escape, 0}, io::InputDirection::Release);
        ASSERT_TRUE(log->wait_at_gate()) << "the output thread never reached the key";
    }
    void open() { log->open_gate(); }
    Calls finish() {
        EXPECT_TRUE(out->drain(std::chrono::steady_clock::now() + 30s)) << "the output thread did not end";
        out.reset();
        return log->snapshot();
    }
};

const std::string busy = "key Escape Release";

TEST(OutputLoop, QueuedMovesOfOneModeMergeAndModesKeepTheirOrder) {
    Rig rig;
    rig.hold_busy();
    for (int i = 0; i < 10; ++i) rig.out->move_mouse(1, 0, io::CoordinateMode::Relative);
    rig.out->move_mouse(100, 100, io::CoordinateMode::Absolute);
    rig.out->move_mouse(200, 150, io::CoordinateMode::Absolute);
    rig.out->move_mouse(5, -3, io::CoordinateMode::Relative);
    rig.open();
    EXPECT_EQ(rig.finish(), (Calls{busy, "move 10 0 Relative", "move 200 150 Absolute", "move 5 -3 Relative", "dropped"}));
}

TEST(OutputLoop, ScrollGoesOutAtOnceAfterAQuietPeriodThenAtMostOnceEvery8ms) {
    Rig rig;
    rig.clock->set(100ms);
    rig.out->scroll(1, io::ScrollAxis::Vertical);
    ASSERT_TRUE(rig.log->wait_for(1));
    EXPECT_EQ(rig.log->snapshot(), (Calls{"scroll 1 Vertical"}));
    rig.hold_busy();
    for (int i = 0; i < 4; ++i) rig.out->scroll(1, io::ScrollAxis::Vertical);
    rig.clock->set(102ms);
    rig.open();
    ASSERT_TRUE(rig.clock->wait_for_sleeper(108ms)) << "the thread never paced the held scroll";
    EXPECT_EQ(rig.log->snapshot(), (Calls{"scroll 1 Vertical", busy}));
    rig.clock->set(108ms);
    ASSERT_TRUE(rig.log->wait_for(3));
    EXPECT_EQ(rig.finish(), (Calls{"scroll 1 Vertical", busy, "scroll 4 Vertical", "dropped"}));
}

TEST(OutputLoop, AnyOtherActionFlushesHeldScrollFirstWithoutWaiting) {
    Rig rig;
    rig.clock->set(100ms);
    rig.hold_busy();
    rig.out->scroll(2, io::ScrollAxis::Horizontal);
    rig.out->scroll(3, io::ScrollAxis::Vertical);
    rig.out->key({io::KeyCode::Name::Tab, 0}, io::InputDirection::Release);
    rig.open();
    ASSERT_TRUE(rig.log->wait_for(4));
    EXPECT_EQ(rig.clock->sleeps(), 0);
    EXPECT_EQ(rig.finish(),
              (Calls{busy, "scroll 2 Horizontal", "scroll 3 Vertical", "key Tab Release", "dropped"}));
}

TEST(OutputLoop, ScrollThatCancelsOutInjectsNothing) {
    Rig rig;
    rig.clock->set(100ms);
    rig.hold_busy();
    rig.out->scroll(3, io::ScrollAxis::Vertical);
    rig.out->scroll(-3, io::ScrollAxis::Vertical);
    rig.open();
    EXPECT_EQ(rig.finish(), (Calls{busy, "dropped"}));
}

TEST(OutputLoop, LocationIsAnsweredInOrderAndNothingOnceTheThreadHasEnded) {
    Rig rig;
    {
        std::lock_guard lock(rig.log->mutex);
        rig.log->where = io::Position{300, 200};
    }
    rig.out->move_mouse(300, 200, io::CoordinateMode::Absolute);
    EXPECT_EQ(rig.out->location(), (io::Position{300, 200}));
    EXPECT_EQ(rig.log->snapshot(), (Calls{"move 300 200 Absolute", "location"}));
    EXPECT_TRUE(rig.out->drain(std::chrono::steady_clock::now() + 30s));
    EXPECT_EQ(rig.out->location(), std::nullopt);
    rig.out->move_mouse(1, 1, io::CoordinateMode::Relative);  // dropped
    EXPECT_EQ(rig.finish(), (Calls{"move 300 200 Absolute", "location", "dropped"}));
}

TEST(OutputLoop, TheEndHandlesWhatWasQueuedFlushesScrollAndReleasesWhatWasPressedNewestFirst) {
    Rig rig(false);
    rig.hold_busy();
    rig.out->move_mouse(4, 4, io::CoordinateMode::Relative);
    rig.out->scroll(5, io::ScrollAxis::Vertical);
    rig.out->button(io::MouseButton::Middle, io::InputDirection::Press);
    rig.out->key({io::KeyCode::Name::Shift, 0}, io::InputDirection::Press);
    rig.out->key(io::KeyCode::unicode('Z'), io::InputDirection::Press);
    rig.out->key(io::KeyCode::unicode('Z'), io::InputDirection::Release);
    rig.out->button(io::MouseButton::Left, io::InputDirection::Press);
    rig.out->scroll(2, io::ScrollAxis::Vertical);
    rig.out.reset();  // the last handle: the queue closes
    rig.open();
    ASSERT_TRUE(rig.log->wait_for(13)) << ::testing::PrintToString(rig.log->snapshot());
    EXPECT_EQ(rig.log->snapshot(),
              (Calls{busy, "move 4 4 Relative", "scroll 5 Vertical", "button Middle Press", "key Shift Press",
                     "key Unicode('Z') Press", "key Unicode('Z') Release", "button Left Press", "scroll 2 Vertical",
                     "button Left Release", "key Shift Release", "button Middle Release", "dropped"}));
}

TEST(OutputLoop, SumsStopAtTheLimitsInsteadOfWrapping) {
    constexpr auto max = std::numeric_limits<std::int32_t>::max(), min = std::numeric_limits<std::int32_t>::min();
    EXPECT_EQ(io::saturating_add(max, 1), max);
    EXPECT_EQ(io::saturating_add(min, -1), min);
    EXPECT_EQ(io::saturating_add(max, min), -1);
    Rig rig;
    rig.clock->set(100ms);
    rig.hold_busy();
    rig.out->scroll(max, io::ScrollAxis::Vertical);
    rig.out->scroll(max, io::ScrollAxis::Vertical);
    rig.out->move_mouse(max, min, io::CoordinateMode::Relative);
    rig.out->move_mouse(max, min, io::CoordinateMode::Relative);
    rig.open();
    EXPECT_EQ(rig.finish(), (Calls{busy, "scroll " + std::to_string(max) + " Vertical",
                                   "move " + std::to_string(max) + " " + std::to_string(min) + " Relative", "dropped"}));
}

}  // namespace
