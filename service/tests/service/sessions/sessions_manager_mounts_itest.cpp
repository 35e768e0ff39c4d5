// The manager's mount watches on its tick, with rotations, versions and
// configuration announcements coming from the simulated arm: new arm objects,
// drift in continuous mode, calibration re-captures, pivot following and the
// arm's announcement counter.
// build: own translation unit

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "devices/torvik3.hpp"
#include "sim/torvik3.hpp"
#include "support/manager_rig.hpp"
#include "support/setting_reset.hpp"

// ctest: one process per test

namespace korva::service::sessions {
namespace {

using namespace std::chrono_literals;
using core::log::severity;
using test::eventually;

constexpr std::uint8_t k_freeze = 0, k_inkwell = 1, k_continuous = 2;

// Never exactly the identity, which the arm sends while its sensor warms up.
std::array<float, 4> about_z(float deg) {
    deg += 2.f;
    const float h = deg * 3.14159265f / 360.f;
    return {std::cos(h), 0.f, 0.f, std::sin(h)};
}

bool is_full(const std::string& reply) {
    return reply.find("\"config\"") != std::string::npos;
}

class ManagerMounts : public test::managers_fixture {
protected:
    ManagerMounts() {
        // The wire then carries the host rotation as it is.
        core::settings::apply_json("devices/*torvik/mount/imu_frame_compensation", "\"off\"");
    }

    // The arm reports a mount in this mode; until the service has read it.
    void report(std::uint8_t mode, float deg, test::simulated_arm_rig* on = nullptr) {
        auto& r = on ? *on : rig;
        const auto before = r.device->mount_reference_version();
        r.arm.report_imu_mount(mode, about_z(deg), {0.f, 0.f, 9.8f});
        // A late answer may raise the version first; a frozen mount is the one reported.
        const auto q = about_z(deg);
        ASSERT_TRUE(eventually([&] {
            if (r.device->mount_reference_version() <= before) return false;
            if (mode != k_freeze) return true;
            const auto now = r.device->get_device_mount_rotation();
            return now && std::abs(glm::dot(*now, glm::quat(q[0], q[1], q[2], q[3]))) > 1.f - 1e-6f;
        }));
    }
    // In continuous mode the rotation is the live body orientation (0x0C).
    // `moved`: the rotation differs from the last one, so the arm raises the
    // mount version too, just after it stores the rotation.
    void turn_live(float deg, test::simulated_arm_rig& r, bool moved = false) {
        const auto q = about_z(deg);
        const auto before = r.device->mount_reference_version();
        r.arm.set_body_orientation(q);
        ASSERT_TRUE(r.device->request_body_orientation(false));
        // Other answers may move the version first: wait for the rotation.
        ASSERT_TRUE(eventually([&] {
            const auto now = r.device->get_device_mount_rotation();
            return now && std::abs(glm::dot(*now, glm::quat(q[0], q[1], q[2], q[3]))) > 1.f - 1e-7f &&
                   (!moved || r.device->mount_reference_version() > before);
        }));
    }
    // One tick a poll period after the last.
    void poll() {
        advance_ms(100);
        v31.on_main_loop_tick();
    }
    std::size_t new_instance_lines() const {
        return exactly(severity::DEBUG,
                       tag() + " device mount rotation of a new device instance announced");
    }
    std::size_t drift_lines() const { return log.count(tag() + " device mount rotation drifted: "); }
    std::size_t recapture_lines() const {
        return exactly(severity::DEBUG, tag() + " device mount reference re-captured by a calibration");
    }
    std::size_t flagged(const channel_ptr& ch) const {
        return exactly(severity::TRACE, "[session #" + std::to_string(ch->id()) +
                                            "] 'config.mount' lane flagged by a device-scope write");
    }
    std::size_t mount_updates(const channel_ptr& ch) const {
        return exactly(severity::INFO, "[event:session-updated] [session #" +
                                           std::to_string(ch->id()) + "] 'config.mount' updated");
    }

