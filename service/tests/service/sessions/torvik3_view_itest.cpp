// The arm session view over a simulated arm inside the engine: what
// reaches the arm's wire, the drive lock between sessions, the force gate,
// the force scale and the session-scoped safety configuration.
// build: own translation unit

#include "service/sessions/torvik3.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "devices/torvik3.hpp"
#include "sim/torvik3.hpp"
#include "support/arm_view_rig.hpp"
#include "support/setting_reset.hpp"
#include "support/torvik3_arm.hpp"

// ctest: one process per test

namespace korva::service::sessions {
namespace {

using test::eventually;
using config = config_scope;
using fw_version = protocol::fw_version;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr std::uint8_t k_cursor_force = 42, k_cursor_position = 44, k_joint_torques = 26,
                       k_joint_angles = 28, k_force_and_damping = 45;

glm::quat about_z(float degrees) {
    return glm::angleAxis(degrees * std::numbers::pi_v<float> / 180.f, glm::vec3(0, 0, 1));
}

class ArmView : public test::arm_view_fixture {
protected:
    using test::arm_view_fixture::arm_view_fixture;

    // The session sees the arm through a mount turned 90 degrees about Z and
    // a workspace twice as large: application x is device -y, halved.
    static void turn_and_scale(view& v) {
        core::transform mount;
        mount.rotation = about_z(90.f);
        ASSERT_TRUE(v.set_mount_transform(mount, space::mount, config::session, false));
        core::transform workspace;
        workspace.scale = glm::vec3(2.f);
        ASSERT_TRUE(v.set_workspace_transform(workspace, true, space::workspace));
    }
    void set_gain(float g) {
        ASSERT_TRUE(core::settings::apply_json("devices/*torvik/filters/force_scale/gain",
                                               std::to_string(g)));
    }
    std::size_t count(const std::string& text) const { return log.count(text); }

    test::setting_reset reset{{"devices/*torvik/filters/force_scale/gain",
                               "devices/*torvik/filters/force_scale/session_default",
                               "devices/*torvik/filters/force_gate/gain"}};
};

class ArmViewOnFirmware74 : public ArmView {
protected:
    ArmViewOnFirmware74() : ArmView(fw_version{7, 4}) {}
};

class ArmViewOnFirmware76 : public ArmView {
protected:
    ArmViewOnFirmware76() : ArmView(fw_version{7, 6}) {}
};

TEST_F(ArmView, ForcesReachTheArmInDeviceSpaceScaledByGainSessionScaleAndOverlay) {
    auto v = arm_view(1);
    turn_and_scale(*v);
    const struct {
        float gain, scale, overlay;
    } cases[] = {{1.f, 1.f, 1.f}, {0.5f, 2.f, 0.25f}, {2.f, 1.5f, 1.f}, {1.f, 0.5f, 0.2f}};
    for (const auto& c : cases) {
        set_gain(c.gain);
        ASSERT_TRUE(v->set_force_scale(c.scale, config::session));
        v->set_force_scale_overlay(c.overlay);
        const float k = c.gain * c.scale * c.overlay;
        ASSERT_TRUE(v->add_cursor_force({1.f, 0.f, 0.f}, space::application));
        EXPECT_TRUE(arrives(k_cursor_force, 1, {0.f, -0.5f * k, 0.f})) << k;
        // A module force rides on the next send the same way.
        ASSERT_TRUE(v->add_module_force({0.f, 0.f, 1.f}, space::application));
        EXPECT_TRUE(arrives(k_cursor_force, 1, {0.f, 0.f, 0.5f * k})) << k;

        // Torques: scaled, never converted.
        ASSERT_TRUE(v->add_joints_torques({1.f, 2.f, 4.f}));
        EXPECT_TRUE(arrives(k_joint_torques, 1, {k, 2.f * k, 4.f * k})) << k;
    }
    // Positions are converted and never scaled.
    ASSERT_TRUE(v->send_cursor_position({1.f, 0.f, 0.f}, space::application));
    EXPECT_TRUE(arrives(k_cursor_position, 1, {0.f, -0.5f, 0.f}));
    ASSERT_TRUE(v->send_joints_angles({0.25f, 0.5f, 0.75f}));
    EXPECT_TRUE(arrives(k_joint_angles, 1, {0.25f, 0.5f, 0.75f}));
}

TEST_F(ArmView, AForceAfterAMountBasisOrWorkspaceChangeMeetsTheNewGeometry) {
    auto v = arm_view(1);
    // Before each change application x reaches the arm as device -y, halved.
    const struct {
        const char* change;
        void (*apply)(view&);
        std::vector<float> expected;
    } cases[] = {
        {"mount turned back",
         [](view& a) {
             ASSERT_TRUE(a.set_mount_transform({}, space::mount, config::session, false));
         },
         {0.5f, 0.f, 0.f}},
        {"basis swapping x and z",
         [](view& a) { a.set_basis(core::basis_converter(*core::axes::parse("ZYX"), false)); },
         {0.f, 0.f, 0.5f}},
        {"workspace four times as large",
         [](view& a) {
             core::transform w;
             w.scale = glm::vec3(4.f);
             ASSERT_TRUE(a.set_workspace_transform(w, false, space::workspace));
         },
         {0.f, -0.25f, 0.f}},
    };
    for (const auto& c : cases) {
        turn_and_scale(*v);
        v->set_basis({});
        ASSERT_TRUE(v->add_cursor_force({1.f, 0.f, 0.f}, space::application));
        EXPECT_TRUE(arrives(k_cursor_force, 1, {0.f, -0.5f, 0.f})) << c.change;
        c.apply(*v);
        ASSERT_TRUE(v->add_cursor_force({1.f, 0.f, 0.f}, space::application));
        EXPECT_TRUE(arrives(k_cursor_force, 1, c.expected)) << c.change;
    }
}

TEST_F(ArmView, TwoSessionsOneArmBusyAtMostEvery3SecondsAndTheLockExpiresAtExactly2000Ms) {
    auto a = registered_view(1);
    auto b = registered_view(2);
    ASSERT_TRUE(a->add_cursor_force({0.1f, 0, 0}, space::device));
    EXPECT_EQ(count(prefix(1) + "locked by session #1"), 1u);
    // A drives every second; B tries right after each drive.
    for (int second = 1; second <= 4; ++second) {
        advance_ms(1000);
        ASSERT_TRUE(a->add_cursor_force({0.1f, 0, 0}, space::device)) << second;
        EXPECT_FALSE(b->add_cursor_force({0.2f, 0, 0}, space::device)) << second;
        EXPECT_TRUE(b->is_driven());
        EXPECT_FALSE(a->is_driven());
    }
    // Refused at 1 s and at 4 s only: 3 s apart.
    ASSERT_TRUE(dispatched("device-busy", 2));
    const auto busy = published("device-busy");
    ASSERT_EQ(busy.size(), 2u);
    EXPECT_EQ(busy[0].envelope,
              R"({"name":"device-busy","category":"session","level":"warning",)"
              R"("data":{"device_id":")" + id + R"(","locked_by":1,"attempted_by":2},)"
              R"x("message":")x" + tag().substr(1, tag().size() - 2) +
                  R"x( is busy (locked by session #1)"})x");
    EXPECT_EQ(count(prefix(2) + "device not found, skipping cursor force addition"), 4u);

