// The cursor-force law of one SDF effect.

#include "service/modules/sdf_hfx/sdf_hfx.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

#include "support/glm_expect.hpp"

namespace korva::modules::sdf_hfx {
namespace {

namespace sdf = core::math::sdf::sdf3;
using core::math::easing_type;
using test::near;

// A unit sphere at the origin, ready to evaluate.
sdf_hfx sphere(float range = 2.f) {
    sdf_hfx e;
    e.id = "s";
    e.range = range;
    e.distance_fn = std::make_shared<const sdf::eval::sdf_function>(sdf::eval::make_sdf(e.shape));
    return e;
}

struct flags {
    bool in_range, range_entered, range_exited, field_entered, field_exited;
};

flags flags_of(const cursor_force_result& r) {
    return {r.in_range, r.range_entered, r.range_exited, r.field_entered, r.field_exited};
}

std::string text(const flags& f) {
    return fmt::format("in_range={} range_entered={} range_exited={} field_entered={} "
                       "field_exited={}",
                       f.in_range, f.range_entered, f.range_exited, f.field_entered,
                       f.field_exited);
}

TEST(SdfHfx, ANewEffectIsAUnitSphereWithTheDefaults) {
    const sdf_hfx e;
    EXPECT_EQ(e.id, "undefined");
    EXPECT_EQ(e.shape.primitive, sdf::primitives::primitive::sphere);
    EXPECT_EQ(e.shape.parameters.n, glm::vec3(0, 0, 1));
    EXPECT_EQ(e.force_scale, 1.f);
    EXPECT_EQ(e.range, 1.f);
    EXPECT_EQ(e.symmetry, symmetry_mode::single);
    EXPECT_EQ(e.blend, blending_mode::additive);
    EXPECT_EQ(e.last_eased, 0.f);
    EXPECT_EQ(e.distance_fn, nullptr);
}

TEST(SdfHfx, FirstEvaluationForceAndFlags) {
    const glm::quat quarter_z =
        glm::angleAxis(std::numbers::pi_v<float> / 2.f, glm::vec3(0, 0, 1));
    struct row {
        const char* name;
        symmetry_mode symmetry;
        bool reverse;
        float range;
        float force_scale;
        core::transform transform;
        glm::vec3 cursor;
        glm::vec3 force;
        flags expected;
    };
    const core::transform identity;
    core::transform doubled;
    doubled.scale = glm::vec3(2.f);
    core::transform turned;
    turned.rotation = quarter_z;
    core::transform flat;
    flat.scale = glm::vec3(0.f);
    const row rows[] = {
        {"halfway up the ramp", symmetry_mode::single, false, 2, 1, identity, {2, 0, 0},
         {0.5f, 0, 0}, {true, true, false, false, false}},
        {"beyond the range: eased 1 at once", symmetry_mode::single, false, 2, 1, identity,
         {4, 0, 0}, {1, 0, 0}, {false, true, false, true, false}},
        {"inside, single: eased 0, nothing", symmetry_mode::single, false, 2, 1, identity,
         {0.5f, 0, 0}, {0, 0, 0}, {false, false, false, false, false}},
        {"inside, single, reversed: full outward force", symmetry_mode::single, true, 2, 1,
         identity, {0.5f, 0, 0}, {1, 0, 0}, {false, true, false, true, false}},
        {"inside, mirror: reversed direction", symmetry_mode::mirror, false, 2, 1, identity,
         {0.5f, 0, 0}, {-0.25f, 0, 0}, {false, true, false, false, false}},
        {"inside, align: outward direction", symmetry_mode::align, false, 2, 1, identity,
         {0.5f, 0, 0}, {0.25f, 0, 0}, {false, true, false, false, false}},
        {"outside, mirror is single", symmetry_mode::mirror, false, 2, 1, identity, {2, 0, 0},
         {0.5f, 0, 0}, {true, true, false, false, false}},
        {"range 0: every distance eases 0", symmetry_mode::single, false, 0, 1, identity,
         {2, 0, 0}, {0, 0, 0}, {false, false, false, false, false}},
        {"negative force scale reverses", symmetry_mode::single, false, 2, -1, identity,
         {2, 0, 0}, {-0.5f, 0, 0}, {true, true, false, false, false}},
        {"scale stretches the field, not the force", symmetry_mode::single, false, 2, 1,
         doubled, {4, 0, 0}, {0.5f, 0, 0}, {true, true, false, false, false}},
        {"rotation turns the force", symmetry_mode::single, false, 2, 1, turned, {0, 2, 0},
         {0, 0.5f, 0}, {true, true, false, false, false}},
        {"centre of the sphere: no direction, no force", symmetry_mode::single, true, 2, 1,
         identity, {0, 0, 0}, {0, 0, 0}, {false, true, false, true, false}},
        {"zero scale: degenerate, no force", symmetry_mode::single, true, 2, 1, flat, {1, 0, 0},
         {0, 0, 0}, {false, true, false, true, false}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto e = sphere(r.range);
        e.symmetry = r.symmetry;
        e.reverse_easing = r.reverse;
        e.force_scale = r.force_scale;
        e.transform = r.transform;
        const auto result = e.get_cursor_force(r.cursor);
        EXPECT_TRUE(near(result.force, r.force, 1e-4f));
        EXPECT_EQ(text(flags_of(result)), text(r.expected));
        EXPECT_EQ(text(flags_of(e.last_result)), text(r.expected));
    }
}

TEST(SdfHfx, PulsesFireOnceAndAgainOnlyAfterTheOppositeCrossing) {
    auto e = sphere(2.f);
    const struct {
        glm::vec3 cursor;
        flags expected;
    } steps[] = {
        {{4, 0, 0}, {false, true, false, true, false}},     // into range and field at once
        {{4, 0, 0}, {false, false, false, false, false}},   // staying: nothing
        {{2, 0, 0}, {true, false, false, false, true}},     // out of the field
        {{0.5f, 0, 0}, {false, false, true, false, false}},  // inside the sphere: eased 0
        {{0.5f, 0, 0}, {false, false, false, false, false}},
        {{2, 0, 0}, {true, true, false, false, false}},  // back in range
        {{4, 0, 0}, {false, false, false, true, false}},
        {{0, 0, 0}, {false, false, true, false, true}},  // straight down: both exits
    };
    int i = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(i++);
        EXPECT_EQ(text(flags_of(e.get_cursor_force(s.cursor))), text(s.expected));
    }
}

TEST(SdfHfx, CurvesLeavingTheUnitIntervalNeverPulseTwiceInARow) {
    auto e = sphere(2.f);
    e.ease = easing_type::back_in;  // dips below 0 near the start
    flags previous{};
    int pulses = 0;
    for (float x = 3.f; x >= 0.f; x -= 0.05f) {
        const auto r = e.get_cursor_force({x, 0, 0});
        EXPECT_FALSE(r.range_entered && previous.range_entered) << x;
        EXPECT_FALSE(r.range_exited && previous.range_exited) << x;
        EXPECT_FALSE(r.field_entered && previous.field_entered) << x;
        EXPECT_FALSE(r.field_exited && previous.field_exited) << x;
        pulses += r.range_exited;
        previous = flags_of(r);
        EXPECT_TRUE(std::isfinite(r.force.x)) << x;
    }
    // Down from 0 into negative values, and at the surface once more.
    EXPECT_GE(pulses, 1);
}

// The inverted matrix is kept between evaluations and travels with copies:
// a transform moved after one must still be the one evaluated.
TEST(SdfHfx, AnEffectMovedAfterAnEvaluationPushesFromWhereItIsNow) {
    auto e = sphere(2.f);
    const glm::vec3 cursor{2, 0, 0};
    EXPECT_TRUE(near(e.get_cursor_force(cursor).force, {0.5f, 0, 0}, 1e-4f));
    e.transform.position = {4, 0, 0};
    EXPECT_TRUE(near(e.get_cursor_force(cursor).force, {-0.5f, 0, 0}, 1e-4f));
    auto copy = e;
    copy.transform.position = {2, -2, 0};
    EXPECT_TRUE(near(copy.get_cursor_force(cursor).force, {0, 0.5f, 0}, 1e-4f));
    EXPECT_TRUE(near(e.get_cursor_force(cursor).force, {-0.5f, 0, 0}, 1e-4f));
}

TEST(SdfHfx, EvaluatingWithoutADistanceFunctionThrows) {
    sdf_hfx e;
    EXPECT_THROW(e.get_cursor_force({0, 0, 0}), std::logic_error);
}

TEST(SdfHfx, ModesReadAsTheirNamesAndOthersAsNumbers) {
    EXPECT_EQ(to_string(symmetry_mode::mirror), "mirror");
    EXPECT_EQ(to_string(static_cast<symmetry_mode>(7)), "7");
    EXPECT_EQ(to_string(blending_mode::multiply), "multiply");
    EXPECT_EQ(fmt::format("{}/{}", symmetry_mode::align, blending_mode::additive),
              "align/additive");
}

}  // namespace
}  // namespace korva::modules::sdf_hfx
