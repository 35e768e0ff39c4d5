// The idle animation on simulated arms adopted by an unstarted engine's
// devices manager, its timers on the events' stepped clock.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "service/modules/torvik_ux/screensaver.hpp"
#include "ux_rig.hpp"

namespace korva::service {
namespace {

using glm::vec3;
using status = screensaver_status;

const vec3 k_right_start{0.15f, -0.15f, 0.2f};
const vec3 k_pellan_start{0.04f, -0.1f, 0.06f};

class IdleAnimation : public test::ux::ux_fixture {
protected:
    IdleAnimation() { core::settings::apply("features/screensaver/enabled", true); }
    ~IdleAnimation() override { core::settings::apply("features/screensaver/enabled", false); }

    // A ready arm of this handedness answer (0 left, 1 right, 2 unknown) and model, at `p`.
    test::simulated_arm_rig& arm_at(vec3 p, std::uint8_t handedness = 1, std::uint8_t model = 5) {
        auto& rig = arms.emplace_back(std::make_unique<test::simulated_arm_rig>(
            protocol::fw_version{7, 12}, model));
        rig->arm.set_config(227, {handedness, 0});
        move(*rig, p);
        EXPECT_TRUE(rig->make_ready());
        EXPECT_TRUE(test::eventually([&] { return rig->device->get_state(false).cursor_position == p; },
                                     test::ux::k_patient));
        devices().adopt_torvik3_for_test(rig->device);
        return *rig;
    }
    static void move(test::simulated_arm_rig& rig, vec3 p) {
        sim::torvik3::motion m;
        m.position = {p.x, p.y, p.z};
        rig.arm.set_motion(m);
    }
    // Until the arm reports `p` (its polls carry it).
    static bool reports(test::simulated_arm_rig& rig, vec3 p) {
        move(rig, p);
        return test::eventually([&] { return rig.device->get_state(false).cursor_position == p; },
                                test::ux::k_patient);
    }
    status of(test::simulated_arm_rig& rig) {
        return animation.entry(rig.device->device_id())->status;
    }
    void tick_at(std::uint64_t after_ms) {
        test::ux::g_clock_ms += after_ms;
        animation.update();
    }
    // Rest long enough to start, then the start and planning ticks.
    void rest_until_planned() {
        tick_at(0);
        tick_at(5001);
        tick_at(0);
        tick_at(0);
    }