    test::setting_reset reset{{"devices/*torvik/mount/imu_frame_compensation",
                               "devices/*torvik/mount/drift_threshold_deg"}};
};

TEST_F(ManagerMounts, ANewArmObjectsFirstRotationIsAnnouncedOnce) {
    const auto a = connect(v31);
    poll();
    EXPECT_EQ(new_instance_lines(), 0u);  // nothing reported yet
    report(k_freeze, 10.f);
    poll();
    EXPECT_EQ(new_instance_lines(), 1u);
    EXPECT_EQ(flagged(a), 1u);
    report(k_freeze, 20.f);
    poll();
    poll();
    EXPECT_EQ(new_instance_lines(), 1u);
    EXPECT_EQ(flagged(a), 1u);

    // The same id on a new object: announced again, once.
    test::simulated_arm_rig replug;
    ASSERT_TRUE(replug.make_ready());
    engine.devices().drop_port_for_test(rig.device->port_name());
    engine.devices().adopt_torvik3_for_test(replug.device);
    report(k_freeze, 30.f, &replug);
    poll();
    poll();
    EXPECT_EQ(new_instance_lines(), 2u);
    EXPECT_EQ(flagged(a), 2u);
    engine.devices().drop_port_for_test(replug.device->port_name());
}

TEST_F(ManagerMounts, TheDriftPollRunsAtMostEvery100Ms) {
    connect(v31);
    poll();
    report(k_freeze, 10.f);
    advance_ms(99);
    v31.on_main_loop_tick();
    EXPECT_EQ(new_instance_lines(), 0u);
    advance_ms(1);
    v31.on_main_loop_tick();
    EXPECT_EQ(new_instance_lines(), 1u);
}

// In continuous mode the rotation is announced once it has drifted by the
// threshold from the last announced one; 0 announces every new report.
TEST_F(ManagerMounts, ContinuousDriftIsAnnouncedAtTheThreshold) {
    const struct {
        const char* threshold;
        std::size_t announced;
        const char* first_line;
    } cases[] = {
        {"1.0", 2, "device mount rotation drifted: 1.20 deg (threshold: 1.00 deg)"},
        {"0", 6, "device mount rotation drifted: 0.40 deg (threshold: 0.00 deg)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threshold);
        ASSERT_TRUE(core::settings::apply_json("devices/*torvik/mount/drift_threshold_deg",
                                               c.threshold));
        test::simulated_arm_rig arm;
        // Every body-orientation answer, a late one of the ready sequence
        // too, then reads what the baseline is armed with.
        arm.arm.set_body_orientation(about_z(0.f));
        ASSERT_TRUE(arm.make_ready());
        const auto id_before = id;
        engine.devices().drop_port_for_test(rig.device->port_name());
        engine.devices().adopt_torvik3_for_test(arm.device);
        const auto a = connect(v31);
        // The first report of this object is the new-instance notice; the
        // first live orientation after it arms the baseline.
        report(k_continuous, 0.f, &arm);
        poll();
        turn_live(0.f, arm);
        poll();
        log.clear();
        for (int step = 1; step <= 6; ++step) {
            turn_live(0.4f * static_cast<float>(step), arm, true);
            poll();
        }
        EXPECT_EQ(drift_lines(), c.announced);
        std::string first;
        for (const auto& m : log.messages())
            if (first.empty() && m.find("drifted: ") != std::string::npos) first = m;
        EXPECT_EQ(first, tag() + " " + c.first_line);
        EXPECT_EQ(flagged(a), c.announced);
        v31.on_client_disconnect(a);
        engine.devices().drop_port_for_test(arm.device->port_name());
        engine.devices().adopt_torvik3_for_test(rig.device);
        ASSERT_EQ(id, id_before);
    }
}

// A calibration re-captures the mount: announced once in freeze or inkwell
// mode; in continuous mode only the drift check speaks, and the live
// orientation it reads has not moved.
TEST_F(ManagerMounts, ARecaptureIsAnnouncedOutsideContinuousMode) {
    const struct {
        std::uint8_t mode;
        float recaptured;
        std::size_t recapture, drift;
    } cases[] = {{k_freeze, 15.f, 1, 0}, {k_inkwell, 25.f, 1, 0}, {k_continuous, 35.f, 0, 0}};
    const auto a = connect(v31);
    report(k_freeze, 0.f);
    poll();
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.mode));
        report(c.mode, 5.f);
        poll();
        poll();
        log.clear();
        const auto recaptures = rig.device->mount_recapture_version();
        rig.arm.recapture_calibration(about_z(c.recaptured));
        ASSERT_TRUE(eventually([&] { return rig.device->mount_recapture_version() > recaptures; }));
        poll();
        poll();
        EXPECT_EQ(recapture_lines(), c.recapture);
        EXPECT_EQ(drift_lines(), c.drift);
        EXPECT_EQ(flagged(a), c.recapture + c.drift);
    }
}