    // A stops: refused 1999 ms after its last drive, B's at 2000 ms.
    advance_ms(1999);
    EXPECT_FALSE(b->add_cursor_force({0.2f, 0, 0}, space::device));
    advance_ms(1);
    EXPECT_TRUE(b->add_cursor_force({0.2f, 0, 0}, space::device));
    EXPECT_EQ(count(prefix(2) + "unlocked by session #1"), 1u);
    EXPECT_EQ(count(prefix(2) + "locked by session #2"), 1u);
    EXPECT_TRUE(arrives(k_cursor_force, 1, {0.2f, 0.f, 0.f}));
    // Now A is the one refused.
    EXPECT_FALSE(a->add_cursor_force({0.1f, 0, 0}, space::device));
    EXPECT_TRUE(a->is_driven());
    std::lock_guard lock(drive->mutex);
    EXPECT_EQ(drive->owner_session, 2u);
}

TEST_F(ArmView, ForceScaleZeroReleasesTheArmWhichComesBackAfterTheHandbackWindow) {
    auto a = arm_view(1);
    auto b = arm_view(2);
    ASSERT_TRUE(a->add_cursor_force({0.1f, 0, 0}, space::device));
    EXPECT_EQ(rig.device->get_force_gate_tag(), sessions[0]->token());
    ASSERT_TRUE(a->set_force_scale(0.f, config::session));
    EXPECT_FALSE(a->add_cursor_force({0.1f, 0, 0}, space::device));
    EXPECT_EQ(count(prefix(1) + "released drive lock (force_scale=0)"), 1u);
    // The gate went back to the default gain, untagged.
    EXPECT_EQ(rig.device->get_force_gate_tag(), 0u);
    EXPECT_FLOAT_EQ(rig.device->get_force_gate_gain(), 0.3f);
    // B drives at once.
    ASSERT_TRUE(b->add_cursor_force({0.2f, 0, 0}, space::device));
    EXPECT_EQ(rig.device->get_force_gate_tag(), sessions[1]->token());
    // A wants it back: the shorter window applies.
    ASSERT_TRUE(a->set_force_scale(1.f, config::session));
    advance_ms(199);
    EXPECT_FALSE(a->add_cursor_force({0.1f, 0, 0}, space::device));
    advance_ms(1);
    EXPECT_TRUE(a->add_cursor_force({0.1f, 0, 0}, space::device));
    EXPECT_EQ(rig.device->get_force_gate_tag(), sessions[0]->token());
}

