#include "devices/filters/force_gate_filter.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace korva::devices::filters;
using namespace std::chrono_literals;
using damper = cursor_osc_damper;

const steady_time t0 = steady_time(1000s);

TEST(Torvik3DeviceFilters, LowPassFirstSamplePassesThenAlphaFollowsTheClampedStep) {
    struct step_case {
        const char* label;
        std::chrono::microseconds dt;
        float expected;  // filtered, from 0 towards 1
    };
    const step_case cases[] = {
        {"10 ms", 10ms, 0.25f},
        {"below the floor", 50us, 0.003322259f},
        {"above the ceiling", 100ms, 0.625f},
        {"no time at all", 0us, 0.003322259f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        velocity_lp_filter f;
        glm::vec3 v(0.f);
        f.apply_cursor_velocity_lp(v, t0);
        EXPECT_TRUE(f.has_sample);
        v = glm::vec3(1.f, -2.f, 0.f);
        f.apply_cursor_velocity_lp(v, t0 + c.dt);
        EXPECT_NEAR(v.x, c.expected, 1e-6f);
        EXPECT_NEAR(v.y, -2.f * c.expected, 1e-6f);
        EXPECT_EQ(f.last_sample, t0 + c.dt);
    }
    velocity_lp_filter first;
    glm::vec3 v(3.f, 4.f, 5.f);
    first.apply_cursor_velocity_lp(v, t0);
    EXPECT_EQ(v, glm::vec3(3.f, 4.f, 5.f));
}

TEST(Torvik3DeviceFilters, LowPassStaysFiniteBetweenTheExtremesOfAFloat) {
    const float big = std::numeric_limits<float>::max();
    velocity_lp_filter f;
    glm::vec3 v(-big, big, -big);
    f.apply_cursor_velocity_lp(v, t0);
    for (int i = 1; i <= 3; ++i) {
        v = glm::vec3(big, -big, 1.f);
        f.apply_cursor_velocity_lp(v, t0 + i * 10ms);
        EXPECT_TRUE(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z)) << "step " << i;
    }
    EXPECT_GT(v.x, 0.f);
    EXPECT_LT(v.y, 0.f);
}

// Feeds one window (until the damper evaluates it) of samples `dt` apart:
// `velocity(i)` for sample i, `force` each time.
void feed_window(damper& d, const std::function<glm::vec3(int)>& velocity, float force,
                 float dt = 0.01f, float floor = 0.3f, float alt = 0.7f) {
    for (int i = 0; i < 1000; ++i) {
        d.update(velocity(i), force, dt, floor, alt, 0.3f);
        if (d.window_time == 0.f) return;
    }
    FAIL() << "the window never closed";
}

glm::vec3 oscillating(int i) { return {i % 2 ? 0.01f : -0.01f, 0.f, 0.f}; }
glm::vec3 still(int) { return glm::vec3(0.0005f, -0.0009f, 0.f); }

TEST(Torvik3DeviceFilters, StillCursorCountsNoSignChangesAndNoMotion) {
    damper d;
    for (int i = 0; i < 10; ++i) d.update(still(i), 0.05f, 0.01f, 0.3f, 0.7f, 0.3f);
    EXPECT_EQ(d.sign_changes, 0);
    EXPECT_EQ(d.moving_samples, 0);
    EXPECT_EQ(d.samples, 10);
    for (int w = 0; w < 5; ++w) feed_window(d, still, 0.05f);
    EXPECT_EQ(d.stage, 0);
    EXPECT_FLOAT_EQ(d.gain, 1.f);
}

TEST(Torvik3DeviceFilters, OscillationUnderMediumForceHoldsTheAlternativeFloorUntilStageSix) {
    damper d;
    feed_window(d, oscillating, 0.02f);
    EXPECT_EQ(d.stage, 0);
    feed_window(d, oscillating, 0.02f);
    ASSERT_EQ(d.stage, 1);
    EXPECT_TRUE(d.use_alternative_floor);
    // Renewed oscillation confirms each stage; the gain stays on 0.7 while
    // the ceilings are below it.
    std::vector<int> stages;
    while (d.stage != 6) {
        feed_window(d, oscillating, 0.02f);
        stages.push_back(d.stage);
        if (d.stage < 6) {
            EXPECT_NEAR(d.gain, 0.7f, 1e-6f) << "stage " << int(d.stage);
        }
        ASSERT_LT(stages.size(), 20u);
    }
    EXPECT_EQ(stages, (std::vector<int>{1, 2, 2, 3, 3, 4, 4, 5, 5, 5, 6}));
    feed_window(d, oscillating, 0.02f);
    EXPECT_GT(d.gain, 0.7f);
    EXPECT_LE(d.gain, 0.8f);
}

