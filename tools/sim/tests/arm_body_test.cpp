#include "sim/arm_body.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korva::sim {
namespace {

using float3 = arm_body::float3;
using vec3 = arm_body::vec3;

constexpr double k_dt = 0.001;

vec3 centre() {
    const auto& b = arm_body::k_torvik3_reach;
    return {(b.min[0] + b.max[0]) / 2, (b.min[1] + b.max[1]) / 2, (b.min[2] + b.max[2]) / 2};
}

void expect_near3(const float3& got, const vec3& want, double tolerance, const std::string& what) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tolerance) << what << " [" << i << "]";
}

bool inside(const float3& p) {
    const auto& b = arm_body::k_torvik3_reach;
    for (int i = 0; i < 3; ++i)
        if (!(p[i] >= static_cast<float>(b.min[i]) && p[i] <= static_cast<float>(b.max[i])))
            return false;
    return true;
}

bool finite(const float3& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// m dv/dt = F - c v from rest: the closed form the steps must land on.
struct expected_motion {
    vec3 position;
    vec3 velocity;
};
expected_motion from_rest(const float3& force, const float3& commanded_damping, double t) {
    const arm_body::options o;
    expected_motion e{centre(), {}};
    for (int i = 0; i < 3; ++i) {
        const double c = o.damping + commanded_damping[i];
        const double tau = o.mass / c;
        const double terminal = force[i] / c;
        e.velocity[i] = terminal * (1 - std::exp(-t / tau));
        e.position[i] += terminal * (t - tau * (1 - std::exp(-t / tau)));
    }
    return e;
}

TEST(ArmBody, AConstantForceGivesTheDampedMotionAfterEachNumberOfSteps) {
    struct row {
        const char* name;
        float3 force;
        float3 damping;
        std::size_t steps;
    };
    const std::vector<row> rows = {
        {"no force", {0, 0, 0}, {0, 0, 0}, 1000},
        {"one step", {0, 0, 2}, {0, 0, 0}, 1},
        {"one time constant along x", {1, 0, 0}, {0, 0, 0}, 50},
        {"two axes", {0, -0.5f, 0.25f}, {0, 0, 0}, 100},
        {"commanded damping per axis", {1, 1, 1}, {0, 2, 8}, 80},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        arm_body body;
        ASSERT_TRUE(body.set_force(r.force, r.damping));
        body.step(r.steps);
        const auto e = from_rest(r.force, r.damping, static_cast<double>(r.steps) * k_dt);
        expect_near3(body.position(), e.position, 1e-6, "position");
        expect_near3(body.velocity(), e.velocity, 1e-6, "velocity");
        EXPECT_EQ(body.steps(), r.steps);
    }
}

TEST(ArmBody, UniformDampingActsOnEveryAxisAlike) {
    arm_body uniform;
    arm_body per_axis;
    ASSERT_TRUE(uniform.set_force({1, -1, 0.5f}, 3.f));
    ASSERT_TRUE(per_axis.set_force({1, -1, 0.5f}, float3{3, 3, 3}));
    uniform.step(60);
    per_axis.step(60);
    EXPECT_EQ(uniform.position(), per_axis.position());
    EXPECT_EQ(uniform.velocity(), per_axis.velocity());
}

TEST(ArmBody, AForceThatStopsLeavesTheBodyToCoastToRest) {
    arm_body body;
    ASSERT_TRUE(body.set_force({1, 0, 0}));
    body.step(100);
    const auto moving = from_rest({1, 0, 0}, {0, 0, 0}, 0.1);
    ASSERT_TRUE(body.set_force({0, 0, 0}));
    body.step(2000);
    const double tau = arm_body::options{}.mass / arm_body::options{}.damping;
    const vec3 rest{moving.position[0] + moving.velocity[0] * tau, moving.position[1],
                    moving.position[2]};
    expect_near3(body.position(), rest, 1e-6, "position");
    expect_near3(body.velocity(), {0, 0, 0}, 1e-6, "velocity");

    // Going idle drops the force the same way.
    arm_body idle;
    ASSERT_TRUE(idle.set_force({1, 0, 0}));
    idle.step(100);
    idle.go_idle();
    idle.step(2000);
    EXPECT_EQ(idle.position(), body.position());
}

TEST(ArmBody, TheBoxStopsTheBodyAtItsWall) {
    arm_body body;
    ASSERT_TRUE(body.set_force({1, 0, -1}));
    body.step(3000);
    const auto& b = arm_body::k_torvik3_reach;
    expect_near3(body.position(), {b.max[0], centre()[1], b.min[2]}, 1e-6, "position");
    expect_near3(body.velocity(), {0, 0, 0}, 1e-9, "velocity");
    ASSERT_TRUE(body.set_force({-1, 0, 1}));
    body.step(1);
    EXPECT_LT(body.velocity()[0], 0.f) << "leaves the wall at once";
    EXPECT_GT(body.velocity()[2], 0.f);
}

TEST(ArmBody, PositionTargetsAreReachedAndHeldInsideTheBox) {
    const auto& b = arm_body::k_torvik3_reach;
    const float3 target{0.05f, -0.06f, 0.25f};
    arm_body cursor;
    ASSERT_TRUE(cursor.set_target(target));
    cursor.step(2000);
    expect_near3(cursor.position(), {target[0], target[1], target[2]}, 1e-5, "cursor target");
    expect_near3(cursor.velocity(), {0, 0, 0}, 1e-4, "at rest");

    arm_body joints;
    const auto angles = arm_body::angles_at({target[0], target[1], target[2]});
    const float3 target_angles{static_cast<float>(angles[0]), static_cast<float>(angles[1]),
                               static_cast<float>(angles[2])};
    ASSERT_TRUE(joints.set_joint_target(target_angles));
    joints.step(2000);
    expect_near3(joints.position(), {target[0], target[1], target[2]}, 1e-5, "joint target");

    arm_body beyond;
    ASSERT_TRUE(beyond.set_target({1, 0, 0.19f}));
    beyond.step(2000);
    EXPECT_NEAR(beyond.position()[0], b.max[0], 1e-6);
    EXPECT_NEAR(beyond.position()[1], b.max[1], 1e-6);
}

TEST(ArmBody, JointAnglesFollowThePositionAndTheirRatesTheMotion) {
    const auto& b = arm_body::k_torvik3_reach;
    for (const vec3& p : {centre(), b.min, b.max, vec3{b.min[0], b.max[1], b.max[2]},
                          vec3{b.max[0], b.min[1], b.min[2]}}) {
        const auto back = arm_body::position_at(arm_body::angles_at(p));
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], p[i], 1e-9) << i;
    }
    arm_body body;
    ASSERT_TRUE(body.set_force({0.5f, 0.3f, -0.4f}));
    body.step(30);
    const auto before = body.joint_angles();
    const auto rate = body.joint_velocities();
    body.step(1);
    const auto after = body.joint_angles();
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(rate[i], 0.f) << i;
        EXPECT_NEAR(rate[i], (after[i] - before[i]) / k_dt, 0.02 * std::abs(rate[i]) + 1e-4) << i;
    }
}