TEST_F(ArmView, TheReleasingSessionRecoversItsScaleWhenTheBorrowerDisconnects) {
    auto a = arm_view(1);
    auto b = arm_view(2);
    ASSERT_TRUE(a->add_cursor_force({0.1f, 0, 0}, space::device));
    ASSERT_TRUE(a->set_force_scale(0.f, config::session));
    EXPECT_FALSE(a->add_cursor_force({0.1f, 0, 0}, space::device));
    ASSERT_TRUE(b->add_cursor_force({0.2f, 0, 0}, space::device));
    ASSERT_TRUE(core::settings::apply_json("devices/*torvik/filters/force_scale/session_default",
                                           "0.75"));
    // Another session leaving changes nothing.
    a->recover_force_scale_if_borrower_left(7);
    EXPECT_EQ(a->get_force_scale(config::session), 0.f);
    a->recover_force_scale_if_borrower_left(2);
    EXPECT_FLOAT_EQ(a->get_force_scale(config::session), 0.75f);
    EXPECT_EQ(count(prefix(1) + "force_scale restored to default (borrower #2 disconnected)"), 1u);
    {
        std::lock_guard lock(drive->mutex);
        EXPECT_EQ(drive->owner_session, 0u);
        EXPECT_EQ(drive->handback_session, 0u);
    }
    EXPECT_TRUE(a->add_cursor_force({0.1f, 0, 0}, space::device));
}

// The disconnect as the session manager runs it: the leaving session's views
// are retired and it stops, then every session that stays runs its recovery.
TEST_F(ArmView, WhenTheBorrowerDisconnectsOnlyTheSessionThatLentItTheArmTakesItBack) {
    auto a = registered_view(1);
    auto b = registered_view(2);
    auto c = registered_view(3);
    for (const auto& s : sessions) s->start();
    ASSERT_TRUE(a->add_cursor_force({0.1f, 0, 0}, space::device));
    ASSERT_TRUE(a->set_force_scale(0.f, config::session));
    EXPECT_FALSE(a->add_cursor_force({0.1f, 0, 0}, space::device));
    ASSERT_TRUE(b->set_force_gate_gain(0.6f));
    ASSERT_TRUE(b->add_cursor_force({0.2f, 0, 0}, space::device));
    EXPECT_EQ(rig.device->get_force_gate_tag(), sessions[1]->token());
    // C turned its forces off without ever lending the arm.
    ASSERT_TRUE(c->set_force_scale(0.f, config::session));
    ASSERT_TRUE(core::settings::apply_json("devices/*torvik/filters/force_scale/session_default",
                                           "0.75"));

    sessions[1]->retire_force_gates();
    sessions[1]->stop();
    for (const auto& s : {sessions[0], sessions[2]}) s->recover_force_scale_on_owner_close(2);

    EXPECT_FLOAT_EQ(a->get_force_scale(config::session), 0.75f);
    EXPECT_EQ(c->get_force_scale(config::session), 0.f);
    EXPECT_EQ(count(prefix(1) + "force_scale restored to default (borrower #2 disconnected)"), 1u);
    EXPECT_EQ(count(prefix(3) + "force_scale restored to default (borrower #2 disconnected)"), 0u);
    {
        std::lock_guard lock(drive->mutex);
        EXPECT_EQ(drive->owner_session, 0u);
        EXPECT_EQ(drive->handback_session, 0u);
    }
    // The lock is free at once, and A's drive takes the gate from B's tag.
    ASSERT_TRUE(a->add_cursor_force({0.1f, 0, 0}, space::device));
    EXPECT_TRUE(arrives(k_cursor_force, 1, {0.075f, 0.f, 0.f}));
    EXPECT_EQ(rig.device->get_force_gate_tag(), sessions[0]->token());
    EXPECT_FLOAT_EQ(rig.device->get_force_gate_gain(), 0.3f);
}

TEST_F(ArmView, RetiringASessionsGatesStopsOnlyThatSessionWritingTheArmsGate) {
    auto a = registered_view(1);
    auto b = registered_view(2);
    const auto ta = sessions[0]->token(), tb = sessions[1]->token();
    ASSERT_TRUE(a->add_cursor_force({0.f, 0.f, 0.f}, space::device));
    ASSERT_TRUE(a->set_force_gate_gain(0.8f));
    EXPECT_FLOAT_EQ(rig.device->get_force_gate_gain(), 0.8f);

    sessions[0]->retire_force_gates();
    // Still holding the lock, A writes the gate neither on a change, nor on a
    // reset, nor on its next drive; the gate keeps A's last write.
    ASSERT_TRUE(a->set_force_gate_gain(0.2f));
    ASSERT_TRUE(a->reset_force_gate());
    ASSERT_TRUE(a->add_cursor_force({0.f, 0.f, 0.f}, space::device));
    EXPECT_FLOAT_EQ(rig.device->get_force_gate_gain(), 0.8f);
    EXPECT_EQ(rig.device->get_force_gate_tag(), ta);
    EXPECT_EQ(count(prefix(1) + "force gate: 0.20 (drive lock)"), 0u);

    // B's views were not retired: its drive takes the gate, its changes follow.
    advance_ms(2000);
    ASSERT_TRUE(b->set_force_gate_gain(0.6f));
    ASSERT_TRUE(b->add_cursor_force({0.f, 0.f, 0.f}, space::device));
    EXPECT_EQ(rig.device->get_force_gate_tag(), tb);
    EXPECT_FLOAT_EQ(rig.device->get_force_gate_gain(), 0.6f);
    ASSERT_TRUE(b->set_force_gate_gain(0.5f));
    EXPECT_FLOAT_EQ(rig.device->get_force_gate_gain(), 0.5f);
}