// A session whose mount pivots on the arm follows every new rotation, but is
// told of it at most once per 100 ms; what is pending when the arm goes is
// still told.
TEST_F(ManagerMounts, PivotFollowingFlagsAtMostOncePer100Ms) {
    const struct {
        const char* name;
        bool arm_goes;
    } cases[] = {{"the window passes", false}, {"the arm goes", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::simulated_arm_rig arm;
        ASSERT_TRUE(arm.make_ready());
        engine.devices().drop_port_for_test(rig.device->port_name());
        engine.devices().adopt_torvik3_for_test(arm.device);
        const auto a = connect(v31);
        const auto s = session_of(v31, a);
        const auto selector = devices::parse_selector("*torvik#" + id);
        ASSERT_TRUE(s->set_device_mount_pivot(selector, {0.1f, 0.f, 0.f}, space::application));
        report(k_freeze, 0.f, &arm);
        poll();  // T: the pivot learns the rotation
        log.clear();
        const auto mount_now = [&] {
            return s->get_device_mount(selector, space::application, config_scope::session)
                ->position;
        };
        const auto before = mount_now();

        poll();  // T+100
        report(k_freeze, 10.f, &arm);
        advance_ms(20);  // T+120
        v31.on_main_loop_tick();
        EXPECT_EQ(mount_updates(a), 1u);
        const auto first = mount_now();
        EXPECT_NE(first, before);

        report(k_freeze, 20.f, &arm);
        advance_ms(30);  // T+150: moved again, its flag held back
        v31.on_main_loop_tick();
        EXPECT_NE(mount_now(), first);
        EXPECT_EQ(mount_updates(a), 1u);

        if (c.arm_goes) {
            engine.devices().drop_port_for_test(arm.device->port_name());
            advance_ms(50);  // T+200: the poll drops the arm's watch
            v31.on_main_loop_tick();
            EXPECT_EQ(mount_updates(a), 2u);
        } else {
            advance_ms(69);  // T+219
            v31.on_main_loop_tick();
            EXPECT_EQ(mount_updates(a), 1u);
            advance_ms(1);
            v31.on_main_loop_tick();
            EXPECT_EQ(mount_updates(a), 2u);
            engine.devices().drop_port_for_test(arm.device->port_name());
        }
        advance_ms(500);
        v31.on_main_loop_tick();
        EXPECT_EQ(mount_updates(a), 2u);
        v31.on_client_disconnect(a);
        engine.devices().adopt_torvik3_for_test(rig.device);
    }
}

// The arm's announcement counter: a holder replies full once the watch sees
// it non-zero, and again on each change; a session without the arm never.
TEST_F(ManagerMounts, OnlyHoldersReplyFullWhenTheArmAnnouncesAChange) {
    // This session opened before the arm was ready and is never updated.
    engine.devices().drop_port_for_test(rig.device->port_name());
    const auto without = connect(v31);
    engine.devices().adopt_torvik3_for_test(rig.device);
    const auto holder = connect(v31);
    ASSERT_TRUE(arm_of(v31, holder));
    ASSERT_FALSE(arm_of(v31, without));
    const auto announce = [&](std::uint64_t count) {
        rig.arm.device().send({sim::after(0ms, sim::torvik3::data_notification('D', 0, 0, 0))});
        return eventually([&] { return rig.device->config_announcements() == count; });
    };
    ASSERT_TRUE(announce(1) && announce(2) && announce(3));
    exchange(v31, holder);
    exchange(v31, without);

    poll();
    EXPECT_TRUE(is_full(exchange(v31, holder)));
    EXPECT_FALSE(is_full(exchange(v31, holder)));
    poll();
    EXPECT_FALSE(is_full(exchange(v31, holder)));

    ASSERT_TRUE(announce(4));
    poll();
    EXPECT_TRUE(is_full(exchange(v31, holder)));
    EXPECT_FALSE(is_full(exchange(v31, without)));
    EXPECT_EQ(log.count("[session #" + std::to_string(holder->id()) + "] full snapshot: torvik3 #" +
                        id + " announced a config change"),
              2u);
}

}  // namespace
}  // namespace korva::service::sessions
