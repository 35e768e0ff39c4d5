// The vibration clock's thread through its wait seam: the deadlines it asks
// for and the periods it delivers, on a clock the test moves. Nothing sleeps.

#include "service/modules/synth/vibration_clock.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "core/time.hpp"
#include "service/modules/synth/audio_vibration_subsystem.hpp"
#include "support/log_capture.hpp"

namespace korva::modules::synth {
namespace {

using namespace std::chrono_literals;
using clock = vibration_clock::clock;

// Each wait moves the clock to its deadline plus the lateness the test gave
// that wake-up; after the last planned wake-up the wait answers "stopping".
struct scripted_time {
    clock::time_point start = clock::time_point{} + 1h;
    std::vector<clock::duration> lateness;  // one per wake-up

    std::mutex mutex;
    clock::time_point now = start;
    std::vector<clock::time_point> deadlines;
    std::vector<std::uint64_t> delivered_at_wake;  // frames delivered before each wait
    std::uint64_t frames = 0;

    vibration_clock::seams seams() {
        return {[this] {
                    std::lock_guard lock(mutex);
                    return now;
                },
                [this](vibration_clock&, clock::time_point deadline) {
                    std::lock_guard lock(mutex);
                    delivered_at_wake.push_back(frames);
                    if (deadlines.size() == lateness.size()) return false;
                    now = deadline + lateness[deadlines.size()];
                    deadlines.push_back(deadline);
                    return true;
                }};
    }
    void on_period(std::uint32_t n) {
        std::lock_guard lock(mutex);
        frames += n;
    }
};

TEST(VibrationClock, AsksForAbsoluteDeadlinesAndCatchesUpAfterALateWakeUp) {
    test::log_capture log;
    scripted_time t;
    // On time, 35 ms late (three more periods owed), on time, 9 ms late, on time.
    t.lateness = {0ms, 35ms, 0ms, 9ms, 0ms};
    {
        vibration_clock c([&](std::uint32_t n) { t.on_period(n); }, t.seams());
        ASSERT_TRUE(c.started());
    }  // joined: the wait after the last wake-up answered "stopping"
    const std::vector<clock::time_point> expected = {
        t.start + 10ms, t.start + 20ms, t.start + 60ms, t.start + 70ms, t.start + 80ms};
    EXPECT_EQ(t.deadlines, expected);
    // Frames before each wait: 0, 1 period, 1 + 4 (the late one and the three owed),
    // then one each; the 9 ms late wake-up owes nothing more.
    const std::vector<std::uint64_t> frames = {0, 160, 800, 960, 1120, 1280};
    EXPECT_EQ(t.delivered_at_wake, frames);
    EXPECT_EQ(log.count("[synth][audio] vibration clock started (period 160 frames, rate 16000)"),
              1u);
    EXPECT_EQ(log.count("[synth][audio] vibration clock stopped"), 1u);
}

TEST(VibrationClock, TheRealWaitEndsAtOnceWhenStopped) {
    std::uint64_t periods = 0;
    vibration_clock::seams s = vibration_clock::real_seams();
    // A deadline a day away: only the stop can end the wait.
    s.now = [] { return clock::now() + 24h; };
    {
        vibration_clock c([&](std::uint32_t) { ++periods; }, s);
        ASSERT_TRUE(c.started());
        c.stop();
        EXPECT_FALSE(c.started());
    }
    EXPECT_EQ(periods, 0u);
}

TEST(VibrationClock, APeriodWithoutItsChannelsIsRefusedAndLongOnesKeepTheNewestFrames) {
    test::log_capture log;
    audio_vibration::device_data_callback(nullptr, 160);
    EXPECT_EQ(log.count("Parameter \"instance\" is null."), 1u);

    // 5000 frames of a saw at 1000 Hz: the newest 4096 are kept, in phase.
    audio_vibration channels(&steady_now_ns, audio_vibration::clock_mode::manual);
    EXPECT_FALSE(channels.has_clock());
    auto& c = channels.subsystems[0];
    c.update_oscillator({0, wave_type::saw_wave, 1.f, 1000.f, 0.f, {0, 0, 1}});
    c.apply_pending_updates();
    channels.deliver(5000);
    std::vector<float> all(5000, 0.f);
    wave_generator g;
    g.mix_into({wave_type::saw_wave, 1.f, 1000.f}, all);
    core::time::delta_time = 4096.0 / 16000;
    float s = 0.f;
    ASSERT_TRUE(c.consume_audio(s));
    EXPECT_NEAR(s, all.back(), 1e-5f);
    EXPECT_FALSE(c.consume_audio(s));
    core::time::delta_time = 0;
}

}  // namespace
}  // namespace korva::modules::synth