TEST_F(ArmView, AMissingArmWarnsOnceThenEvery10SecondsWithTheCountThenIsFoundAgain) {
    auto a = arm_view(1);
    ASSERT_TRUE(a->add_cursor_force({0.1f, 0, 0}, space::device));
    engine.devices().drop_port_for_test(rig.device->port_name());
    const auto not_found = prefix(1) + "device not found";
    const auto still = prefix(1) + "device still not found (x";
    struct step {
        std::uint64_t after_ms;
        std::size_t warnings, still_lines;
        std::string line;  // the last WARNING expected, empty for none new
    };
    const step steps[] = {
        {0, 1, 0, ""},     {5000, 1, 0, ""},
        {5000, 2, 1, still + "1 since the last warning)"},
        {1, 2, 1, ""},     {1, 2, 1, ""},
        {9998, 3, 2, still + "2 since the last warning)"},
    };
    for (const auto& s : steps) {
        advance_ms(s.after_ms);
        EXPECT_FALSE(a->add_cursor_force({0.1f, 0, 0}, space::device));
        std::size_t warnings = 0;
        for (const auto& r : log.records())
            warnings += r.severity == core::log::severity::WARNING &&
                        r.message.starts_with(prefix(1) + "device ");
        EXPECT_EQ(warnings, s.warnings) << s.after_ms;
        EXPECT_EQ(count(still), s.still_lines) << s.after_ms;
        if (!s.line.empty()) {
            EXPECT_EQ(count(s.line), 1u) << s.line;
        }
    }
    const auto warning = core::log::severity::WARNING;
    EXPECT_EQ(exactly(warning, not_found), 1u);
    engine.devices().adopt_torvik3_for_test(rig.device);
    EXPECT_TRUE(a->add_cursor_force({0.1f, 0, 0}, space::device));
    EXPECT_EQ(count(prefix(1) + "device found again"), 1u);
    // A fresh disappearance starts over with the first warning.
    engine.devices().drop_port_for_test(rig.device->port_name());
    EXPECT_FALSE(a->add_cursor_force({0.1f, 0, 0}, space::device));
    EXPECT_EQ(exactly(warning, not_found), 2u);
}

// A reconnect is a new device object under the same id: the view drives it,
// never the one it drove before.
TEST_F(ArmView, AnArmPluggedInAgainUnderItsIdIsTheOneDriven) {
    auto v = arm_view(1);
    ASSERT_TRUE(v->add_cursor_force({0.1f, 0.f, 0.f}, space::device));
    test::simulated_arm_rig again;
    ASSERT_TRUE(again.make_ready());
    ASSERT_EQ(again.device->device_id(), id);
    engine.devices().drop_port_for_test(rig.device->port_name());
    engine.devices().adopt_torvik3_for_test(again.device);
    ASSERT_TRUE(v->add_cursor_force({0.f, 0.25f, 0.f}, space::device));
    EXPECT_GT(again.device->get_state(false).cursor_force.y, 0.f);
    EXPECT_EQ(rig.device->get_state(false).cursor_force.y, 0.f);
    EXPECT_GT(rig.device->get_state(false).cursor_force.x, 0.f);
    engine.devices().drop_port_for_test(again.device->port_name());
    EXPECT_FALSE(v->add_cursor_force({0.f, 0.25f, 0.f}, space::device));
}

// What a reply reads of the arm follows it through a stop, out of the device
// list and back in as a new object under the same id.
TEST_F(ArmView, GettersFollowTheArmOutOfTheListAndBackInUnderItsId) {
    auto v = arm_view(1);
    const glm::vec3 zero(0.f);
    test::simulated_arm_rig again;
    ASSERT_TRUE(again.make_ready());
    ASSERT_EQ(again.device->device_id(), id);
    const struct {
        const char* step;
        std::function<void()> apply;
        bool reads_an_arm;
    } steps[] = {
        {"registered", [] {}, true},
        // A stopped arm forgets its id before it leaves the list.
        {"stopped", [&] { rig.device->stop(); }, false},
        {"dropped", [&] { engine.devices().drop_port_for_test(rig.device->port_name()); }, false},
        {"plugged in again", [&] { engine.devices().adopt_torvik3_for_test(again.device); }, true},
    };
    for (const auto& s : steps) {
        s.apply();
        if (s.reads_an_arm)
            EXPECT_TRUE(eventually([&] { return v->get_cursor_position(space::device) != zero; }))
                << s.step;
        else
            EXPECT_EQ(v->get_cursor_position(space::device), zero) << s.step;
        EXPECT_EQ(v->resolve_device_base() != nullptr, s.reads_an_arm) << s.step;
    }
    EXPECT_EQ(v->resolve_device_base(), again.device);
    // The engine lets go of it before its rig goes.
    engine.devices().drop_port_for_test(again.device->port_name());
}