TEST(Torvik3DeviceFilters, StrongForceFallsToTheFloorWithinAWindowAndRenewalRestarts) {
    damper d;
    feed_window(d, oscillating, 0.05f);
    feed_window(d, oscillating, 0.05f);
    ASSERT_EQ(d.stage, 1);
    EXPECT_FALSE(d.use_alternative_floor);
    const float rate = (1.f - 0.3f) / 0.3f;
    EXPECT_NEAR(d.gain, 1.f - rate * 0.01f, 1e-5f);
    feed_window(d, oscillating, 0.05f);
    EXPECT_NEAR(d.gain, 0.3f, 1e-6f);
    EXPECT_EQ(d.stage, 1);  // renewed under strong force: stage 1 again
    EXPECT_EQ(d.confirm_count, 0);
}

TEST(Torvik3DeviceFilters, StillWindowsAdvanceEveryStageThenTheGainRecovers) {
    damper d;
    feed_window(d, oscillating, 0.05f);
    feed_window(d, oscillating, 0.05f);
    feed_window(d, oscillating, 0.05f);
    ASSERT_NEAR(d.gain, 0.3f, 1e-6f);
    std::vector<int> stages;
    float previous = d.gain;
    for (int w = 0; w < 8; ++w) {
        feed_window(d, still, 0.f);
        stages.push_back(d.stage);
        if (d.stage > 0) {
            EXPECT_LE(d.gain, damper::STAGE_GAIN_CEIL[d.stage - 1] + 1e-6f);
            EXPECT_GE(d.gain, previous);
        }
        previous = d.gain;
    }
    EXPECT_EQ(stages, (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 0}));
    const float before = d.gain;
    d.update(still(0), 0.f, 0.05f, 0.3f, 0.7f, 0.3f);
    EXPECT_NEAR(d.gain, std::min(1.f, before + 0.05f / 9.f), 1e-6f);
    for (int i = 0; i < 400; ++i) d.update(still(0), 0.f, 0.05f, 0.3f, 0.7f, 0.3f);
    EXPECT_FLOAT_EQ(d.gain, 1.f);
}

TEST(Torvik3DeviceFilters, DamperClampsItsTimeStep) {
    damper d;
    d.update(still(0), 0.f, 10.f, 0.3f, 0.7f, 0.3f);
    EXPECT_FLOAT_EQ(d.window_time, 0.05f);
    d.update(still(0), 0.f, 0.f, 0.3f, 0.7f, 0.3f);
    EXPECT_FLOAT_EQ(d.window_time, 0.0501f);
}

TEST(Torvik3DeviceFilters, GateGainSetsEveryFloorClampedAndRefusesNonFinite) {
    struct gain_case {
        float gain, floor, read_back;
    };
    for (const auto& c : {gain_case{1.5f, 0.f, 1.f}, gain_case{-1.f, 1.f, 0.f},
                          gain_case{0.25f, 0.75f, 0.25f}}) {
        SCOPED_TRACE(c.gain);
        force_gate_filter f;
        EXPECT_TRUE(f.set_force_gate_gain(c.gain));
        EXPECT_FLOAT_EQ(f.floor, c.floor);
        EXPECT_FLOAT_EQ(f.alternative_floor, c.floor);
        EXPECT_FLOAT_EQ(f.engage_gain, c.floor);
        EXPECT_FLOAT_EQ(f.get_force_gate_gain(), c.read_back);
    }
    force_gate_filter f;
    f.set_force_gate_gain(0.5f);
    for (float bad : {NAN, INFINITY, -INFINITY}) EXPECT_FALSE(f.set_force_gate_gain(bad));
    EXPECT_FLOAT_EQ(f.floor, 0.5f);
    // With floor 1 the gain cannot fall in a damping stage.
    damper d;
    for (int w = 0; w < 3; ++w) feed_window(d, oscillating, 0.05f, 0.01f, 1.f, 1.f);
    EXPECT_EQ(d.stage, 1);
    EXPECT_FLOAT_EQ(d.gain, 1.f);

    f.applied_gain = 0.4f;
    f.gate_force_magnitude = 2.f;
    f.reset();
    EXPECT_FLOAT_EQ(f.applied_gain, 1.f);
    EXPECT_FLOAT_EQ(f.gate_force_magnitude, 0.f);
    EXPECT_FLOAT_EQ(f.floor, 0.5f);  // parameters survive a reset
    f.reset_force_gate_config();
    EXPECT_FLOAT_EQ(f.floor, 0.3f);
    EXPECT_FLOAT_EQ(f.alternative_floor, 0.7f);
    EXPECT_FLOAT_EQ(f.engage_gain, 0.3f);
}

}  // namespace