TEST(ArmBody, RefusedCommandsChangeNothingAndHugeOnesStayFinite) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float huge = std::numeric_limits<float>::max();
    struct row {
        const char* name;
        bool (*command)(arm_body&);
    };
    const std::vector<row> refused = {
        {"NaN force", [](arm_body& a) { return a.set_force({nan, 0, 0}); }},
        {"infinite force", [](arm_body& a) { return a.set_force({0, -inf, 0}); }},
        {"NaN damping", [](arm_body& a) { return a.set_force({0, 0, 1}, float3{0, nan, 0}); }},
        {"negative damping", [](arm_body& a) { return a.set_force({0, 0, 1}, -1.f); }},
        {"infinite target", [](arm_body& a) { return a.set_target({0, inf, 0}); }},
        {"NaN joint target", [](arm_body& a) { return a.set_joint_target({0, 0, nan}); }},
    };
    arm_body reference;
    ASSERT_TRUE(reference.set_force({1, 0, 0}));
    reference.step(150);
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        arm_body body;
        ASSERT_TRUE(body.set_force({1, 0, 0}));
        body.step(50);
        EXPECT_FALSE(r.command(body));
        body.step(100);
        EXPECT_EQ(body.position(), reference.position());
        EXPECT_EQ(body.velocity(), reference.velocity());
    }

    const std::vector<row> huge_ones = {
        {"largest force", [](arm_body& a) { return a.set_force({huge, -huge, huge}); }},
        {"largest damping", [](arm_body& a) { return a.set_force({1, 1, 1}, huge); }},
        {"far target", [](arm_body& a) { return a.set_target({huge, -huge, huge}); }},
        {"huge joint angles", [](arm_body& a) { return a.set_joint_target({huge, huge, -huge}); }},
    };
    for (const auto& r : huge_ones) {
        SCOPED_TRACE(r.name);
        arm_body body;
        EXPECT_TRUE(r.command(body));
        for (int i = 0; i < 50; ++i) {
            body.step(1);
            ASSERT_TRUE(finite(body.position()) && finite(body.velocity()));
            ASSERT_TRUE(finite(body.joint_angles()) && finite(body.joint_velocities()));
            ASSERT_TRUE(inside(body.position()));
        }
    }
}