TEST_F(ArmView, GettersOfAMissingArmReturnZerosWithTheirTraceLine) {
    auto a = arm_view(1);
    engine.devices().drop_port_for_test(rig.device->port_name());
    const glm::vec3 zero(0.f);
    EXPECT_EQ(a->get_cursor_position(space::application), zero);
    EXPECT_EQ(a->get_cursor_velocity(space::application), zero);
    EXPECT_EQ(a->get_current_cursor_force(space::device), zero);
    EXPECT_EQ(a->get_current_cursor_position(space::mount), zero);
    EXPECT_EQ(a->get_directional_damping(space::workspace), zero);
    const auto angles = [](const core::math::angles3& x) { return glm::vec3(x.a0, x.a1, x.a2); };
    EXPECT_EQ(angles(a->get_joints_angles()), zero);
    EXPECT_EQ(angles(a->get_joints_velocities()), zero);
    EXPECT_EQ(angles(a->get_current_joints_torques()), zero);
    EXPECT_EQ(a->get_uniform_damping(), 0.f);
    EXPECT_EQ(count(prefix(1) + "device not found, returning vec3(0.000, 0.000, 0.000)"), 5u);
    EXPECT_EQ(count(prefix(1) + "device not found, returning angles3(0.000, 0.000, 0.000)"), 3u);
    EXPECT_EQ(count(prefix(1) + "device not found, returning 0"), 1u);
    // No offset without a session mount, and no line for it.
    log.clear();
    EXPECT_EQ(a->get_cursor_offset(space::application), zero);
    EXPECT_EQ(log.records().size(), 0u);
    EXPECT_EQ(a->get_force_scale(config::device), 0.f);
    EXPECT_FALSE(a->reset_force_scale(config::device));
    EXPECT_EQ(count(prefix(1) + "device not found, skipping device force_scale change"), 1u);
    EXPECT_FALSE(a->is_calibrated().has_value());
    EXPECT_FALSE(a->get_active_trigger_mode().has_value());
}

TEST_F(ArmView, GettersReadTheArmBackIntoTheAskedSpace) {
    auto a = arm_view(1);
    turn_and_scale(*a);
    // The simulated arm reports position (0.01, -0.02, 0.03) at rest.
    ASSERT_TRUE(eventually([&] {
        return rig.device->get_cursor_position_output() != glm::vec3(0.f);
    }));
    const auto p = rig.device->get_cursor_position_output();
    const auto in_app = a->get_cursor_position(space::application);
    // device -> mount: turned +90 about Z; mount -> workspace: doubled.
    EXPECT_NEAR(in_app.x, -2.f * p.y, 1e-6f);
    EXPECT_NEAR(in_app.y, 2.f * p.x, 1e-6f);
    EXPECT_NEAR(in_app.z, 2.f * p.z, 1e-6f);
    EXPECT_EQ(a->get_cursor_position(space::device), p);
    // The session mount has no offset here.
    EXPECT_EQ(a->get_cursor_offset(space::application), glm::vec3(0.f));
    core::transform offset;
    offset.position = {0.1f, 0.f, 0.f};
    ASSERT_TRUE(a->set_mount_transform(offset, space::mount, config::session, false));
    EXPECT_NEAR(a->get_cursor_offset(space::application).x, 0.2f, 1e-6f);
    EXPECT_EQ(a->is_calibrated(), std::optional<bool>(true));
}

