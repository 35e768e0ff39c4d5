// The speed limiter between the command processor and a simulated arm adopted
// by an unstarted engine: the test hands it batches and runs its ticks.

#include <memory>
#include <string>

#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "core/time.hpp"
#include "service/modules/torvik_ux/safe_trajectory.hpp"
#include "service/sessions/commands_processor.hpp"
#include "support/arm_view_rig.hpp"

namespace korva::service {
namespace {

using glm::vec3;
using commands::torvik_command_type;

constexpr std::uint8_t k_cursor_position = 44;
constexpr std::uint8_t k_cursor_force = 42;
const vec3 k_rest{0.01f, -0.02f, 0.03f};  // where the simulated arm reports itself

class SafeTrajectory : public test::arm_view_fixture {
protected:
    void SetUp() override {
        arm_view_fixture::SetUp();
        view = registered_view(1);
        client = sessions.back();
        core::settings::apply("features/safe_trajectory/enabled", true);
        core::settings::apply("features/safe_trajectory/max_vel", 0.2f);
        command_processor::add_command_preprocessor_plugin(&limiter);
        core::time::delta_time = 0.01;
        ASSERT_TRUE(test::eventually([&] { return rig.device->get_state(false).cursor_position == k_rest; }));
    }
    void TearDown() override {
        command_processor::remove_command_preprocessor_plugin(&limiter);
        core::settings::apply("features/safe_trajectory/enabled", false);
        core::settings::apply("features/safe_trajectory/max_vel", 0.2f);
        engine.context().client_commands_enabled = true;
    }
    void command(torvik_command_type type, std::optional<vec3> value,
                 const std::shared_ptr<sessions::session>& from = nullptr) {
        commands::system_commands batch;
        commands::torvik_command c;
        c.type = type;
        if (type == torvik_command_type::set_cursor_force) c.vector = value;
        else c.position = value;
        batch.torvik_commands[id] = {c};
        proc.process_commands(from ? from : client, batch);
    }
    void go_to(vec3 p) { command(torvik_command_type::set_cursor_position, p); }
    vec3 commanded() const { return limiter.tracked(id).value().commanded; }
    // Whether the last cursor position the arm was sent becomes `p`.
    bool last_sent_is(vec3 p) {
        return test::eventually([&] {
            const auto all = sent(k_cursor_position);
            return !all.empty() && test::near(test::floats_of(all.back(), 1, 3), {p.x, p.y, p.z});
        });
    }
    std::size_t positions_sent() { return sent(k_cursor_position).size(); }

    command_processor proc{engine.context()};
    safe_trajectory limiter{engine.devices(), engine.context()};
    std::shared_ptr<view> view;
    std::shared_ptr<session> client;
};

TEST_F(SafeTrajectory, OffPositionsPassThroughAndTicksSendNothing) {
    core::settings::apply("features/safe_trajectory/enabled", false);
    go_to({0.05f, 0.f, 0.1f});
    EXPECT_TRUE(last_sent_is({0.05f, 0.f, 0.1f}));
    EXPECT_FALSE(limiter.tracked(id));
    const auto before = positions_sent();
    limiter.update();
    EXPECT_EQ(positions_sent(), before);
}

TEST_F(SafeTrajectory, LeadsFromTheArmAtMaxVelocityAndStaysTheLeadAheadOfALaggingArm) {
    go_to(k_rest + vec3(0.1f, 0.f, 0.f));
    EXPECT_EQ(positions_sent(), 0u);  // taken over, not sent by the session
    limiter.update();
    EXPECT_NEAR(commanded().x, k_rest.x + 0.002f, 1e-6f);
    EXPECT_TRUE(last_sent_is(commanded()));
    // The arm stays put: the point stops the lead ahead of it.
    for (int i = 0; i < 20; ++i) limiter.update();
    EXPECT_NEAR(limiter.tracked(id)->lead_limit, 0.018f, 1e-7f);
    EXPECT_NEAR(commanded().x, k_rest.x + 0.018f, 1e-6f);
    EXPECT_NEAR(commanded().y, k_rest.y, 1e-6f);
    EXPECT_TRUE(last_sent_is(commanded()));
}

TEST_F(SafeTrajectory, ATargetWithinAStepLandsAndStays) {
    const vec3 close = k_rest + vec3(0.f, 0.001f, 0.f);
    go_to(close);
    for (int i = 0; i < 3; ++i) {
        limiter.update();
        EXPECT_EQ(commanded(), close);
    }
    EXPECT_TRUE(last_sent_is(close));
}

TEST_F(SafeTrajectory, AnEqualTargetKeepsGoingAndADifferentOneRestartsAtTheArm) {
    const vec3 far = k_rest + vec3(0.f, 0.f, 0.1f);
    go_to(far);
    limiter.update();
    limiter.update();
    go_to(far);
    limiter.update();
    EXPECT_NEAR(commanded().z, k_rest.z + 0.006f, 1e-6f);
    go_to(k_rest - vec3(0.f, 0.f, 0.1f));
    limiter.update();
    EXPECT_NEAR(commanded().z, k_rest.z - 0.002f, 1e-6f);
}

TEST_F(SafeTrajectory, TheLeadLimitFollowsMaxVelocity) {
    const struct {
        float max_vel;
        float lead;
    } cases[] = {{0.2f, 0.018f}, {0.1f, 0.015f}, {0.01f, 0.015f}, {2.0f, 0.18f}};
    go_to(k_rest + vec3(1.f, 0.f, 0.f));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max_vel);
        core::settings::apply("features/safe_trajectory/max_vel", c.max_vel);
        limiter.update();
        EXPECT_NEAR(limiter.tracked(id)->lead_limit, c.lead, 1e-6f);
    }
}

