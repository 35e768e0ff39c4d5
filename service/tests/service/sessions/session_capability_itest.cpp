// Capability checks and the arm's trigger mode through the session, one
// device picked by a selector, against a simulated arm.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "service/sessions/sarn_grip.hpp"
#include "support/arm_view_rig.hpp"

// ctest: one process per test

namespace korva::service::sessions {
namespace {

using devices::parse_selector;
using mode = commands::body_orientation_trigger_mode;
using protocol::capability;
using test::eventually;

class SessionCapabilities : public test::arm_view_fixture {
protected:
    using test::arm_view_fixture::arm_view_fixture;

    void SetUp() override {
        arm_view_fixture::SetUp();
        s = open(1);
        s->register_device(rig.device, drive);
        s->start();
        (void)s->get_and_reset_config_changed();
        service::events::event_bus::instance().dispatch_all();
    }
    void add_grip() {
        s->devices.add(std::make_shared<sarn_grip>(s->id(), "G1", devices::device_type::sarn_grip));
    }
    // The trigger-mode byte of each 0xE4 write (not read) the arm received.
    std::vector<std::uint8_t> mode_writes() {
        std::vector<std::uint8_t> out;
        for (const auto& m : sent(14))
            if (m.size() > 4 && m[1] == 0xE4 && m[3] == 1) out.push_back(m[4]);
        return out;
    }
    struct update {
        std::string scope;
        events::event_stage stage;
        std::optional<events::event_stage> extra_stage;
    };
    // The "session-updated" events dispatched since the last call.
    std::vector<update> updates() {
        events::event_bus::instance().dispatch_all();
        std::lock_guard lock(_updates_mutex);
        return std::exchange(_updates, {});
    }