TEST_F(ArmView, NonFiniteValuesNeverReachTheArmAndWarnOncePer10Seconds) {
    auto a = arm_view(1);
    turn_and_scale(*a);
    const auto nan3 = glm::vec3(nan, 0.f, 0.f);
    const std::vector<std::function<bool()>> calls = {
        [&] { return a->add_cursor_force(nan3, space::application); },
        [&] { return a->add_module_force({0.f, inf, 0.f}, space::application); },
        [&] { return a->add_joints_torques({0.f, 0.f, nan}); },
        [&] { return a->send_cursor_position({inf, 0.f, 0.f}, space::application); },
        [&] { return a->send_joints_angles({nan, 0.f, 0.f}); },
        [&] { return a->add_directional_damping(nan3, space::application); },
        [&] { return a->add_uniform_damping(-inf); },
        // Finite in, not finite once scaled.
        [&] { return a->add_cursor_force({0.f, 3e38f, 0.f}, space::application); },
    };
    ASSERT_TRUE(a->set_force_scale(2.f, config::session));
    set_gain(2.f);
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_FALSE(calls[i]()) << i;
    EXPECT_EQ(count(prefix(1) + "cursor force rejected: not finite"), 1u);
    EXPECT_EQ(count("rejected: not finite"), 1u);
    advance_ms(10'000);
    EXPECT_FALSE(calls[2]());
    EXPECT_EQ(count(prefix(1) + "joints torques rejected: not finite"), 1u);
    // Nothing took the arm or went out.
    {
        std::lock_guard lock(drive->mutex);
        EXPECT_EQ(drive->owner_session, 0u);
    }
    engine.drive_tick();
    for (auto header :
         {k_cursor_force, k_cursor_position, k_joint_torques, k_joint_angles, k_force_and_damping})
        EXPECT_TRUE(sent(header).empty()) << int(header);
    const auto state = rig.device->get_state(false);
    EXPECT_EQ(state.directional_damping, glm::vec3(0.f));
    EXPECT_LT(state.uniform_damping, 0.f);
}

TEST_F(ArmView, DampingIsScaledWithoutTheGainAndNotSentAtScaleZero) {
    auto a = arm_view(1);
    set_gain(2.f);
    ASSERT_TRUE(a->set_force_scale(0.5f, config::session));
    a->set_force_scale_overlay(0.5f);
    ASSERT_TRUE(a->add_cursor_force({0.f, 0.f, 0.f}, space::device));  // cursor-force control
    ASSERT_TRUE(a->add_directional_damping({1.f, 2.f, 4.f}, space::device));
    EXPECT_TRUE(arrives(k_force_and_damping, 16, {0.25f, 0.5f, 1.f}));
    ASSERT_TRUE(a->add_uniform_damping(8.f));
    EXPECT_TRUE(arrives(k_force_and_damping, 16, {2.f}));
    EXPECT_EQ(sent(k_force_and_damping).back()[15], 209);  // the uniform channel
    // Scale 0: true, nothing stored.
    ASSERT_TRUE(a->set_force_scale(0.f, config::session));
    EXPECT_TRUE(a->add_directional_damping({1.f, 1.f, 1.f}, space::device));
    EXPECT_TRUE(a->add_uniform_damping(1.f));
    const auto state = rig.device->get_state(false);
    EXPECT_EQ(state.directional_damping, glm::vec3(0.f));
    EXPECT_LT(state.uniform_damping, 0.f);
}

TEST_F(ArmViewOnFirmware74, DampingWithoutTheCapabilityIsRefusedAndReported) {
    auto a = arm_view(1);
    EXPECT_FALSE(a->add_directional_damping({1.f, 0.f, 0.f}, space::device));
    EXPECT_FALSE(a->add_uniform_damping(1.f));
    ASSERT_TRUE(dispatched("device-protocol-unsupported", 1));
    // One report per 10 s for the device and capability.
    EXPECT_EQ(published("device-protocol-unsupported").size(), 1u);
    EXPECT_EQ(count("[event:device-protocol-unsupported] [torvik #" + id +
                    "] damping (0x2D haptic channels) not supported by the device firmware; "
                    "request rejected"),
              1u);
    EXPECT_TRUE(sent(k_force_and_damping).empty());
}

TEST_F(ArmView, ForceGateIsClampedStoredAndWrittenOnlyByTheDrivingSession) {
    auto a = registered_view(1);
    auto b = registered_view(2);
    const auto never = ~std::uint64_t{0};
    const auto ta = sessions[0]->token(), tb = sessions[1]->token();
    // Nobody drives: stored, not written.
    ASSERT_TRUE(a->set_force_gate_gain(1.7f));
    EXPECT_EQ(a->get_force_gate_gain(), 1.0f);
    EXPECT_EQ(rig.device->get_force_gate_tag(), never);
    EXPECT_EQ(count(prefix(1) + "force gate set: 1.00"), 1u);
    // The first drive writes it with the session's tag.
    ASSERT_TRUE(a->add_cursor_force({0.f, 0.f, 0.f}, space::device));
    EXPECT_EQ(rig.device->get_force_gate_tag(), ta);
    EXPECT_FLOAT_EQ(rig.device->get_force_gate_gain(), 1.0f);
    EXPECT_EQ(count(prefix(1) + "force gate: 1.00 (drive lock)"), 1u);
    // While driving, changes are written at once.
    ASSERT_TRUE(a->set_force_gate_gain(-0.2f));
    EXPECT_EQ(a->get_force_gate_gain(), 0.0f);
    EXPECT_FLOAT_EQ(rig.device->get_force_gate_gain(), 0.0f);
    // B's change stays in B's view.
    ASSERT_TRUE(b->set_force_gate_gain(0.6f));
    EXPECT_EQ(count(prefix(2) + "force gate set: 0.60"), 1u);
    EXPECT_FLOAT_EQ(rig.device->get_force_gate_gain(), 0.0f);
    EXPECT_EQ(rig.device->get_force_gate_tag(), ta);
    // The driver resets: the default, still its tag.
    ASSERT_TRUE(a->reset_force_gate());
    EXPECT_FLOAT_EQ(rig.device->get_force_gate_gain(), 0.3f);
    EXPECT_EQ(rig.device->get_force_gate_tag(), ta);
    EXPECT_FLOAT_EQ(a->get_force_gate_gain(), 0.3f);
    // A's lock expires; B's first drive writes B's gain.
    advance_ms(2000);
    ASSERT_TRUE(b->add_cursor_force({0.f, 0.f, 0.f}, space::device));
    EXPECT_EQ(rig.device->get_force_gate_tag(), tb);
    EXPECT_FLOAT_EQ(rig.device->get_force_gate_gain(), 0.6f);
    // A no longer drives: its change is not written.
    ASSERT_TRUE(a->set_force_gate_gain(0.9f));
    EXPECT_FLOAT_EQ(rig.device->get_force_gate_gain(), 0.6f);
    // A retired view never writes again.
    b->retire_force_gate();
    ASSERT_TRUE(b->set_force_gate_gain(0.1f));
    EXPECT_FLOAT_EQ(rig.device->get_force_gate_gain(), 0.6f);
    // NaN is not a gain.
    EXPECT_FALSE(a->set_force_gate_gain(nan));
    EXPECT_EQ(count(prefix(1) + "force gate rejected: not finite"), 1u);
    EXPECT_FLOAT_EQ(a->get_force_gate_gain(), 0.9f);
}

TEST_F(ArmView, ForceScaleIsClampedToItsRangeInBothScopesAndNonFiniteIsRefused) {
    auto a = arm_view(1);
    const struct {
        float in;
        config scope;
        bool ok;
        float stored;
    } cases[] = {
        {0.5f, config::session, true, 0.5f}, {3.f, config::session, true, 2.f},
        {nan, config::session, false, 2.f},  {inf, config::session, false, 2.f},
        {-1.f, config::session, true, 0.f},  {1.25f, config::device, true, 1.25f},
        {2.5f, config::device, true, 2.f},   {-inf, config::device, false, 2.f},
        {nan, config::device, false, 2.f},   {-0.5f, config::device, true, 0.f},
    };
    std::size_t refused = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(a->set_force_scale(c.in, c.scope), c.ok) << c.in;
        EXPECT_EQ(a->get_force_scale(c.scope), c.stored) << c.in;
        refused += !c.ok;
        EXPECT_EQ(count(prefix(1) + "force_scale rejected: not finite"), refused) << c.in;
    }
    EXPECT_EQ(rig.device->get_force_scale(), 0.f);
    EXPECT_TRUE(a->reset_force_scale(config::device));
    EXPECT_EQ(rig.device->get_force_scale(), 1.f);
    // A session scale clamped to 0 still gives the lock up.
    ASSERT_TRUE(a->set_force_scale(-1.f, config::session));
    EXPECT_FALSE(a->add_cursor_force({0.1f, 0, 0}, space::device));
    ASSERT_TRUE(core::settings::apply_json("devices/*torvik/filters/force_scale/session_default",
                                           "0.4"));
    EXPECT_TRUE(a->reset_force_scale(config::session));
    EXPECT_FLOAT_EQ(a->get_force_scale(config::session), 0.4f);
    EXPECT_EQ(count(prefix(1) + "session force_scale reset to default 0.400"), 1u);
}

