// The bubble's workspace boundary and its pure control step: forces by
// region, the zone, the collision detector, the follow step and the aborts.

#include <cmath>
#include <limits>
#include <string>

#include <glm/geometric.hpp>
#include <gtest/gtest.h>

#include "service/modules/navigation/bubble_navigation.hpp"

namespace korva::modules::navigation {
namespace {

using glm::vec3;
using outcome = bubble_step_result::outcome;

void expect_near(const vec3& a, const vec3& b, float eps = 1e-5f) {
    EXPECT_NEAR(a.x, b.x, eps);
    EXPECT_NEAR(a.y, b.y, eps);
    EXPECT_NEAR(a.z, b.z, eps);
}

TEST(BubbleWorkspaceBoundary, ProjectsOneStepInsideTheReach) {
    const auto sdf = make_workspace_sdf(devices::device_type::torvik3);
    struct {
        vec3 point, expected;
    } cases[] = {
        {{0.f, -0.1f, 0.19f}, {0.f, -0.1f, 0.19f}},
        {{0.f, 0.f, 0.19f}, {0.f, -0.065f, 0.19f}},
        {{0.f, -0.1f, 0.5f}, {0.f, -0.1f, 0.33f}},
        {{0.f, -0.065f, 0.19f}, {0.f, -0.065f, 0.19f}},  // exactly margin deep
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point.z);
        vec3 out(9.f);
        ASSERT_TRUE(clamp_to_sdf(c.point, 0.03f, sdf, out));
        expect_near(out, c.expected);
    }
    EXPECT_NEAR(sdf({0.f, -0.1f, 0.19f}), -0.065f, 1e-6f);

    const sdf_eval::sdf_function flat = [](const vec3&) { return 1.f; };
    vec3 untouched(7.f);
    EXPECT_FALSE(clamp_to_sdf({0.f, 0.f, 0.f}, 0.03f, flat, untouched));
    EXPECT_EQ(untouched, vec3(7.f));

    const auto pellan = make_workspace_sdf(devices::device_type::pellan);
    EXPECT_LT(pellan({0.14f, -0.1f, 0.f}), pellan({0.14f, 0.1f, 0.f}));
}

class BubbleStep : public ::testing::Test {
protected:
    bubble_step_result step(vec3 p, vec3 v = vec3(0.f), float external = 0.f,
                            vec3 external_dir = vec3(0.f)) {
        bubble_inputs in;
        in.p = p;
        in.v = v;
        in.dt = dt;
        in.external_sq = external * external;
        in.external_dir = external_dir;
        return bubble_step(state, settings, bubble, avatar, in, t, bound);
    }
    // On the bubble's x axis beyond 0.03 m the distance is x − 0.05 m.
    static vec3 at_depth(float s) { return {0.05f + s, 0.f, 0.f}; }

