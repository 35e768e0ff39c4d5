// The grip hook on simulated arms and grips adopted by an unstarted engine's
// devices manager, its debounce and cool-down on the events' stepped clock.

#include <cmath>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "service/modules/torvik_ux/grip_hook.hpp"
#include "service/modules/torvik_ux/pairing.hpp"
#include "service/sessions/commands_processor.hpp"
#include "support/test_events.hpp"
#include "ux_rig.hpp"

namespace korva::service {
namespace {

using sim_arm = sim::torvik3;
constexpr std::uint8_t k_fsm_idle = 64, k_fsm_cursor_force = 69, k_fsm_cursor_position = 70;

TEST(GripHookUpright, TheConeAndTheScaleSteps) {
    const struct {
        glm::quat q;  // w, x, y, z
        bool upright;
    } cones[] = {
        {{1.f, 0.425f, 0.f, 0.f}, true},   // s = 0.85 exactly
        {{1.f, 0.42f, 0.f, 0.f}, false},
        {{0.f, 0.f, 1.f, 0.95f}, true},    // from y·z alone
        {{1.f, 0.f, 0.f, 0.f}, false},
    };
    for (const auto& c : cones) {
        EXPECT_EQ(checking_stopper_activation(c.q, 0.85f), c.upright);
        EXPECT_EQ(checking_stopper_deactivation(c.q, 0.85f), !c.upright);
    }
    const struct {
        double s;
        int level;
    } scales[] = {{2.6, 2}, {3.0, 3}, {0.4, 1}, {9.0, 5}, {1.0, 1}, {-2.0, 1}, {std::nan(""), 1}};
    for (const auto& c : scales) EXPECT_EQ(scale_popup_level(c.s), c.level) << c.s;
}

class GripHook : public test::ux::ux_fixture {
protected:
    GripHook() { core::settings::apply("features/grip_hook/enabled", true); }
    ~GripHook() override {
        core::settings::apply("features/grip_hook/enabled", false);
        core::settings::apply("features/grip_hook/use_hall", false);
        core::settings::apply("features/grip_hook/hall", 17u);
        core::settings::apply("features/grip_hook/hold_duration", 30u);
    }
    // Until the arm reports this control state.
    static bool set_mode(test::simulated_arm_rig& rig, std::uint8_t fsm) {
        rig.arm.device().send(
            {sim::after(std::chrono::milliseconds(0), sim_arm::state_notification(0x11, 2, {fsm, k_fsm_idle}))});
        return test::eventually([&] { return rig.device->get_state(false).fsm_state == fsm; },
                                test::ux::k_patient);
    }
    // Upright (s = 1) with the button and this hall level, or flat.
    static void hold_wired(test::ux::wired_grip& g, bool upright, bool button, std::uint8_t hall) {
        g.status.orientation = upright ? std::array<float, 4>{0.7071068f, 0.7071068f, 0.f, 0.f}
                                       : std::array<float, 4>{1.f, 0.f, 0.f, 0.f};
        g.status.aux_tag = 2;
        g.status.aux_data = {static_cast<std::uint8_t>(button), 0, 0, 0};
        ASSERT_TRUE(g.set_hall(hall));
        ASSERT_TRUE(test::eventually(
            [&] {
                const auto s = g.device->get_state();
                return s.button == button &&
                       checking_stopper_activation(s.orientation, 0.85f) == upright;
            },
            test::ux::k_patient));
    }
    static void hold_radio(test::ux::radio_grip& g, bool upright, std::uint8_t buttons,
                           std::uint8_t hall) {
        // The grip turns x around: a negative x here is a positive one there.
        g.status.quaternion = upright ? std::array<std::int16_t, 4>{23170, -23170, 0, 0}
                                      : std::array<std::int16_t, 4>{0x7FFF, 0, 0, 0};
        g.status.buttons = buttons;
        ASSERT_TRUE(g.set_hall(hall));
        ASSERT_TRUE(test::eventually(
            [&] {
                const auto s = g.device->get_state();
                return s.buttons.a == ((buttons & 1) != 0) && s.buttons.b == ((buttons & 2) != 0) &&
                       s.buttons.c == ((buttons & 4) != 0) &&
                       checking_stopper_activation(s.orientation, 0.85f) == upright;
            },
            test::ux::k_patient));
    }
    bool commands_on() { return engine.context().client_commands_enabled.load(); }