TEST_F(ArmView, OverlayReplacesNonFiniteAndNegativeFactors) {
    auto a = arm_view(1);
    const struct {
        float in, stored;
    } cases[] = {{nan, 1.f}, {inf, 1.f}, {-inf, 1.f}, {-0.5f, 0.f}, {0.25f, 0.25f}};
    for (const auto& c : cases) {
        a->set_force_scale_overlay(c.in);
        EXPECT_EQ(a->get_force_scale_overlay(), c.stored) << c.in;
    }
    EXPECT_EQ(count(prefix(1) + "force_scale overlay set to 0.250"), 1u);
}

TEST_F(ArmView, SafetyConfigurationIsAppliedOnTheWireAndTheBaselineRestored) {
    auto a = arm_view(1);
    devices::safety_config_writable before;
    ASSERT_TRUE(a->get_safety_config(before));
    auto config = before;
    config.high_velocity_preset = "high";
    config.workspace_boundary_safety_enabled = false;
    const auto writes = rig.arm.received({14, 237});
    ASSERT_TRUE(a->set_safety_config(config));
    EXPECT_EQ(count(prefix(1) + "session-scoped safety config applied"), 1u);
    ASSERT_TRUE(rig.wait_received({14, 237}, writes + 1));
    devices::safety_config_writable now;
    ASSERT_TRUE(a->get_safety_config(now));
    EXPECT_EQ(now, config);
    EXPECT_TRUE(a->restore_safety_baseline());
    EXPECT_EQ(count(prefix(1) + "safety config restored to device-global baseline"), 1u);
    ASSERT_TRUE(a->get_safety_config(now));
    EXPECT_EQ(now, before);
    // Nothing to restore: found, but no line.
    EXPECT_TRUE(a->restore_safety_baseline());
    EXPECT_EQ(count(prefix(1) + "safety config restored to device-global baseline"), 1u);
}

TEST_F(ArmView, ASafetyConfigurationTheArmRefusesLeavesWhatTheArmHolds) {
    auto a = arm_view(1);
    devices::safety_config_writable before;
    ASSERT_TRUE(a->get_safety_config(before));
    rig.arm.set_safety_status(1);
    auto config = before;
    config.held_slip_preset = "low";
    ASSERT_TRUE(a->set_safety_config(config));  // sent; the arm answers later
    ASSERT_TRUE(eventually([&] {
        devices::safety_config_writable now;
        return a->get_safety_config(now) && now == before;
    }));
}

TEST_F(ArmViewOnFirmware76, SafetyConfigurationNeedsTheCapability) {
    auto a = arm_view(1);
    const auto writes = rig.arm.received({14, 237});
    EXPECT_FALSE(a->set_safety_config(devices::default_safety_config()));
    EXPECT_EQ(count(prefix(1) + "safety config rejected : safety configuration (0xED) requires "
                                "firmware >= 7.7, device reports 7.6"),
              1u);
    ASSERT_TRUE(dispatched("device-protocol-unsupported", 1));
    EXPECT_EQ(rig.arm.received({14, 237}), writes);
    // Nor is the mount stored on such an arm.
    EXPECT_FALSE(a->has_device_mount_storage());
}