    std::shared_ptr<session> s;

private:
    std::mutex _updates_mutex;
    std::vector<update> _updates;
    events::event_dispatcher::event_subscription_token _token =
        events::event_bus::instance().subscribe_any([this](const events::base_event& e) {
            if (e.name() != "session-updated") return;
            const auto envelope = e.serialize();
            const auto at = envelope.find(R"("scope":")") + 9;
            std::lock_guard lock(_updates_mutex);
            _updates.push_back({envelope.substr(at, envelope.find('"', at) - at), e.get_stage(),
                                e.get_extra_stage()});
        });
};

class SessionCapabilitiesOnFirmware78 : public SessionCapabilities {
protected:
    SessionCapabilitiesOnFirmware78() : SessionCapabilities(protocol::fw_version{7, 8}) {}
};

TEST_F(SessionCapabilities, OnlyAUniqueArmOrGripOfTheSelectorsFamilyIsAsked) {
    const auto arm = "torvik3#" + id;
    std::string reason;
    EXPECT_EQ(s->check_device_supported(parse_selector(arm), capability::imu_orientation, reason),
              std::optional<bool>(true));
    EXPECT_EQ(s->device_supports_imu_orientation(parse_selector(arm)), std::optional<bool>(true));

    // The match-all selector has no family, though the session holds one device.
    EXPECT_FALSE(s->check_device_supported(parse_selector("*"), capability::imu_orientation, reason));
    EXPECT_EQ(reason, "no device matches selector '*'");
    EXPECT_FALSE(s->device_supports_imu_orientation(parse_selector("*")));
    EXPECT_FALSE(s->get_device_trigger_mode(parse_selector("*")));
    EXPECT_FALSE(s->set_device_trigger_mode(parse_selector("*"), mode::inkwell));

    // A second arm: the family alone no longer picks one, the id still does.
    s->devices.add(std::make_shared<torvik3>(s->id(), "A2", devices::device_type::torvik3,
                                             devices::torvik_handedness::left));
    EXPECT_FALSE(s->check_device_supported(parse_selector("*torvik"), capability::imu_orientation,
                                           reason));
    EXPECT_EQ(reason, "no device matches selector '*torvik'");
    EXPECT_EQ(s->device_supports_imu_orientation(parse_selector(arm)), std::optional<bool>(true));
    // An arm view whose device is absent.
    EXPECT_EQ(s->check_device_supported(parse_selector("torvik3#A2"), capability::imu_orientation,
                                        reason),
              std::optional<bool>(false));
    EXPECT_EQ(reason, "device not available");
    EXPECT_EQ(s->device_supports_imu_orientation(parse_selector("torvik3#A2")),
              std::optional<bool>(false));
    EXPECT_FALSE(s->get_device_trigger_mode(parse_selector("torvik3#A2")));

    // A grip answers the check, but has no mount storage and no trigger mode.
    add_grip();
    EXPECT_EQ(s->check_device_supported(parse_selector("*sarn_grip"), capability::imu_orientation,
                                        reason),
              std::optional<bool>(false));
    EXPECT_EQ(reason, "device not available");
    EXPECT_FALSE(s->device_supports_imu_orientation(parse_selector("*sarn_grip")));
    EXPECT_FALSE(s->get_device_trigger_mode(parse_selector("*sarn_grip")));
    EXPECT_TRUE(updates().empty());
}

TEST_F(SessionCapabilities, ATriggerModeReachesTheArmAndAnnouncesBodyOrientationForTheDevice) {
    using events::event_stage;
    const auto selector = parse_selector("*torvik");
    // Unknown until the arm reports its IMU orientation configuration.
    EXPECT_FALSE(s->get_device_trigger_mode(selector));
    rig.arm.report_imu_mount(1, {0.f, 0.f, 0.f, 1.f}, {0.f, 0.f, 9.8f});
    ASSERT_TRUE(eventually([&] { return s->get_device_trigger_mode(selector) == mode::inkwell; }));
    updates();

    const auto before = s->generation();
    ASSERT_TRUE(s->set_device_trigger_mode(selector, mode::continuous));
    ASSERT_TRUE(eventually([&] { return mode_writes() == std::vector<std::uint8_t>{2}; }));
    EXPECT_TRUE(eventually([&] { return s->get_device_trigger_mode(selector) == mode::continuous; }));
    EXPECT_GT(s->generation(), before);
    EXPECT_TRUE(s->get_and_reset_config_changed());
    // Device scope: the lane reaches experimental clients, its old name too.
    const auto seen = updates();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].scope, "config.body_orientation");
    EXPECT_EQ(seen[0].stage, event_stage::preview);
    EXPECT_EQ(seen[0].extra_stage, std::optional<event_stage>(event_stage::experimental));
    EXPECT_EQ(seen[1].scope, "body_orientation");
    EXPECT_EQ(seen[1].stage, event_stage::experimental);

    ASSERT_TRUE(s->set_device_trigger_mode(selector, mode::inkwell));
    ASSERT_TRUE(eventually([&] { return mode_writes() == std::vector<std::uint8_t>{2, 1}; }));
}

TEST_F(SessionCapabilities, AGripTakesOnlyTheFlagAndNoDeviceTakesNothing) {
    add_grip();
    EXPECT_TRUE(s->set_device_trigger_mode(parse_selector("*sarn_grip"), mode::inkwell));
    EXPECT_TRUE(s->get_and_reset_config_changed());
    EXPECT_EQ(updates().size(), 2u);
    EXPECT_FALSE(s->set_device_trigger_mode(parse_selector("torvik3#FFFF"), mode::inkwell));
    EXPECT_FALSE(s->get_and_reset_config_changed());
    EXPECT_TRUE(updates().empty());
    EXPECT_TRUE(mode_writes().empty());
}

TEST_F(SessionCapabilitiesOnFirmware78, AMissingCapabilityAnswersWithTheDevicesReason) {
    const auto selector = parse_selector("*torvik");
    std::string reason;
    EXPECT_EQ(s->check_device_supported(selector, capability::imu_orientation, reason),
              std::optional<bool>(true));
    EXPECT_EQ(s->check_device_supported(selector, capability::imu_orientation_continuous, reason),
              std::optional<bool>(false));
    EXPECT_NE(reason.find("IMU-orientation continuous mode (0xE4 mode 0x02)"), std::string::npos)
        << reason;
    EXPECT_TRUE(dispatched("device-protocol-unsupported", 1));
}

}  // namespace
}  // namespace korva::service::sessions
