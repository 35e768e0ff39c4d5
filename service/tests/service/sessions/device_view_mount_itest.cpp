// A session's mount, workspace and capability checks against the simulated
// arm, with the engine of the test process looking the arm up.
#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "service/sessions/sarn_grip.hpp"
#include "support/arm_view_rig.hpp"
#include "support/glm_expect.hpp"

// ctest: one process per test

namespace korva::service::sessions {
namespace {

using core::transform;
using glm::quat;
using glm::vec3;
using test::same_rotation;

quat about_z(float deg) { return glm::angleAxis(glm::radians(deg), vec3(0.f, 0.f, 1.f)); }
quat about_x(float deg) { return glm::angleAxis(glm::radians(deg), vec3(1.f, 0.f, 0.f)); }

class DeviceViewMount : public test::arm_view_fixture {
protected:
    explicit DeviceViewMount(protocol::fw_version fw = {7, 12}) : arm_view_fixture(fw) {
        core::log::set_min_severity(0);
        // The wire then carries the host rotation as it is.
        core::settings::apply_json("devices/*torvik/mount/imu_frame_compensation", "\"off\"");
    }

    // The quaternions (w, x, y, z) of the freeze-mode 0xE4 writes the arm received.
    std::vector<quat> mount_writes() {
        std::vector<quat> out;
        for (const auto& m : rig.arm.device().received()) {
            if (m.size() != 33 || m[0] != 14 || m[1] != 0xE4 || m[3] != 1 || m[4] != 0) continue;
            const auto f = test::floats_of(m, 5, 4);
            out.emplace_back(f[0], f[1], f[2], f[3]);
        }
        return out;
    }
};

class OldFirmwareMount : public DeviceViewMount {
protected:
    OldFirmwareMount() : DeviceViewMount({7, 6}) {}
};

TEST_F(DeviceViewMount, DeviceScopeSendsTheRotationAloneAndReadsBackWithoutPosition) {
    auto v = arm_view(1);
    v->set_basis(core::basis_converter(*core::axes::parse("XZ-Y"), false));
    const quat app_rotation = about_z(90.f) * about_x(20.f);
    const transform given{{0.1f, 0.f, 0.f}, app_rotation, vec3(2.f)};
    const auto session_mount = v->get_session_mount();

    ASSERT_TRUE(v->set_mount_transform(given, space::application, config_scope::device, false));
    ASSERT_TRUE(test::eventually([&] { return !mount_writes().empty(); }));
    // Only the basis lies between the application and the arm's mount frame.
    const quat expected = core::basis_converter(*core::axes::parse("XZ-Y"), false)
                              .inverse_transform(app_rotation);
    EXPECT_TRUE(same_rotation(mount_writes().back(), expected, 1e-5f));
    EXPECT_EQ(log.count(prefix(1) + "mount orientation stored to device"), 1u);

    // Read back in application space: the rotation, position 0, scale 1.
    const transform back = v->get_mount_transform(space::application, config_scope::device);
    EXPECT_EQ(back.position, vec3(0.f));
    EXPECT_EQ(back.scale, vec3(1.f));
    EXPECT_TRUE(same_rotation(back.rotation, app_rotation, 1e-5f));
    // The session's own mount and preset are not touched by a device-scope write.
    EXPECT_EQ(v->get_session_mount().has_value(), session_mount.has_value());
    EXPECT_NE(v->get_preset_name(), device_config_preset_name::custom);

    // A reset writes the identity rotation.
    ASSERT_TRUE(v->reset_mount(config_scope::device));
    ASSERT_TRUE(test::eventually([&] { return mount_writes().size() >= 2; }));
    EXPECT_TRUE(same_rotation(mount_writes().back(), quat(1.f, 0.f, 0.f, 0.f), 1e-6f));
}

TEST_F(DeviceViewMount, TheSessionFormRaisesTheMountFlagOnlyWhenTheArmTookIt) {
    auto s = open(2);
    ASSERT_NE(s->register_device(rig.device, drive), nullptr);
    (void)s->get_and_reset_config_changed();
    const auto sel = devices::parse_selector("torvik3#" + id);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(s->set_device_mount(sel, {{nan, 0.f, 0.f}, quat(1.f, 0.f, 0.f, 0.f), vec3(1.f)},
                                     space::application, config_scope::device));
    EXPECT_FALSE(s->get_and_reset_config_changed());
    ASSERT_TRUE(s->set_device_mount(sel, {{0.1f, 0.f, 0.f}, about_z(45.f), vec3(1.f)},
                                    space::application, config_scope::device));
    EXPECT_TRUE(s->get_and_reset_config_changed());
    ASSERT_TRUE(test::eventually([&] { return !mount_writes().empty(); }));
    const auto back = s->get_device_mount(sel, space::application, config_scope::device);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->position, vec3(0.f));
    EXPECT_TRUE(same_rotation(back->rotation, about_z(45.f), 1e-5f));
    EXPECT_EQ(s->device_has_mount_storage(sel), std::optional<bool>(true));
}

TEST_F(DeviceViewMount, TheSessionPivotAndWorkspaceFormsFlagOnlyWhatChanged) {
    auto s = open(2);
    ASSERT_NE(s->register_device(rig.device, drive), nullptr);
    (void)s->get_and_reset_config_changed();
    const auto sel = devices::parse_selector("torvik3#" + id);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const transform moved{{0.1f, 0.f, 0.f}, about_z(20.f), vec3(1.5f)};
    const transform invalid{{0.f, 0.f, 0.f}, quat(0.f, 0.f, 0.f, 0.f), vec3(1.f)};
    struct step {
        const char* what;
        std::function<bool()> call;
        bool result, flagged;
    };
    const step steps[] = {
        {"clear without pivot", [&] { return s->clear_device_mount_pivot(sel); }, true, false},
        {"pivot", [&] { return s->set_device_mount_pivot(sel, {0.f, 0.f, 0.1f}, space::application); },
         true, true},
        {"non-finite pivot",
         [&] { return s->set_device_mount_pivot(sel, {nan, 0.f, 0.f}, space::application); }, false,
         false},
        {"clear", [&] { return s->clear_device_mount_pivot(sel); }, true, true},
        {"transform", [&] { return s->set_device_transform(sel, moved, true, space::application); },
         true, true},
        {"invalid transform",
         [&] { return s->set_device_transform(sel, invalid, true, space::application); }, false,
         false},
        {"around", [&] {
             return s->set_device_transform_around(sel, moved, {0.f, 0.1f, 0.f}, space::application);
         }, true, true},
        {"invalid around", [&] {
             return s->set_device_transform_around(sel, invalid, {0.f, 0.1f, 0.f},
                                                   space::application);
         }, false, false},
        {"reset", [&] { return s->reset_device_transform(sel); }, true, true},
    };
    for (const auto& st : steps) {
        EXPECT_EQ(st.call(), st.result) << st.what;
        EXPECT_EQ(s->get_and_reset_config_changed(), st.flagged) << st.what;
    }
    const auto w = s->get_device_transform(sel, space::application);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->position, vec3(0.f));
    EXPECT_EQ(w->scale, vec3(1.f));
}