TEST_F(ArmView, ADeviceMountStoresTheRotationAloneAndReadsBackWithoutPosition) {
    auto a = arm_view(1);
    const auto writes = rig.arm.received({14, 228});
    EXPECT_TRUE(a->has_device_mount_storage());
    core::transform mount;
    mount.position = {0.1f, 0.f, 0.f};
    mount.rotation = about_z(90.f);
    ASSERT_TRUE(a->store_mount_to_device(mount, space::mount));
    ASSERT_TRUE(rig.wait_received({14, 228}, writes + 1));
    EXPECT_EQ(count(prefix(1) + "mount orientation stored to device (rotation:"), 1u);
    const auto back = a->load_mount_from_device(space::mount);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->position, glm::vec3(0.f));
    EXPECT_EQ(back->scale, glm::vec3(1.f));
    EXPECT_NEAR(std::abs(glm::dot(back->rotation, mount.rotation)), 1.f, 1e-5f);
    EXPECT_GT(a->device_mount_rotation_version(), 0u);
    EXPECT_NEAR(std::abs(glm::dot(a->load_device_mount_rotation(), mount.rotation)), 1.f, 1e-5f);
}

TEST_F(ArmView, MountReportsAndARecaptureReachTheViewAndTriggerModesMapOntoTheArms) {
    using mode = commands::body_orientation_trigger_mode;
    auto a = arm_view(1);
    // No mount reported yet: no mode, no rotation.
    EXPECT_FALSE(a->get_active_trigger_mode().has_value());
    EXPECT_FALSE(a->try_load_device_mount_rotation().has_value());
    const auto v0 = a->device_mount_rotation_version();
    // The arm reports a mount on its own (inkwell mode).
    rig.arm.report_imu_mount(1, {0.f, 0.f, 0.f, 1.f}, {0.f, 0.f, 9.8f});
    ASSERT_TRUE(eventually([&] { return a->device_mount_rotation_version() > v0; }));
    EXPECT_EQ(a->get_active_trigger_mode(), mode::inkwell);
    const auto first = a->load_device_mount_rotation();
    // A calibration re-captures a turned mount.
    const auto recaptures = rig.device->mount_recapture_version();
    rig.arm.recapture_calibration({0.f, 1.f, 0.f, 0.f});
    ASSERT_TRUE(eventually([&] { return rig.device->mount_recapture_version() > recaptures; }));
    EXPECT_LT(std::abs(glm::dot(a->load_device_mount_rotation(), first)), 0.99f);
    // Modes written through the view.
    const auto writes = rig.arm.received({14, 228});
    ASSERT_TRUE(a->set_imu_orientation_trigger_mode(mode::continuous));
    ASSERT_TRUE(rig.wait_received({14, 228}, writes + 1));
    // An answer to the re-capture's read may still come first: the arm's last word counts.
    EXPECT_TRUE(eventually([&] { return a->get_active_trigger_mode() == mode::continuous; }));
    ASSERT_TRUE(a->set_imu_orientation_trigger_mode(mode::inkwell));
    EXPECT_TRUE(eventually([&] { return a->get_active_trigger_mode() == mode::inkwell; }));
}

// The whole path: detection finds the simulated arm on its pty through the
// additional ports, the devices manager brings it up, a session registers it
// and its force goes out on the running main loop's tick.
TEST(ArmViewThroughDetection, ASessionDrivesTheArmTheEngineDetected) {
    main_loop::get_instance();
    test::log_capture log;
    sim::torvik3 arm;
    test::io_thread io;
    engine e(io.context());
    const auto http = test::free_port();
    ASSERT_TRUE(e.start(test::port_settings(
        http, http, test::free_port(), test::free_port(),
        ",\"devices/detection/additional_ports\":[\"" + arm.path() +
            "\"],\"devices/detection/scan_period_ms\":100")));
    // The arm's wake-up delay runs on the real clock: a few seconds.
    std::shared_ptr<devices::torvik3> device;
    ASSERT_TRUE(eventually(
        [&] {
            const auto ready = e.devices().torvik3s(true);
            if (!ready.empty()) device = ready.front();
            return device != nullptr;
        },
        std::chrono::seconds(30)));
    session s(1, e.devices());
    auto view = s.register_device(device, std::make_shared<device_drive_state>());
    // Renewed until one send carries it: ticks that find nothing pending send zero.
    EXPECT_TRUE(eventually([&] {
        if (!view->add_cursor_force({0.f, 0.25f, 0.f}, space::application)) return false;
        main_loop::get_instance()->schedule_tick();
        for (const auto& m : arm.device().received())
            if (m.size() == 13 && m[0] == k_cursor_force &&
                test::near(test::floats_of(m, 1, 3), {0.f, 0.25f, 0.f}))
                return true;
        return false;
    }));
    e.stop();
}

}  // namespace
}  // namespace korva::service::sessions