    test::ux::stepped_clock steady{1'000'000};
    pairing table{devices()};
    grip_hook hook{engine.context(), devices(), table};
};

TEST_F(GripHook, NeverLocksWithoutAnArmInForceOrPositionControl) {
    auto& arm = add_arm(1);
    auto& grip = add_wired(0x2001);
    hold_wired(grip, true, true, 17);
    ASSERT_TRUE(set_mode(arm, k_fsm_idle));
    hook.update();
    EXPECT_TRUE(hook.started());
    EXPECT_EQ(log.count("--- starting the sarn grip stopper extension"), 1u);
    EXPECT_FALSE(hook.locked());
    EXPECT_TRUE(commands_on());
}

TEST_F(GripHook, WithoutPairingsAnUprightWiredGripLocksEveryReadyArmAndTheHallDecides) {
    auto& a = add_arm(1);
    add_arm(2);
    auto& grip = add_wired(0x2001);
    ASSERT_TRUE(set_mode(a, k_fsm_cursor_force));
    hold_wired(grip, true, true, 16);
    hook.update();
    EXPECT_FALSE(hook.locked()) << "a wired grip always needs the hall level";
    hold_wired(grip, true, true, 17);
    hook.update();
    ASSERT_TRUE(hook.locked());
    EXPECT_EQ(hook.hold_targets().size(), 2u);
    EXPECT_FALSE(commands_on());
    EXPECT_EQ(log.count("[Start] Locking torvik3s in place"), 1u);
    // Each tick sends the hold again.
    const auto before = a.arm.received(std::uint8_t{44});
    hook.update();
    EXPECT_TRUE(test::eventually([&] { return a.arm.received(std::uint8_t{44}) > before; }));
}

TEST_F(GripHook, AWirelessGripNeedsNoHallUnlessAsked) {
    auto& a = add_arm(1);
    auto& grip = add_wireless(0x3001);
    ASSERT_TRUE(set_mode(a, k_fsm_cursor_force));
    core::settings::apply("features/grip_hook/use_hall", true);
    hold_radio(grip, true, 4, 16);
    hook.update();
    EXPECT_FALSE(hook.locked());
    core::settings::apply("features/grip_hook/use_hall", false);
    hook.update();
    EXPECT_TRUE(hook.locked());
}

TEST_F(GripHook, TiltingOutReleasesAfterTheDebounceAndClientsComeBack) {
    auto& a = add_arm(1);
    auto& grip = add_wired(0x2001);
    ASSERT_TRUE(set_mode(a, k_fsm_cursor_force));
    hold_wired(grip, true, true, 17);
    hook.update();
    ASSERT_TRUE(hook.locked());
    hold_wired(grip, false, false, 17);
    hook.update();  // the debounce starts
    test::ux::g_clock_ms += 20;
    hold_wired(grip, true, false, 17);
    hook.update();  // back in the cone: it starts again
    hold_wired(grip, false, false, 17);
    hook.update();
    test::ux::g_clock_ms += 30;
    hook.update();
    EXPECT_TRUE(hook.locked());
    test::ux::g_clock_ms += 1;
    hook.update();
    EXPECT_FALSE(hook.locked());
    EXPECT_TRUE(commands_on());
    EXPECT_EQ(log.count("[grip_hook] unlock: orientation left cone"), 1u);
    EXPECT_EQ(log.count("[Stop] Locking torvik3s in place"), 1u);
}

TEST_F(GripHook, MovingAHeldArmReleasesItAtOnce) {
    const struct {
        const char* name;
        std::uint8_t fsm;
        sim::torvik3::motion motion;
        bool released;
    } cases[] = {
        {"0.2 m/s holds", k_fsm_cursor_force, {{}, {}, {0.01f, -0.02f, 0.03f}, {0.2f, 0.f, 0.f}}, false},
        {"0.25 m/s", k_fsm_cursor_force, {{}, {}, {0.01f, -0.02f, 0.03f}, {0.25f, 0.f, 0.f}}, true},
        // The arm reports radians per second: 0.6 is 34 deg/s.
        {"a joint at 34 deg/s", 68, {{0.1f, 0.2f, 0.3f}, {0.f, 0.6f, 0.f}, {}, {}}, true},
        {"joints at 29 deg/s", 68, {{0.1f, 0.2f, 0.3f}, {0.5f, 0.f, 0.f}, {}, {}}, false},
    };
    std::uint8_t tail = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& a = add_arm(tail++);
        auto& grip = add_wired(static_cast<std::uint16_t>(0x2000 + tail));
        ASSERT_TRUE(set_mode(a, c.fsm));
        hold_wired(grip, true, true, 17);
        hook.update();
        ASSERT_TRUE(hook.locked());
        a.arm.set_motion(c.motion);
        a.clock.step_every_read(std::chrono::milliseconds(5));  // the velocity filter settles
        const float v = c.motion.velocity[0];
        const float w = std::max(c.motion.joint_velocities[0], c.motion.joint_velocities[1]);
        ASSERT_TRUE(test::eventually(
            [&] {
                const auto s = a.device->get_state(false);
                return s.cursor_velocity.x >= v * 0.999f &&
                       std::max(s.angular_velocity.a0, s.angular_velocity.a1) >= w * 0.999f;
            },
            test::ux::k_patient));
        hook.update();
        EXPECT_EQ(!hook.locked(), c.released);
        core::settings::apply("features/grip_hook/enabled", false);
        hook.update();
        core::settings::apply("features/grip_hook/enabled", true);
        devices().drop_port_for_test(a.device->get_state(false).port);
        devices().drop_port_for_test(grip.device->get_state().port);
    }
}

TEST_F(GripHook, WhileLockedBatchesAreIgnoredAndAppliedAfter) {
    auto& a = add_arm(1);
    auto& grip = add_wired(0x2001);
    ASSERT_TRUE(set_mode(a, k_fsm_cursor_force));
    hold_wired(grip, true, true, 17);
    hook.update();
    ASSERT_TRUE(hook.locked());
    command_processor proc{engine.context()};
    auto client = std::make_shared<sessions::session>(1, devices());
    auto view = client->register_device(a.device, std::make_shared<sessions::device_drive_state>());
    commands::system_commands batch;
    commands::torvik_command force;
    force.type = commands::torvik_command_type::set_cursor_force;
    force.vector = glm::vec3(0.f, 0.f, 1.f);
    batch.torvik_commands[a.device->device_id()] = {force};
    auto copy = batch;
    proc.process_commands(client, copy);
    EXPECT_EQ(a.device->get_state(false).cursor_force, glm::vec3(0.f));
    core::settings::apply("features/grip_hook/enabled", false);
    hook.update();
    EXPECT_FALSE(hook.locked());
    EXPECT_EQ(log.count("--- stopping the sarn grip stopper extension"), 1u);
    proc.process_commands(client, batch);
    EXPECT_NE(a.device->get_state(false).cursor_force, glm::vec3(0.f));
}

TEST_F(GripHook, WithPairingsUnpluggingTheHeldArmReleasesAfterTheDebounce) {
    auto& a = add_arm(1);
    auto& grip = add_wireless(0x3001);
    ASSERT_TRUE(table.set(a.device->device_id(), grip.id(), false));
    ASSERT_TRUE(set_mode(a, k_fsm_cursor_force));
    hold_radio(grip, true, 4, 17);
    hook.update();
    ASSERT_TRUE(hook.locked());
    devices().drop_port_for_test(a.device->get_state(false).port);
    hook.update();
    EXPECT_TRUE(hook.hold_targets().empty());
    test::ux::g_clock_ms += 31;
    hook.update();
    EXPECT_FALSE(hook.locked());
    EXPECT_TRUE(commands_on());
}

TEST_F(GripHook, AButtonWhileHeldRaisesOneScalePopupPerPressAfterTheCoolDown) {
    test::event_capture seen{events::event_bus::instance()};
    auto& a = add_arm(1);
    auto& grip = add_wireless(0x3001);
    ASSERT_TRUE(set_mode(a, k_fsm_cursor_position));
    hold_radio(grip, true, 4, 17);
    hook.update();
    ASSERT_TRUE(hook.locked());
    const auto popups = [&] {
        events::event_bus::instance().dispatch_all();
        return seen.count("scale-popup");
    };
    const struct {
        const char* name;
        std::uint64_t after_ms;
        std::uint8_t buttons;
        std::size_t total;
    } steps[] = {
        {"a pressed", 0, 4 | 1, 1},
        {"a held", 400, 4 | 1, 1},
        {"b while a is held", 0, 4 | 3, 2},
        {"released in the cool-down", 0, 4, 2},
        {"still released", 300, 4, 2},
        {"both at once", 0, 4 | 3, 3},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        test::ux::g_clock_ms += s.after_ms;
        hold_radio(grip, true, s.buttons, 17);
        hook.update();
        EXPECT_EQ(popups(), s.total);
    }
    std::vector<std::string> triggers;
    for (const auto& e : seen.seen()) {
        if (e.name != "scale-popup") continue;
        EXPECT_NE(e.envelope.find(R"("level":"info")"), std::string::npos) << e.envelope;
        EXPECT_NE(e.envelope.find(R"("current_scale":1,)"), std::string::npos) << e.envelope;
        EXPECT_EQ(e.message, "Scale popup triggered");
        triggers.push_back(e.envelope.find("button_a") != std::string::npos ? "a" : "b");
    }
    EXPECT_EQ(triggers, (std::vector<std::string>{"a", "b", "a"}));
}

}  // namespace
}  // namespace korva::service