TEST_F(DeviceViewMount, AnInvalidMountNeverReachesTheArm) {
    auto v = arm_view(1);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(v->set_mount_transform({{0.f, 0.f, 0.f}, quat(nan, 0.f, 0.f, 0.f), vec3(1.f)},
                                        space::application, config_scope::device, false));
    EXPECT_FALSE(v->set_mount_transform({{0.f, 0.f, 0.f}, quat(0.f, 0.f, 0.f, 0.f), vec3(1.f)},
                                        space::application, config_scope::device, false));
    EXPECT_EQ(log.count(prefix(1) + "mount rejected, invalid transform : "), 2u);
    // A later valid write is the first the arm sees.
    ASSERT_TRUE(v->set_mount_transform({{}, about_z(30.f), vec3(1.f)}, space::mount,
                                       config_scope::device, false));
    ASSERT_TRUE(test::eventually([&] { return !mount_writes().empty(); }));
    EXPECT_EQ(mount_writes().size(), 1u);
    EXPECT_TRUE(same_rotation(mount_writes().back(), about_z(30.f), 1e-5f));
}

TEST_F(DeviceViewMount, APivotFollowsTheArmsMountReports) {
    const auto live = mount_pivot_count_token::s_live.load();
    auto v = arm_view(1);
    // The arm reports its mount unprompted; each report raises the version.
    const auto report = [&](const quat& q) {
        const auto version = rig.device->mount_reference_version();
        rig.arm.report_imu_mount(0, {q.w, q.x, q.y, q.z}, {0.f, 0.f, -9.8f});
        // A late answer may raise the version first: wait for the rotation too.
        return test::eventually([&] {
            const auto now = rig.device->get_device_mount_rotation();
            return rig.device->mount_reference_version() > version && now &&
                   std::abs(glm::dot(*now, q)) > 1.f - 1e-6f;
        });
    };
    const quat a = about_x(10.f), b = about_z(90.f) * about_x(10.f);
    ASSERT_TRUE(report(a));
    ASSERT_TRUE(v->set_mount_transform({{0.f, 0.f, 0.f}, quat(1.f, 0.f, 0.f, 0.f), vec3(1.f)},
                                       space::mount, config_scope::session, false));
    const vec3 pivot(0.2f, 0.f, 0.f);
    ASSERT_TRUE(v->set_mount_pivot(pivot, space::mount));
    EXPECT_EQ(log.count("(device rotation unknown"), 0u);
    EXPECT_EQ(mount_pivot_count_token::s_live.load(), live + 1);

    ASSERT_TRUE(report(b));
    const auto r = rig.device->get_device_mount_rotation();
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(same_rotation(*r, b, 1e-5f));
    EXPECT_TRUE(v->follow_mount_pivot(*r, rig.device->mount_reference_version()));
    // The arm's point that was the pivot turned with the arm; the mount
    // brings it back onto the pivot.
    const transform m = *v->get_session_mount();
    EXPECT_TRUE(test::near(m.transform_point(b * glm::conjugate(a) * pivot), pivot, 1e-5f));
    EXPECT_TRUE(test::near(m.position, pivot - b * glm::conjugate(a) * pivot, 1e-5f));
    // The same report again changes nothing.
    EXPECT_FALSE(v->follow_mount_pivot(*r, rig.device->mount_reference_version()));
    v.reset();
    views.clear();
    EXPECT_EQ(mount_pivot_count_token::s_live.load(), live);
}

