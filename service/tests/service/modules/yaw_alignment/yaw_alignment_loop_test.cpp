// The correction loop's arithmetic: gates of an estimate, the persistence
// count, the reported heading and the heading a correction writes.

#include "service/modules/yaw_alignment/yaw_alignment_loop.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "service/modules/yaw_alignment/yaw_alignment_module.hpp"

namespace korva::modules::yaw_alignment::loop {
namespace {

glm::quat about_z(float deg) {
    const float h = deg * 3.14159265f / 360.0f;
    return glm::quat(std::cos(h), 0.0f, 0.0f, std::sin(h));
}

TEST(YawAlignmentLoopGates, DeadbandIsClosedBelowAndAboveTheLargestDrift) {
    const settings_snapshot s;  // deadband 10, excitation 0.35, confidence 0.3, obs 0.1
    struct row {
        float drift;
        bool deadband;
    };
    for (const row r : {row{10.0f, true}, row{-10.0f, true}, row{9.99f, false},
                        row{170.0f, true}, row{-170.0f, true}, row{170.5f, false},
                        row{-179.0f, false}}) {
        yaw_estimator::estimate e;
        e.drift_deg = r.drift;
        e.excitation = 1.0f;
        e.confidence = 1.0f;
        e.observability = 1.0f;
        const auto g = evaluate(e, s);
        EXPECT_EQ(g.deadband, r.deadband) << r.drift;
        EXPECT_EQ(g.holds(), r.deadband) << r.drift;
        EXPECT_EQ(g.drift_deg, r.drift);
    }
}

TEST(YawAlignmentLoopGates, MinimaPassAtEqualityAndAnInvalidEstimateNeverHolds) {
    const settings_snapshot s;
    yaw_estimator::estimate e;
    e.drift_deg = 20.0f;
    e.excitation = s.excitation_min;
    e.confidence = s.confidence_min;
    e.observability = s.obs_min;
    EXPECT_TRUE(evaluate(e, s).holds());
    e.excitation = std::nextafter(s.excitation_min, 0.0f);
    EXPECT_FALSE(evaluate(e, s).excitation);
    e.excitation = 1.0f;
    e.drift_deg.reset();
    const auto g = evaluate(e, s);
    EXPECT_TRUE(g.excitation && g.confidence && g.observability) << "still computed";
    EXPECT_FALSE(g.deadband);
    EXPECT_FALSE(g.holds());
    EXPECT_EQ(g.drift_deg, 0.0f);
}

TEST(YawAlignmentLoopPersistence, CountsFeedsOfTheHoldTime) {
    struct row {
        float seconds;
        float hz;
        std::int32_t feeds;
    };
    for (const row r : {row{2.5f, 50.0f, 125}, row{0.0f, 50.0f, 1}, row{0.5f, 50.0f, 25},
                        row{0.01f, 1.0f, 1}, row{30.0f, 500.0f, 15000}})
        EXPECT_EQ(feeds_to_persist(r.seconds, r.hz), r.feeds) << r.seconds << " s at " << r.hz;
}

TEST(YawAlignmentLoopHeading, ReportedHeadingIsTheYawOfThePenAxis) {
    for (const float yaw : {0.0f, 30.0f, -90.0f, 175.0f})
        EXPECT_NEAR(*reported_heading_deg(about_z(yaw)), yaw, 1e-3f) << yaw;
    // Pen axis straight up: a quarter turn about X.
    const float h = 0.70710678f;
    EXPECT_FALSE(reported_heading_deg(glm::quat(h, h, 0.0f, 0.0f)));
    // Tilted 70 degrees up still has a horizontal projection of 0.34.
    const float t = 35.0f * 3.14159265f / 180.0f;
    EXPECT_NEAR(*reported_heading_deg(glm::quat(std::cos(t), std::sin(t), 0.0f, 0.0f)), 0.0f,
                1e-3f);
}

TEST(YawAlignmentLoopHeading, TargetRemovesTheDriftWrappedIntoTheHalfOpenCircle) {
    struct row {
        float drift;
        float gain;
        float reported;
        bool ossery;
        float target;
    };
    for (const row r : {row{12.0f, 1.0f, 175.0f, false, -173.0f},
                        row{12.0f, 1.0f, 175.0f, true, 163.0f},
                        row{12.0f, 0.0f, 175.0f, false, 175.0f},
                        row{-20.0f, 0.5f, -175.0f, false, 175.0f},
                        row{5.0f, 1.0f, 175.0f, false, -180.0f}}) {
        const float target = heading_target_deg(r.drift, r.gain, r.reported, r.ossery);
        EXPECT_NEAR(target, r.target, 1e-4f) << r.drift << " on " << r.reported;
        EXPECT_GE(target, -180.0f);
        EXPECT_LT(target, 180.0f);
    }
    EXPECT_NEAR(wrap_deg(-173.0f - 175.0f), 12.0f, 1e-4f);
    EXPECT_EQ(wrap_deg(180.0f), -180.0f);
    EXPECT_EQ(wrap_deg(-180.0f), -180.0f);
    EXPECT_EQ(wrap_deg(540.0f), -180.0f);
}

}  // namespace
}  // namespace korva::modules::yaw_alignment::loop
