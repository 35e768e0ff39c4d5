// The simulated arm's requests drive its body, on a clock the test moves.
#include <bit>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/torvik3.hpp"

namespace korva::sim {
namespace {

using namespace std::chrono_literals;
using float3 = arm_body::float3;

void put(bytes& out, float f) {
    const auto v = std::bit_cast<std::uint32_t>(f);
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

bytes request(std::initializer_list<std::uint8_t> codes, std::initializer_list<float> floats) {
    bytes out(codes);
    for (float f : floats) put(out, f);
    return out;
}

// Message 45: the force channel, then the per-axis or the uniform damping one.
bytes force_with_damping(const float3& f, const float3& d) {
    bytes out = request({45, 26, 42}, {f[0], f[1], f[2]});
    out.push_back(208);
    for (float x : d) put(out, x);
    return out;
}
bytes force_with_damping(const float3& f, float d) {
    bytes out = request({45, 18, 42}, {f[0], f[1], f[2]});
    out.push_back(209);
    put(out, d);
    return out;
}

float3 floats_at(const bytes& reply, std::size_t at) {
    float3 v;
    for (std::size_t i = 0; i < 3; ++i) {
        std::uint32_t word = 0;
        for (std::size_t b = 0; b < 4; ++b) word |= std::uint32_t{reply[at + 4 * i + b]} << (8 * b);
        v[i] = std::bit_cast<float>(word);
    }
    return v;
}

struct manual_clock {
    std::chrono::steady_clock::time_point now{};
    torvik3::body_clock fn() {
        return [this] { return now; };
    }
};

TEST(Torvik3Body, EachCommandOnTheWireDrivesTheBodyAsTheSameCommandGivenDirectly) {
    const float3 target{0.05f, -0.06f, 0.25f};
    struct row {
        const char* name;
        bytes wire;
        std::function<void(arm_body&)> direct;
    };
    const std::vector<row> rows = {
        {"cursor force", request({42}, {1, 0, -0.5f}),
         [](arm_body& b) { b.set_force({1, 0, -0.5f}); }},
        {"force with damping per axis", force_with_damping({0, 1, 0}, float3{1, 2, 3}),
         [](arm_body& b) { b.set_force({0, 1, 0}, float3{1, 2, 3}); }},
        {"force with uniform damping", force_with_damping({0, 0, -1}, 3.f),
         [](arm_body& b) { b.set_force({0, 0, -1}, 3.f); }},
        {"cursor position", request({44}, {target[0], target[1], target[2]}),
         [&](arm_body& b) { b.set_target(target); }},
        {"joint angles", request({28}, {-1.2f, 0.3f, 1.1f}),
         [](arm_body& b) { b.set_joint_target({-1.2f, 0.3f, 1.1f}); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(torvik3::frame(r.wire), r.wire.size());
        manual_clock clock;
        torvik3 arm;
        arm.give_body({}, clock.fn());
        arm_body direct;
        arm.reply_to(r.wire);
        r.direct(direct);
        clock.now += 120ms;
        direct.step(120);
        const std::uint8_t poll[] = {174, 1};
        const auto state = arm.reply_to(poll);
        ASSERT_EQ(state.size(), 50u);
        EXPECT_EQ(floats_at(state, 2), direct.joint_angles());
        EXPECT_EQ(floats_at(state, 14), direct.joint_velocities());
        EXPECT_EQ(floats_at(state, 26), direct.position());
        EXPECT_EQ(floats_at(state, 38), direct.velocity());
        EXPECT_NE(direct.position(), arm_body().position()) << "the command moved nothing";
    }
}

TEST(Torvik3Body, AWakeupLeavesTheBodyIdleAndEveryReplyReportsWhereItIs) {
    manual_clock clock;
    torvik3 arm;
    arm.give_body({}, clock.fn());
    arm_body direct;
    arm.reply_to(request({42}, {0.5f, 0.5f, 0}));
    direct.set_force({0.5f, 0.5f, 0});
    clock.now += 40ms;
    direct.step(40);
    const std::uint8_t wakeup[] = {10};
    EXPECT_EQ(arm.reply_to(wakeup)[0], 11) << "still answers with its device info";
    direct.go_idle();
    clock.now += 500ms;
    direct.step(500);
    // A force the arm refuses reports the body without driving it.
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    const auto cursor = arm.reply_to(request({42}, {nan, 0, 0}));
    EXPECT_EQ(cursor[0], 43);
    EXPECT_EQ(floats_at(cursor, 1), direct.position());
    EXPECT_EQ(floats_at(cursor, 13), direct.velocity());
    const std::uint8_t joints_poll[] = {26, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const auto joints = arm.reply_to(joints_poll);
    EXPECT_EQ(floats_at(joints, 1), direct.joint_angles());
}

// The brake raised on the arm holds its body from that moment on, through
// the commands the service goes on sending, and lets it go on from there
// once cleared, as the same body braked directly.
TEST(Torvik3Body, TheBrakeHoldsTheBodyFromTheMomentItIsRaisedUntilItIsCleared) {
    manual_clock clock;
    torvik3 arm;
    arm_body::options o;
    o.hand = arm_body::hand_path::circle;
    arm.give_body(o, clock.fn());
    arm_body direct(o);
    const auto force = request({42}, {0, 0, 1});
    arm.reply_to(force);
    direct.set_force({0, 0, 1});
    clock.now += 300ms;
    direct.step(300);
    arm.report(torvik3::condition::brake, true);
    const auto held = direct.position();
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE("command " + std::to_string(i) + " under the brake");
        clock.now += 250ms;
        const auto reply = arm.reply_to(force);
        EXPECT_EQ(floats_at(reply, 1), held);
        EXPECT_EQ(floats_at(reply, 13), float3{});
    }
    direct.set_brake(true);
    direct.step(1000);
    arm.report(torvik3::condition::brake, false);
    direct.set_brake(false);
    clock.now += 200ms;
    direct.step(200);
    const auto reply = arm.reply_to(force);
    EXPECT_EQ(floats_at(reply, 1), direct.position());
    EXPECT_EQ(floats_at(reply, 13), direct.velocity());
    EXPECT_NE(direct.position(), held) << "the hand did not go on";
}

}  // namespace
}  // namespace korva::sim
