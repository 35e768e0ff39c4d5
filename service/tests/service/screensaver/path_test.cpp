// The timed polyline the idle animation leads arms along.

#include <chrono>
#include <limits>
#include <string>

#include <glm/geometric.hpp>
#include <gtest/gtest.h>

#include "service/screensaver/path.hpp"
#include "support/log_capture.hpp"

namespace korva::service {
namespace {

using glm::vec3;
using namespace std::chrono_literals;

const path::time_point t0{std::chrono::hours(1)};

struct answer {
    vec3 out{-1.f};
    bool distracted = false;
    bool finished = false;
};

answer at(const path& p, std::chrono::nanoseconds since, vec3 current) {
    answer a;
    EXPECT_TRUE(p.get_current_position(t0, t0 + since, current, a.out, a.distracted, a.finished));
    return a;
}

void expect_near(vec3 a, vec3 b) {
    EXPECT_NEAR(a.x, b.x, 1e-5f);
    EXPECT_NEAR(a.y, b.y, 1e-5f);
    EXPECT_NEAR(a.z, b.z, 1e-5f);
}

TEST(Path, AnOpenSegmentRunsItsTimeAndFinishesOnlyAfterIt) {
    path p{{vec3(0.f), vec3(0.1f, 0.f, 0.f)}, 0.05f, 0.01f, false, 0.02f};
    ASSERT_TRUE(p.initialize());
    EXPECT_EQ(p.total_duration_us(), 2'000'000u);
    const struct {
        std::chrono::nanoseconds since;
        float x;
        bool finished;
    } cases[] = {{0ns, 0.f, false}, {1s, 0.05f, false}, {2s, 0.1f, false},
                 {2000001us, 0.1f, true}, {-1s, 0.05f, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.since.count());
        const auto a = at(p, c.since, vec3(c.x, 0.f, 0.f));
        expect_near(a.out, vec3(c.x, 0.f, 0.f));
        EXPECT_EQ(a.finished, c.finished);
        EXPECT_FALSE(a.distracted);
    }
}

TEST(Path, ALoopGoesThereAndBackForEver) {
    path p{{vec3(0.f), vec3(0.1f, 0.f, 0.f)}, 0.05f, 0.01f, true, 0.02f};
    ASSERT_TRUE(p.initialize());
    EXPECT_EQ(p.total_duration_us(), 4'000'000u);
    for (const auto since : {3s, 5s}) {
        const auto a = at(p, since, vec3(0.05f, 0.f, 0.f));
        expect_near(a.out, vec3(0.05f, 0.f, 0.f));
        EXPECT_FALSE(a.finished);
    }
    // Past 2^32 microseconds (71.6 minutes) it moves on smoothly: 72 min is
    // a whole number of 4 s rounds, plus 1 s.
    const auto late = at(p, 72min + 1s, vec3(0.05f, 0.f, 0.f));
    expect_near(late.out, vec3(0.05f, 0.f, 0.f));
    const auto next = at(p, 72min + 1s + 20ms, vec3(0.05f, 0.f, 0.f));
    expect_near(next.out, vec3(0.051f, 0.f, 0.f));
}

TEST(Path, AStrayArmGetsAStepTowardThePath) {
    path p{{vec3(0.f), vec3(0.1f, 0.f, 0.f)}, 0.05f, 0.01f, false, 0.015f};
    ASSERT_TRUE(p.initialize());
    const auto a = at(p, 1s, vec3(0.05f, 0.03f, 0.f));
    EXPECT_TRUE(a.distracted);
    expect_near(a.out, vec3(0.05f, 0.02f, 0.f));
    // Exactly at the threshold counts.
    EXPECT_TRUE(p.is_distracted(vec3(0.f), vec3(0.f, 0.015f, 0.f)));
    EXPECT_FALSE(p.is_distracted(vec3(0.f), vec3(0.f, 0.0149f, 0.f)));
    // A stray of 1e-22 m: its length in float underflows, the step stays one
    // distracted step long.
    path tiny{{vec3(1e-22f, 0.f, 0.f), vec3(1e-22f, 0.f, 1.f)}, 0.05f, 0.01f, false, 1e-30f};
    ASSERT_TRUE(tiny.initialize());
    const auto b = at(tiny, 0s, vec3(0.f));
    EXPECT_TRUE(b.distracted);
    expect_near(b.out, vec3(0.01f, 0.f, 0.f));
}

TEST(Path, BadParametersAreRefusedWithTheirWarning) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        std::vector<vec3> points;
        float speed;
        float distracted_speed;
        std::string warning;
        bool segment_refused;
    } cases[] = {
        {"one point", {vec3(0.f)}, 0.05f, 0.01f,
         "need at least 2 points to create a path. received only (1): skipping...", false},
        {"two equal points", {vec3(0.1f), vec3(0.1f)}, 0.05f, 0.01f,
         "unable to get segment direction: skipping...", true},
        {"speed 0", {vec3(0.f), vec3(0.1f)}, 0.f, 0.01f, "speed(0) cannot be zero: skipping...",
         true},
        {"negative speed", {vec3(0.f), vec3(0.1f)}, -0.1f, 0.01f,
         "speed(-0.1) cannot be negative: skipping...", true},
        {"distracted speed 0", {vec3(0.f), vec3(0.1f)}, 0.05f, 0.f,
         "distracted_speed(0) cannot be zero: skipping...", false},
        {"negative distracted speed", {vec3(0.f), vec3(0.1f)}, 0.05f, -0.01f,
         "distracted_speed(-0.01) cannot be negative: skipping...", false},
        {"a point not finite", {vec3(0.f), vec3(nan)}, 0.05f, 0.01f,
         "segment points must be finite: skipping...", true},
        {"a speed not finite", {vec3(0.f), vec3(0.1f)}, nan, 0.01f,
         "speed(nan) must be finite: skipping...", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::log_capture log;
        path p{c.points, c.speed, c.distracted_speed, true, 0.015f};
        EXPECT_FALSE(p.initialize());
        EXPECT_FALSE(p.initialized());
        EXPECT_EQ(p.total_duration_us(), 0u);
        EXPECT_EQ(log.count(c.warning), 1u);
        EXPECT_EQ(log.count("unable to add segment: skipping..."), c.segment_refused ? 1u : 0u);
        vec3 out;
        bool distracted = false, finished = false;
        EXPECT_FALSE(p.get_current_position(t0, t0, vec3(0.f), out, distracted, finished));
    }
}

TEST(Path, NoTimeToTravelAnswersTheLastPointFinished) {
    // 2 um at 10 m/s: no whole microsecond.
    path p{{vec3(0.f), vec3(2e-6f, 0.f, 0.f)}, 10.f, 0.01f, true, 0.02f};
    ASSERT_TRUE(p.initialize());
    ASSERT_EQ(p.total_duration_us(), 0u);
    const auto a = at(p, 1s, vec3(0.f));
    EXPECT_TRUE(a.finished);
    EXPECT_EQ(a.out, vec3(0.f));
}

}  // namespace
}  // namespace korva::service