TEST_F(DeviceViewMount, TheCapabilityCheckAsksTheRealArm) {
    auto v = arm_view(1);
    std::string error = "stale";
    EXPECT_TRUE(v->check_supported(protocol::capability::imu_orientation, error));
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_EQ(seen.count("device-protocol-unsupported"), 0u);
}

TEST_F(OldFirmwareMount, WithoutTheCapabilityTheArmIsNotWrittenAndOneEventTells) {
    auto v = arm_view(1);
    std::string error;
    EXPECT_FALSE(v->check_supported(protocol::capability::imu_orientation, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(v->set_mount_transform({{}, about_z(30.f), vec3(1.f)}, space::mount,
                                        config_scope::device, false));
    EXPECT_FALSE(v->check_supported(protocol::capability::imu_orientation, error));
    ASSERT_TRUE(dispatched("device-protocol-unsupported", 1));
    // Within 10 s of the first: one event for all three refusals.
    EXPECT_EQ(published("device-protocol-unsupported").size(), 1u);
    EXPECT_EQ(exactly(core::log::severity::ERROR,
                      "[event:device-protocol-unsupported] [torvik #" + id +
                          "] IMU-orientation (0xE4) not supported by the device firmware; request "
                          "rejected"),
              1u);
    advance_ms(10'000);
    EXPECT_FALSE(v->check_supported(protocol::capability::imu_orientation, error));
    ASSERT_TRUE(dispatched("device-protocol-unsupported", 2));
    EXPECT_TRUE(mount_writes().empty());
}

TEST_F(DeviceViewMount, AGripRefusesTheDeviceScope) {
    sarn_grip grip(1, "0042", devices::device_type::sarn_grip);
    log.clear();
    EXPECT_FALSE(grip.has_device_mount_storage());
    EXPECT_FALSE(grip.set_mount_transform({{}, about_z(30.f), vec3(1.f)}, space::application,
                                          config_scope::device, false));
    EXPECT_FALSE(grip.reset_mount(config_scope::device));
    EXPECT_EQ(exactly(core::log::severity::WARNING,
                      "[session #1][sarn_grip #0042] device mount storage unavailable for this "
                      "device type"),
              2u);
    // The session scope still works for it.
    EXPECT_TRUE(grip.set_mount_transform({{0.1f, 0.f, 0.f}, about_z(30.f), vec3(1.f)},
                                         space::application, config_scope::session, false));
    EXPECT_EQ(grip.get_preset_name(), device_config_preset_name::custom);
}

}  // namespace
}  // namespace korva::service::sessions