TEST(ArmBody, TheCircleHandCarriesTheBodyRoundAndAForcePushesItOffThePath) {
    arm_body::options o;
    o.hand = arm_body::hand_path::circle;
    arm_body body(o);
    ASSERT_TRUE(body.set_force({0, 0, 1}));
    const auto c = centre();
    double least = 1, most = 0;
    for (int i = 0; i < 8000; ++i) {
        body.step(1);
        if (i < 4000) continue;  // the first round settles onto the path
        const auto p = body.position();
        const double r = std::hypot(p[0] - c[0], p[1] - c[1]);
        least = std::min(least, r);
        most = std::max(most, r);
    }
    EXPECT_NEAR(least, arm_body::k_circle_radius, 0.002);
    EXPECT_NEAR(most, arm_body::k_circle_radius, 0.002);
    // Held by the hand's spring: pushed up by force / stiffness.
    EXPECT_NEAR(body.position()[2], c[2] + 1 / arm_body::k_hand_stiffness, 1e-5);
}

// The floor hand as the hub's pointing device meets it: each stroke comes
// down through the floor into the band where the device starts moving the
// pointer (the floor to 1 cm below it), where the floor's spring, 1000 N/m
// like the device's, holds it while it strokes 4 cm along the family's axis
// and back, and it lifts out of the floor between strokes.
TEST(ArmBody, TheFloorHandStrokesOnTheFamilysFloorAndLiftsBetweenStrokes) {
    struct row {
        const char* name;
        arm_body::floor_plane floor;
        int along;  // the axis the strokes run along
    };
    const std::vector<row> rows = {
        {"Torvik", arm_body::k_torvik_floor, 1},
        {"Pellan", arm_body::k_pellan_floor, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        arm_body::options o;
        o.reach = arm_body::k_torvik3_reach_to_floor;
        o.hand = arm_body::hand_path::floor;
        o.floor = r.floor;
        arm_body body(o);
        const double f = r.floor.height;
        const int across = 1 - r.along;
        // The floor's push on a pen below it.
        const auto floor = [&] {
            return float3{0, 0, static_cast<float>(1000 * std::max(0.0, f - body.position()[2]))};
        };
        const auto period = static_cast<std::size_t>(arm_body::k_floor_period / k_dt);
        // The first period brings the pen from the box's middle onto the path.
        for (std::size_t i = 0; i < period; ++i) {
            ASSERT_TRUE(body.set_force(floor()));
            body.step(1);
        }
        for (int stroke = 0; stroke < 2; ++stroke) {
            SCOPED_TRACE("stroke " + std::to_string(stroke));
            double least = 1, most = -1, deepest = 1, highest = -1, drift = 0;
            bool entered = false, lifted = false;
            float previous = body.position()[2];
            for (std::size_t i = 0; i < period; ++i) {
                ASSERT_TRUE(body.set_force(floor()));
                body.step(1);
                const auto p = body.position();
                const double d = p[2] - f;
                entered = entered || (d < 0 && d > -0.01 && p[2] < previous);
                previous = p[2];
                const double t = static_cast<double>(i) * k_dt;
                if (t > 0.35 && t < 1.65) {
                    least = std::min(least, double(p[r.along]));
                    most = std::max(most, double(p[r.along]));
                    deepest = std::min(deepest, d);
                    highest = std::max(highest, d);
                    drift = std::max(drift, std::abs(p[across] - centre()[across]));
                }
                lifted = lifted || d > 0.015;
            }
            EXPECT_TRUE(entered) << "never came down into the band";
            EXPECT_GT(most - least, 0.035) << "the stroke along the floor";
            EXPECT_LT(drift, 1e-3) << "across the stroke";
            EXPECT_GT(deepest, -0.005) << "the floor held it";
            EXPECT_LT(highest, 0) << "stayed in the floor while it stroked";
            EXPECT_TRUE(lifted) << "never lifted out of the floor";
        }
    }
}

// A floor that pushes back late, as the pointing device's does on a loaded
// machine: its push is worked out from where the pen was a while before and
// held until the next. The pen lands faster than the floor answers; the hand
// strokes only once the pen rests, so each stroke runs its whole 4 cm with
// the pen in the floor, well above the band 1 cm under it where the device
// scrolls instead. A loaded run's loop answers up to 100 ms late, each push
// held up to 40 ms.
TEST(ArmBody, TheFloorHandStrokesOnlyOnceThePenRestsOnALateFloor) {
    struct row {
        const char* name;
        std::size_t late;  // steps between where the pen was and the push
        std::size_t held;  // steps each push is held
    };
    const std::vector<row> rows = {
        {"worked out at once, held 40 ms", 0, 40},
        {"worked out 100 ms late, held 40 ms", 100, 40},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        arm_body::options o;
        o.reach = arm_body::k_torvik3_reach_to_floor;
        o.hand = arm_body::hand_path::floor;
        arm_body body(o);
        const double f = o.floor.height;
        const double start = centre()[1] - arm_body::k_stroke_reach / 2;
        float3 push{};
        std::vector<double> heights;  // the pen's, step by step
        int strokes = 0;
        bool stroking = false, bounced = false;
        double most = start, deepest = f;
        const auto steps = static_cast<std::size_t>(5 * arm_body::k_floor_period / k_dt);
        for (std::size_t i = 0; i < steps && strokes < 2; ++i) {
            heights.push_back(body.position()[2]);
            if (i % r.held == 0) {
                const double seen = heights[i >= r.late ? i - r.late : 0];
                push = {0, 0, static_cast<float>(1000 * std::max(0.0, f - seen))};
            }
            ASSERT_TRUE(body.set_force(push));
            body.step(1);
            if (i * k_dt < arm_body::k_floor_period) continue;  // the first period brings the pen onto the path
            const auto p = body.position();
            deepest = std::min(deepest, double(p[2]));
            const bool away = p[1] - start > 0.001;
            if (away) {
                stroking = true;
                most = std::max(most, double(p[1]));
                bounced = bounced || p[2] >= f;
            } else if (stroking) {
                SCOPED_TRACE("stroke " + std::to_string(strokes));
                EXPECT_GT(most - start, 0.035) << "the stroke along the floor";
                EXPECT_FALSE(bounced) << "the pen left the floor while it stroked";
                ++strokes;
                stroking = bounced = false;
                most = start;
            }
        }
        EXPECT_EQ(strokes, 2);
        EXPECT_GT(deepest - f, -0.005) << "the pen sank towards the scroll band";
    }
}

// The brake stops the body dead where it is, against its commands and its
// hand. Once it is off the body goes on as if the brake's time had not
// passed: the hand waited for it, so the body soon meets a twin that was
// never braked, stepped as many free steps, and keeps to it.
TEST(ArmBody, TheBrakeHoldsTheBodyStillAndItGoesOnOnceTheBrakeIsOff) {
    arm_body::options circle;
    circle.hand = arm_body::hand_path::circle;
    arm_body::options floor_hand;
    floor_hand.reach = arm_body::k_torvik3_reach_to_floor;
    floor_hand.hand = arm_body::hand_path::floor;
    // The floor's push on a pen below it, as the pointing device gives it.
    const auto on_floor = [](arm_body& b) {
        const double below = arm_body::k_torvik_floor.height - b.position()[2];
        b.set_force(float3{0, 0, static_cast<float>(1000 * std::max(0.0, below))});
    };
    struct row {
        const char* name;
        arm_body::options options;
        std::function<void(arm_body&)> command;  // before each step
        std::size_t free_steps;                   // before the brake
    };
    const std::vector<row> rows = {
        {"on its way to a position target", {}, [](arm_body& b) { b.set_target({0.05f, -0.06f, 0.25f}); }, 100},
        {"carried round by the circle hand against a force", circle,
         [](arm_body& b) { b.set_force({0, 0, 1}); }, 1500},
        {"mid-stroke on the floor", floor_hand, on_floor, 2900},
    };
    const auto far = [](const float3& a, const float3& b) -> double {
        return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        arm_body body(r.options), twin(r.options);
        for (std::size_t i = 0; i < r.free_steps; ++i) {
            r.command(body), r.command(twin);
            body.step(1), twin.step(1);
        }
        ASSERT_GT(far(body.velocity(), {}), 0.01) << "the body was not moving";
        body.set_brake(true);
        const auto held = body.position();
        EXPECT_EQ(body.velocity(), float3{}) << "stopped dead";
        // Longer than a period of either hand's path, bar the circle's.
        for (int i = 0; i < 3000; ++i) {
            r.command(body);
            body.step(1);
            ASSERT_EQ(body.position(), held) << "step " << i;
            ASSERT_EQ(body.velocity(), float3{}) << "step " << i;
        }
        body.set_brake(false);
        double moved = 0;
        for (int i = 0; i < 2000; ++i) {
            r.command(body), r.command(twin);
            body.step(1), twin.step(1);
            moved = std::max(moved, far(body.position(), held));
            if (i >= 300) ASSERT_LT(far(body.position(), twin.position()), 1e-4) << "step " << i << " after the brake";
        }
        EXPECT_GT(moved, 0.005) << "the body stayed where the brake held it";
    }
}

TEST(ArmBody, AFloorHandNeedsABoxThatHoldsItsStroke) {
    arm_body::options o;
    o.hand = arm_body::hand_path::floor;
    EXPECT_THROW(arm_body{o}, std::invalid_argument) << "the Torvik floor lies below the plain box";
    o.reach = arm_body::k_torvik3_reach_to_floor;
    EXPECT_NO_THROW(arm_body{o});
    o.floor = {-0.045, {0, 1, 0}};
    EXPECT_THROW(arm_body{o}, std::invalid_argument) << "pressed below the box";
}

}  // namespace
}  // namespace korva::sim
