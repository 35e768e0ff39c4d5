// The yaw estimator as a pure value, on synthetic planar motions: the grip
// feels the arm's acceleration turned by a chosen yaw about the vertical.

#include "service/modules/yaw_alignment/yaw_estimator.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace korva::modules::yaw_alignment {
namespace {

constexpr float k_g = 9.80665f;
constexpr float k_pi = 3.14159265358979323846f;

glm::vec2 rotated(glm::vec2 v, float deg) {
    const float r = deg * k_pi / 180.0f;
    return {std::cos(r) * v.x - std::sin(r) * v.y, std::sin(r) * v.x + std::cos(r) * v.y};
}

// Drives an estimator with a Lissajous cursor velocity at `rate` Hz; the grip
// reads the finite-difference acceleration turned by `grip_yaw_deg`, plus
// gravity, level (identity orientation).
struct motion {
    float grip_yaw_deg = 0.0f;
    float rate = 100.0f;
    float amplitude = 0.3f;      // m/s
    float gyro_dps = 0.0f;
    float circle_hz = 0.0f;      // > 0: circles at constant speed instead
    double t = 10.0;
    glm::vec3 previous{0.0f};
    bool primed = false;

    glm::vec3 velocity_at(double time) const {
        const float s = static_cast<float>(time);
        if (circle_hz > 0.0f) {
            const float a = 2.0f * k_pi * circle_hz * s;
            return {amplitude * std::cos(a), amplitude * std::sin(a), 0.0f};
        }
        return {amplitude * std::sin(2.0f * k_pi * 0.7f * s),
                amplitude * std::sin(2.0f * k_pi * 1.1f * s + 0.5f), 0.0f};
    }

    void step(yaw_estimator& e) {
        const float dt = 1.0f / rate;
        t += dt;
        const glm::vec3 v = velocity_at(t);
        const glm::vec2 d = primed ? glm::vec2((v.x - previous.x) / dt, (v.y - previous.y) / dt)
                                   : glm::vec2(0.0f);
        previous = v;
        primed = true;
        const glm::vec2 g = rotated(d, grip_yaw_deg);
        e.update({g.x, g.y, k_g}, glm::quat(1, 0, 0, 0), v, gyro_dps, dt, t);
    }