TEST_F(SafeTrajectory, AForceCommandEndsTrackingAndIsApplied) {
    go_to(k_rest + vec3(0.1f, 0.f, 0.f));
    ASSERT_TRUE(limiter.tracked(id));
    command(torvik_command_type::set_cursor_force, vec3(0.f, 0.f, 1.f));
    EXPECT_FALSE(limiter.tracked(id));
    engine.drive_tick();
    EXPECT_TRUE(test::eventually([&] { return !sent(k_cursor_force).empty(); }));
    // Force then position in one list: a new entry from the arm.
    commands::system_commands batch;
    commands::torvik_command force, position;
    force.type = torvik_command_type::set_cursor_force;
    force.vector = vec3(0.f);
    position.type = torvik_command_type::set_cursor_position;
    position.position = k_rest;
    batch.torvik_commands[id] = {force, position};
    proc.process_commands(client, batch);
    ASSERT_TRUE(limiter.tracked(id));
    EXPECT_TRUE(limiter.tracked(id)->reset);
}

TEST_F(SafeTrajectory, BadPositionsAreConsumedWithARateLimitedWarning) {
    const struct {
        const char* name;
        std::optional<vec3> position;
        const char* warning;
    } cases[] = {
        {"no position", std::nullopt, "safe_trajectory: expected `position` parameter"},
        {"not finite", vec3(std::numeric_limits<float>::quiet_NaN(), 0.f, 0.f),
         "safe_trajectory: non-finite `position` ignored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        advance_ms(1000);
        command(torvik_command_type::set_cursor_position, c.position);
        command(torvik_command_type::set_cursor_position, c.position);
        EXPECT_EQ(exactly(core::log::severity::WARNING, c.warning), 1u);
        EXPECT_FALSE(limiter.tracked(id));
        EXPECT_EQ(positions_sent(), 0u);
    }
}

TEST_F(SafeTrajectory, ADisconnectedArmIsDropped) {
    go_to(k_rest + vec3(0.1f, 0.f, 0.f));
    engine.devices().drop_port_for_test(rig.device->get_state(false).port);
    limiter.update();
    EXPECT_FALSE(limiter.tracked(id));
}

TEST_F(SafeTrajectory, TheTargetIsWhereTheSessionsMountSendsTheArm) {
    core::transform mount;
    mount.rotation = glm::angleAxis(glm::radians(90.f), vec3(0.f, 0.f, 1.f));
    ASSERT_TRUE(view->set_mount_transform(mount, space::mount,
                                          sessions::config_scope::session, false));
    const vec3 asked{0.1f, 0.f, 0.f};
    const vec3 expected =
        view->convert_point(asked, space::application, space::device, sessions::conversion_scope::full);
    ASSERT_GT(glm::length(expected - asked), 0.05f);
    go_to(asked);
    EXPECT_EQ(limiter.tracked(id)->target, expected);
}

TEST_F(SafeTrajectory, AnArmAnotherSessionDrivesIsLeftToTheSession) {
    auto other = registered_view(2);
    ASSERT_TRUE(other->send_cursor_position(k_rest, space::application));
    go_to(k_rest + vec3(0.1f, 0.f, 0.f));
    EXPECT_FALSE(limiter.tracked(id));
}

TEST_F(SafeTrajectory, NothingIsSentForAClosedSessionAHeldOrASpoofingArm) {
    go_to(k_rest + vec3(0.1f, 0.f, 0.f));
    limiter.update();
    limiter.update();
    // Counted once the ticks' sends are in, not while they are on their way.
    ASSERT_TRUE(last_sent_is(commanded()));
    const auto before = positions_sent();

    engine.context().client_commands_enabled = false;
    limiter.update();
    engine.context().client_commands_enabled = true;
    rig.device->set_spoofing(true);
    limiter.update();
    rig.device->set_spoofing(false);
    EXPECT_EQ(positions_sent(), before);
    ASSERT_TRUE(limiter.tracked(id));
    EXPECT_TRUE(limiter.tracked(id)->reset);
    // Afterwards it starts again from the arm.
    limiter.update();
    EXPECT_NEAR(commanded().x, k_rest.x + 0.002f, 1e-6f);

    client->stop();
    limiter.update();
    EXPECT_FALSE(limiter.tracked(id));
}

// The tick keeps its copy of an entry's session until the entry changes hands.
TEST_F(SafeTrajectory, AnArmStaysTrackedForTheSessionThatSetItsTargetLast) {
    go_to(k_rest + vec3(0.1f, 0.f, 0.f));
    limiter.update();
    registered_view(2);
    const auto other = sessions.back();
    command(torvik_command_type::set_cursor_position, k_rest + vec3(0.f, 0.1f, 0.f), other);
    client->stop();
    limiter.update();
    ASSERT_TRUE(limiter.tracked(id));
    EXPECT_NEAR(commanded().y, k_rest.y + 0.002f, 1e-6f);
    EXPECT_TRUE(last_sent_is(commanded()));
    other->stop();
    limiter.update();
    EXPECT_FALSE(limiter.tracked(id));
}

}  // namespace
}  // namespace korva::service