    bubble_navigation_settings settings;
    bubble_state state;
    sdf_eval::sdf_function bubble = sdf_eval::make_sdf(settings.shape);
    sdf_eval::sdf_function avatar = sdf_eval::make_sdf(settings.avatar_boundary);
    core::transform t = core::transform::identity();
    workspace_projection bound;
    float dt = 0.01f;
};

TEST_F(BubbleStep, ForceByRegion) {
    struct {
        const char* name;
        float depth;
        float force_x;
    } cases[] = {
        {"beyond the wall", 0.04f, -(700.f * 0.01f + 15.f * 0.04f)},
        {"in the bump", 0.002f, -200.f * 0.002f - (10.f + 5.f * 0.002f / 0.03f) * 0.002f},
        {"past the bump", 0.01f, -(10.f + 5.f * 0.01f / 0.03f) * 0.01f},
        {"inside", -0.01f, (10.f - 10.f * (0.01f / 0.03f)) * 0.01f * -1.f},
        {"25 N clamps to 20", 0.15f, -20.f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state = {};
        const auto r = step(at_depth(c.depth));
        ASSERT_EQ(r.what, outcome::apply);
        EXPECT_NEAR(r.force.x, c.force_x, 1e-3f);
        EXPECT_NEAR(r.force.y, 0.f, 1e-4f);
    }
    // Damping against the cursor's velocity, inside: c = 4 + (0.1 − 4)·r.
    state = {};
    const auto damped = step(at_depth(-0.01f), {0.f, 0.f, 1.f});
    EXPECT_NEAR(damped.force.z, -(4.f + (0.1f - 4.f) * (0.01f / 0.03f)), 1e-3f);
}

TEST_F(BubbleStep, CursorAtTheCentreDoesNothing) {
    const auto r = step(vec3(0.f));
    EXPECT_EQ(r.what, outcome::idle);
    EXPECT_EQ(t.position, vec3(0.f));
}

TEST_F(BubbleStep, VelocityZoneMovesTheWorkspaceWithDepth) {
    // Entering at rest starts at 0 and eases up to max_velocity at s = W.
    auto r = step(at_depth(0.03f));
    ASSERT_EQ(r.what, outcome::apply);
    EXPECT_TRUE(state.in_velocity_zone);
    EXPECT_EQ(state.entry_speed, 0.f);
    EXPECT_NEAR(t.position.x, 0.5f * dt, 1e-5f);

    state = {};
    t = core::transform::identity();
    settings.reset_velocity_on_entry = false;
    step(at_depth(0.01f), {0.f, 2.f, 0.f});
    EXPECT_EQ(state.entry_speed, 0.5f);  // the cursor's 2 m/s, capped
    state = {};
    step(at_depth(0.01f), {0.f, 0.2f, 0.f});
    EXPECT_NEAR(state.entry_speed, 0.2f, 1e-6f);

    // A zone as wide as the bump: t is 0 at every depth.
    state = {};
    t = core::transform::identity();
    settings.reset_velocity_on_entry = true;
    settings.velocity_zone_width = settings.bump_width;
    step(at_depth(0.02f));
    EXPECT_EQ(t.position, vec3(0.f));

    // Leaving the zone at the bump.
    settings = {};
    step(at_depth(0.004f));
    EXPECT_FALSE(state.in_velocity_zone);
}

TEST_F(BubbleStep, CollisionHysteresisAndBlocking) {
    struct {
        float external;
        bool colliding;
    } sequence[] = {{1.2f, true}, {0.8f, true}, {0.6f, false}, {0.8f, false}, {1.01f, true}};
    for (const auto& s : sequence) {
        SCOPED_TRACE(s.external);
        step(at_depth(-0.01f), vec3(0.f), s.external, {1.f, 0.f, 0.f});
        EXPECT_EQ(state.colliding, s.colliding);
    }
    // Colliding: no bump, and no motion against the external force.
    state = {};
    t = core::transform::identity();
    const auto r = step(at_depth(0.003f), vec3(0.f), 2.f, {-1.f, 0.f, 0.f});
    EXPECT_TRUE(state.colliding);
    EXPECT_NEAR(r.force.x, -(10.f + 5.f * 0.003f / 0.03f) * 0.003f, 1e-4f);
    step(at_depth(0.02f), vec3(0.f), 2.f, {-1.f, 0.f, 0.f});
    EXPECT_NEAR(t.position.x, 0.f, 1e-7f);
}

TEST_F(BubbleStep, InflationGrowsWhileCollidingAndDecaysAfter) {
    // A sphere: its inside has a gradient everywhere but at the centre.
    settings.shape.primitive = core::math::sdf::sdf3::primitives::primitive::sphere;
    settings.shape.parameters.r = 0.05f;
    bubble = sdf_eval::make_sdf(settings.shape);
    settings.center.follow = true;
    for (int i = 0; i < 40; ++i) step(at_depth(-0.01f), vec3(0.f), 2.f, {0.f, 1.f, 0.f});
    EXPECT_NEAR(state.collision_extra_inflate, 0.03f, 1e-6f);  // (2 − 1) × 0.03
    state.bubble_center = vec3(0.f);
    step(at_depth(-0.01f));
    EXPECT_NEAR(state.collision_extra_inflate, 0.03f - 0.01f * dt, 1e-6f);
    // Without follow the inflation never changes.
    bubble_state fresh;
    state = fresh;
    settings.center.follow = false;
    step(at_depth(-0.01f), vec3(0.f), 2.f, {0.f, 1.f, 0.f});
    EXPECT_EQ(state.collision_extra_inflate, 0.f);
}

TEST_F(BubbleStep, FollowWithoutSpeedSnapsToTheCursor) {
    settings.center.follow = true;
    settings.center.speed = 0.f;
    const vec3 p{0.01f, 0.005f, 0.f};
    ASSERT_EQ(step(p).what, outcome::apply);
    EXPECT_EQ(state.bubble_center, p);
    EXPECT_EQ(step(p).what, outcome::idle);
}

TEST_F(BubbleStep, NonFiniteInputsAndDegenerateShapesAbandon) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto r = step({nan, 0.f, 0.f});
    EXPECT_EQ(r.what, outcome::abandon);
    EXPECT_STREQ(r.trace, "[bubble_navigation] NaN transform/force — skipping tick");
    EXPECT_EQ(state.bubble_center, vec3(0.f));

    bubble = [](const vec3&) { return 0.01f; };
    const auto flat = step({0.1f, 0.f, 0.f});
    EXPECT_EQ(flat.what, outcome::abandon);
    EXPECT_STREQ(flat.trace, "[bubble_navigation] degenerate SDF gradient — skipping tick");

    bubble = sdf_eval::make_sdf(settings.shape);
    settings.center.follow = true;
    settings.workspace_bounded = true;
    bound.project = [](const void*, vec3&, float) { return false; };
    const auto unbound = step(at_depth(0.01f));
    EXPECT_EQ(unbound.what, outcome::abandon);
    EXPECT_STREQ(unbound.trace,
                 "[bubble_navigation] degenerate workspace gradient — skipping tick");
}

TEST_F(BubbleStep, AvatarBoundaryClampsTheWorkspaceWithHysteresis) {
    settings.avatar_boundary_enabled = true;
    t.position = {0.2f, 0.f, 0.f};  // 0.1 m outside the 0.1 m sphere with p at the origin
    const vec3 p = at_depth(-0.01f);
    ASSERT_EQ(step(p).what, outcome::apply);
    EXPECT_TRUE(state.avatar_clamped);
    EXPECT_NEAR(glm::length(t.position + p), 0.1f, 1e-4f);
}

}  // namespace
}  // namespace korva::modules::navigation