    void run(yaw_estimator& e, int steps) {
        for (int i = 0; i < steps; ++i) step(e);
    }
};

yaw_estimator::config every_update() {
    yaw_estimator::config c;
    c.sample_hz = 0.0f;
    return c;
}

TEST(YawEstimatorUpdate, TinyStepsChangeNothingAndTheFirstUpdateOnlyPrimes) {
    yaw_estimator e(every_update());
    const glm::vec3 acc{0.5f, 0.0f, k_g};
    const glm::quat level(1, 0, 0, 0);
    e.update(acc, level, {0.1f, 0, 0}, 0, 0.01f, 1.0);
    EXPECT_EQ(e.size(), 0u);
    e.update(acc, level, {0.2f, 0, 0}, 0, 0.0f, 1.01);
    e.update(acc, level, {0.2f, 0, 0}, 0, 1e-6f, 1.02);
    EXPECT_EQ(e.size(), 0u);
    e.update(acc, level, {0.2f, 0, 0}, 0, 2e-6f, 1.03);
    ASSERT_EQ(e.size(), 1u);
    // The 1e-6 s update did not move the previous velocity: 0.1 -> 0.2 over 2e-6 s.
    EXPECT_NEAR(e.at(0).excitation, 0.15f * 0.98f * 0.1f / 2e-6f, 1.0f);
}

TEST(YawEstimatorUpdate, NonFiniteReadingsChangeNothing) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    yaw_estimator e(every_update());
    motion m;
    m.run(e, 30);
    const auto before = e.measure();
    ASSERT_TRUE(before.drift_deg);
    const std::size_t size = e.size();
    const glm::quat level(1, 0, 0, 0);
    e.update({nan, 0, k_g}, level, {0, 0, 0}, 0, 0.01f, m.t + 0.01);
    e.update({0, 0, k_g}, glm::quat(nan, 0, 0, 0), {0, 0, 0}, 0, 0.01f, m.t + 0.02);
    e.update({0, 0, k_g}, level, {0, inf, 0}, 0, 0.01f, m.t + 0.03);
    e.update({0, 0, k_g}, level, {0, 0, 0}, nan, 0.01f, m.t + 0.04);
    e.update({0, 0, k_g}, level, {0, 0, 0}, 0, inf, m.t + 0.05);
    e.update({0, 0, k_g}, level, {0, 0, 0}, 0, 0.01f, std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(e.size(), size);
    m.t += 0.06;
    m.run(e, 1);  // the motion carries on as if nothing had come in between
    EXPECT_EQ(e.size(), size + 1);
    const auto after = e.measure();
    ASSERT_TRUE(after.drift_deg);
    EXPECT_NEAR(*after.drift_deg, *before.drift_deg, 0.5f);
}

TEST(YawEstimatorUpdate, SampleRateLimitsTheWindowNotTheFilters) {
    yaw_estimator e;  // 30 Hz samples
    motion m;         // 100 Hz updates
    m.run(e, 101);    // 1 s of updates after the priming one
    EXPECT_NEAR(static_cast<double>(e.size()), 26.0, 1.0);
    EXPECT_GE(e.at(1).t - e.at(0).t, 1.0 / 30.0);

    yaw_estimator every(every_update());
    motion m2;
    m2.run(every, 101);
    EXPECT_EQ(every.size(), 100u);
}

TEST(YawEstimatorUpdate, TimeGoingBackAddsNoSampleUntilItPassesTheLastByTheInterval) {
    yaw_estimator e;
    motion m;
    m.run(e, 20);
    const std::size_t size = e.size();
    const double last = e.at(size - 1).t;
    const glm::quat level(1, 0, 0, 0);
    e.update({0, 0, k_g}, level, {0.1f, 0, 0}, 0, 0.01f, last - 5.0);
    e.update({0, 0, k_g}, level, {0.2f, 0, 0}, 0, 0.01f, last + 0.01);
    EXPECT_EQ(e.size(), size);
    e.update({0, 0, k_g}, level, {0.3f, 0, 0}, 0, 0.01f, last + 0.034);
    EXPECT_EQ(e.size(), size + 1);

    // Without an interval a step back is refused too: the window keeps its order.
    yaw_estimator every(every_update());
    m = motion{};
    m.run(every, 5);
    every.update({0, 0, k_g}, level, {0.1f, 0, 0}, 0, 0.01f, 0.0);
    EXPECT_EQ(every.size(), 4u);
}

// Whatever times the updates carry, the window holds no more than its length
// at the sample rate allows, and its samples stay in time order.
TEST(YawEstimatorUpdate, NoClockGrowsTheWindowPastItsLengthAtTheRate) {
    struct clock_case {
        const char* name;
        double start;
        double step;  // per update; a negative one steps back
    };
    const clock_case clocks[] = {
        {"standing still", 100.0, 0.0},
        {"standing still below zero", -1.0, 0.0},
        {"stepping back", 100.0, -0.02},
        {"stepping back below zero", 1.0, -0.02},
        {"running below zero", -50.0, 0.01},
    };
    for (const float hz : {30.0f, 0.0f}) {
        for (const auto& clock : clocks) {
            SCOPED_TRACE(std::string(clock.name) + (hz > 0.0f ? " at 30 Hz" : " on every update"));
            yaw_estimator::config c;
            c.win_seconds = 1.0f;
            c.sample_hz = hz;
            yaw_estimator e(c);
            const glm::quat level(1, 0, 0, 0);
            double now = clock.start;
            for (int i = 0; i < 2000; ++i, now += clock.step)
                e.update({0.1f * static_cast<float>(i % 7), 0, k_g}, level,
                         {0.01f * static_cast<float>(i % 5), 0, 0}, 0, 0.01f, now);
            // Every update is 0.01 s of filter time, so even every-update
            // sampling at this clock allows one sample a step inside the window.
            const double allowed = clock.step > 0.0
                                       ? c.win_seconds * (hz > 0.0f ? hz : 1.0 / clock.step) + 1.0
                                       : 1.0;
            EXPECT_LE(static_cast<double>(e.size()), allowed);
            std::size_t disorder = 0;
            for (std::size_t i = 1; i < e.size(); ++i) disorder += e.at(i - 1).t >= e.at(i).t;
            EXPECT_EQ(disorder, 0u) << "samples not newer than the one before them";
        }
    }
}

TEST(YawEstimatorUpdate, WindowPrunesOnAppendAndConfigureKeepsIt) {
    yaw_estimator e(every_update());
    motion m;
    m.run(e, 601);  // 6 s at 100 Hz, 4 s window
    EXPECT_LE(e.window_span_s(), 4.0);
    EXPECT_GE(e.window_span_s(), 3.98);
    auto c = e.get_config();
    c.win_seconds = 1.0f;
    e.configure(c);
    EXPECT_GE(e.window_span_s(), 3.98);
    m.run(e, 1);
    EXPECT_LE(e.window_span_s(), 1.0);
    EXPECT_GE(e.window_span_s(), 0.98);
}

TEST(YawEstimatorMeasure, FitNeedsTwelveSamples) {
    yaw_estimator e(every_update());
    motion m;
    m.grip_yaw_deg = 20.0f;
    m.run(e, 12);  // the priming update plus 11 samples
    ASSERT_EQ(e.size(), 11u);
    const auto none = e.measure();
    EXPECT_FALSE(none.drift_deg);
    EXPECT_EQ(none.excitation, 0.0f);
    EXPECT_EQ(none.absolute_deg, 0.0f);
    m.run(e, 1);
    EXPECT_TRUE(e.measure().drift_deg);
}

TEST(YawEstimatorMeasure, AbsoluteYawIsTheTurnFromTheGripToTheDevice) {
    struct row {
        float grip_yaw;
        float absolute;
    };
    for (const row r : {row{30, -30}, row{-45, 45}, row{0, 0}, row{90, -90}, row{-170, 170}}) {
        yaw_estimator e;
        motion m;
        m.grip_yaw_deg = r.grip_yaw;
        m.run(e, 400);
        const auto est = e.measure();
        ASSERT_TRUE(est.drift_deg) << r.grip_yaw;
        EXPECT_NEAR(est.absolute_deg, r.absolute, 0.05f) << r.grip_yaw;
        EXPECT_NEAR(*est.drift_deg, r.absolute, 0.05f) << r.grip_yaw;
        EXPECT_GT(est.confidence, 0.95f) << r.grip_yaw;
        EXPECT_GT(est.excitation, 0.1f) << r.grip_yaw;
        EXPECT_GE(est.absolute_deg, -180.0f);
        EXPECT_LE(est.absolute_deg, 180.0f);
    }
}

TEST(YawEstimatorMeasure, DriftIsWrappedRelativeToTheBaseline) {
    struct row {
        float grip_yaw;
        float baseline;
        float drift;
    };
    for (const row r : {row{-170, -170, -20}, row{30, 150, -180}, row{30, -30, 0}}) {
        yaw_estimator e;
        motion m;
        m.grip_yaw_deg = r.grip_yaw;
        m.run(e, 400);
        e.set_baseline(r.baseline);
        const auto est = e.measure();
        ASSERT_TRUE(est.drift_deg);
        // Exact when the fit is exact: the rounding of the fit is the only slack.
        EXPECT_NEAR(*est.drift_deg, r.drift, 0.05f) << r.baseline;
        EXPECT_GE(*est.drift_deg, -180.0f);
        EXPECT_LT(*est.drift_deg, 180.0f);
    }
}

TEST(YawEstimatorMeasure, WeakOrSteepSamplesGiveNoDriftButTheirExcitation) {
    yaw_estimator::config weak;
    weak.sample_excitation_min = 100.0f;
    yaw_estimator::config steep;
    steep.planarity_min = 2.0f;
    for (const auto& c : {weak, steep}) {
        yaw_estimator e(c);
        motion m;
        m.run(e, 400);
        const auto est = e.measure();
        EXPECT_FALSE(est.drift_deg);
        double sum = 0;
        for (std::size_t i = 0; i < e.size(); ++i) sum += e.at(i).excitation * e.at(i).excitation;
        EXPECT_NEAR(est.excitation, std::sqrt(sum / static_cast<double>(e.size())), 1e-5);
        EXPECT_EQ(est.confidence, 0.0f);
        EXPECT_EQ(est.observability, 0.0f);
    }
}

TEST(YawEstimatorMeasure, GripRateAtTheScaleHalvesTheConfidence) {
    yaw_estimator still;
    yaw_estimator turning;
    motion a;
    motion b;
    b.gyro_dps = 150.0f;
    a.run(still, 400);
    b.run(turning, 400);
    const float c_still = still.measure().confidence;
    EXPECT_NEAR(turning.measure().confidence, c_still / 2.0f, 1e-3f);
}

TEST(YawEstimatorMeasure, OneSidedCirclingIsUnobservable) {
    yaw_estimator circling;
    motion m;
    m.circle_hz = 1.0f;  // doubled direction turns at 4 pi rad/s, above 4.5
    m.run(circling, 600);
    const auto est = circling.measure();
    EXPECT_GT(est.one_sided, 0.8f);
    EXPECT_EQ(est.observability, 0.0f);

    // Lissajous motion turns both ways.
    yaw_estimator both;
    motion l;
    l.run(both, 600);
    const auto mixed = both.measure();
    EXPECT_LE(mixed.one_sided, 0.8f);
    std::size_t turning = 0;
    for (std::size_t i = 0; i < both.size(); ++i)
        if (both.at(i).turn_abs >= 4.5f) ++turning;
    EXPECT_FLOAT_EQ(mixed.observability,
                    static_cast<float>(turning) / static_cast<float>(both.size()));
}

TEST(YawEstimatorBaseline, CalibrateNeedsAFitAndZeroesTheDrift) {
    yaw_estimator e;
    EXPECT_FALSE(e.calibrate());
    EXPECT_FALSE(e.baseline_set());
    motion m;
    m.grip_yaw_deg = -25.0f;
    m.run(e, 400);
    const float absolute = e.measure().absolute_deg;
    ASSERT_TRUE(e.calibrate());
    EXPECT_EQ(e.baseline(), absolute);
    EXPECT_NEAR(*e.measure().drift_deg, 0.0f, 0.01f);

    // The last absolute yaw outlives a cleared window.
    e.clear_window();
    EXPECT_EQ(e.size(), 0u);
    e.set_baseline(3.0f);
    EXPECT_TRUE(e.calibrate());
    EXPECT_EQ(e.baseline(), absolute);
    e.reset();
    EXPECT_EQ(e.baseline(), 0.0f);
    EXPECT_FALSE(e.baseline_set());
}

TEST(YawEstimatorWindow, RecentAndSpan) {
    yaw_estimator e(every_update());
    EXPECT_EQ(e.window_span_s(), 0.0);
    EXPECT_TRUE(e.recent(60, 0.0).empty());
    motion m;
    m.run(e, 2);
    EXPECT_EQ(e.window_span_s(), 0.0);
    m.run(e, 9);
    ASSERT_EQ(e.size(), 10u);
    const auto r = e.recent(60, e.at(4).t);
    ASSERT_EQ(r.size(), 10u);
    EXPECT_FLOAT_EQ(r[0].age, static_cast<float>(e.at(4).t - e.at(0).t));
    EXPECT_EQ(r[9].age, 0.0f);  // newer than "now"
    EXPECT_EQ(r[9].grip_x, e.at(9).grip_acc.x);
    EXPECT_EQ(r[9].device_y, e.at(9).device_acc.y);
    const auto last3 = e.recent(3, m.t);
    ASSERT_EQ(last3.size(), 3u);
    EXPECT_EQ(last3[0].device_x, e.at(7).device_acc.x);
}

}  // namespace
}  // namespace korva::modules::yaw_alignment