    test::ux::stepped_clock steady{1'000'000};
    screensaver_extension animation{devices()};
};

TEST_F(IdleAnimation, FiveSecondsAtRestStartItAndAMoveRestartsTheWait) {
    auto& a = arm_at({0.01f, -0.02f, 0.03f});
    tick_at(0);
    tick_at(5000);
    EXPECT_EQ(of(a), status::monitoring);
    ASSERT_TRUE(reports(a, {0.025f, -0.02f, 0.03f}));
    tick_at(1);
    tick_at(5000);
    EXPECT_EQ(of(a), status::monitoring);
    tick_at(1);
    EXPECT_EQ(of(a), status::starting);
    EXPECT_TRUE(a.device->spoofing());
    EXPECT_EQ(log.count("detecting device(" + a.device->device_id() +
                        ") is idle at the same position: starting screensaver"),
              1u);
    // Clients see the arm as it was.
    ASSERT_TRUE(reports(a, {0.05f, 0.f, 0.f}));
    EXPECT_EQ(a.device->get_state(true).cursor_position, vec3(0.025f, -0.02f, 0.03f));
    tick_at(0);
    EXPECT_EQ(of(a), status::planning);
    tick_at(0);
    EXPECT_EQ(of(a), status::onboarding);
}

TEST_F(IdleAnimation, AnArmAtTheLoopsStartGoesStraightToItAndAGrabEndsIt) {
    const struct {
        const char* name;
        vec3 start;
        std::uint8_t model;
    } cases[] = {{"right-handed", k_right_start, 5}, {"a Pellan", k_pellan_start, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& a = arm_at(c.start, 1, c.model);
        rest_until_planned();
        ASSERT_EQ(of(a), status::on_path);
        const auto sent = a.arm.received(std::uint8_t{44});
        tick_at(200);  // 1 cm along the loop
        EXPECT_EQ(of(a), status::on_path);
        EXPECT_TRUE(test::eventually([&] { return a.arm.received(std::uint8_t{44}) > sent; }));
        tick_at(200);  // 2 cm: held back
        EXPECT_EQ(of(a), status::offboarding);
        EXPECT_FALSE(a.device->spoofing());
        tick_at(500);
        EXPECT_EQ(of(a), status::offboarding);
        tick_at(1);
        EXPECT_EQ(of(a), status::monitoring);
        devices().drop_port_for_test(a.device->get_state(false).port);
        tick_at(0);
        EXPECT_EQ(animation.entry(a.device->device_id()), nullptr);
    }
}

TEST_F(IdleAnimation, TheApproachToleratesSixCentimetres) {
    auto& a = arm_at({0.05f, -0.15f, 0.2f});  // 10 cm from the loop's start
    rest_until_planned();
    ASSERT_EQ(of(a), status::onboarding);
    tick_at(1000);  // 5 cm along
    EXPECT_EQ(of(a), status::onboarding);
    tick_at(300);  // 6.5 cm
    EXPECT_EQ(of(a), status::offboarding);
    EXPECT_EQ(log.count("has been distracted while onboarding: stopping."), 1u);
}

TEST_F(IdleAnimation, DisablingEndsItAndNothingStartsWhileOff) {
    auto& a = arm_at(k_right_start);
    rest_until_planned();
    ASSERT_EQ(of(a), status::on_path);
    core::settings::apply("features/screensaver/enabled", false);
    tick_at(0);
    EXPECT_EQ(of(a), status::offboarding);
    EXPECT_FALSE(a.device->spoofing());
    // Forces are muted while it lets go, then back.
    a.device->add_end_effector_force(vec3(0.f, 0.f, 1.f));
    EXPECT_EQ(a.device->get_state(false).cursor_force, vec3(0.f));
    tick_at(501);
    EXPECT_EQ(of(a), status::monitoring);
    a.device->add_end_effector_force(vec3(0.f, 0.f, 1.f));
    EXPECT_GT(a.device->get_state(false).cursor_force.z, 0.f);
    tick_at(10000);
    EXPECT_EQ(of(a), status::monitoring);
}

TEST_F(IdleAnimation, AnArmOfUnknownHandednessLoopsWarnsOnceAndIsReleasedByAGrab) {
    auto& a = arm_at(k_right_start, 2);
    ASSERT_EQ(a.device->get_state(false).handedness, devices::torvik_handedness::unknown);
    rest_until_planned();
    ASSERT_EQ(of(a), status::on_path);
    tick_at(100);
    tick_at(100);
    EXPECT_EQ(of(a), status::on_path);
    EXPECT_EQ(log.count("unknown torvik3 handedness"), 1u);
    tick_at(300);
    EXPECT_EQ(of(a), status::offboarding);
}

TEST_F(IdleAnimation, AReconnectedArmIsAnimatedAgainAndTheOldObjectLeftAlone) {
    auto& old_arm = arm_at(k_right_start);
    rest_until_planned();
    ASSERT_EQ(of(old_arm), status::on_path);
    devices().drop_port_for_test(old_arm.device->get_state(false).port);
    auto& new_arm = arm_at(k_right_start);  // the same id, a new object
    ASSERT_EQ(new_arm.device->device_id(), old_arm.device->device_id());
    const auto old_sent = old_arm.arm.received(std::uint8_t{44});
    tick_at(0);
    const auto* e = animation.entry(new_arm.device->device_id());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->arm, new_arm.device);
    EXPECT_EQ(e->serial, new_arm.device->instance_serial());
    EXPECT_EQ(e->status, status::monitoring);
    rest_until_planned();
    EXPECT_EQ(of(new_arm), status::on_path);
    EXPECT_TRUE(new_arm.device->spoofing());
    EXPECT_EQ(old_arm.arm.received(std::uint8_t{44}), old_sent);
}

}  // namespace
}  // namespace korva::service
