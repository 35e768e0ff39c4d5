// build: own translation unit

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devices/torvik3.hpp"
#include "support/log_capture.hpp"
#include "support/torvik3_arm.hpp"
#include "support/wire_bytes.hpp"

// The arm's stored configuration and configuration announcements against the
// simulated arm.
namespace {

using namespace std::chrono_literals;
using korva::devices::torvik3;
using korva::devices::torvik_handedness;
using korva::sim::bytes;
using korva::test::eventually;
using korva::test::f32;
using korva::test::operator+;
using code = korva::sim::torvik3::code;
using stored = torvik3::stored_config;

constexpr code k_power{172, 0};

class Torvik3DeviceStoredConfig : public ::testing::Test {
protected:
    void SetUp() override {
        korva::core::log::set_min_severity(0);
        torvik3::clear_stored_config_registry_for_test();
    }
    void TearDown() override { torvik3::clear_stored_config_registry_for_test(); }
    // What the simulated arm holds: torque scaling, gravity, handedness (0 left).
    void arm_holds(bool torque, bool gravity, float factor, std::uint8_t hand) {
        rig->arm.set_config(226, {static_cast<std::uint8_t>(torque)});
        rig->arm.set_config(225, bytes{static_cast<std::uint8_t>(gravity)} + f32({factor}));
        rig->arm.set_config(227, {hand});
    }
    // The arm object goes; the arm stays plugged in for the next one, which
    // must not read what was still on its way to the first.
    void reattach() {
        rig->device->stop();
        rig->device.reset();
        ASSERT_TRUE(rig->arm.device().wait_until_idle());
    }
    std::string tag() const { return "[torvik3x #1A2B]"; }

    korva::test::log_capture capture;
    std::unique_ptr<korva::test::simulated_arm_rig> rig =
        std::make_unique<korva::test::simulated_arm_rig>();
    const std::string not_cycled =
        " device was not power-cycled before this attach: config resets restore the values read "
        "at attach, which may differ from the ones stored on the device";
    const std::string reused =
        " no power cycle since the last attach: keeping the stored-config snapshot taken earlier "
        "in this run";
};

TEST_F(Torvik3DeviceStoredConfig, OnlyTheFirstAnswersAreStored) {
    arm_holds(true, true, 0.75f, 0);
    ASSERT_TRUE(rig->make_ready(1));
    auto& arm = *rig->device;
    ASSERT_TRUE(eventually([&] { return capture.count(tag() + not_cycled) == 1; }));
    const stored at_attach{true, true, true, 0.75f, true, torvik_handedness::left, true, 0};
    EXPECT_EQ(arm.get_stored_config(), at_attach);
    arm.set_torque_scaling(false);
    arm.set_gravity_compensation({false, 0.25f});
    arm.set_right_handed();
    ASSERT_TRUE(eventually([&] {
        const auto s = arm.get_state(false);
        return !s.torque_scaling_enabled && !s.gravity_compensation_enabled &&
               s.handedness == torvik_handedness::right;
    }));
    EXPECT_EQ(arm.get_stored_config(), at_attach);
}

TEST_F(Torvik3DeviceStoredConfig, ASaveTakesTheCurrentValues) {
    arm_holds(false, false, 0.5f, 1);
    rig->arm.set_save_changed(3);
    ASSERT_TRUE(rig->make_ready(1));
    auto& arm = *rig->device;
    arm.set_torque_scaling(true);
    ASSERT_TRUE(eventually([&] { return arm.get_state(false).torque_scaling_enabled; }));
    arm.save_current_config();
    ASSERT_TRUE(eventually([&] {
        return capture.count(tag() + " config saved to device (3 parameter(s) changed)") == 1;
    }));
    EXPECT_EQ(arm.get_stored_config(),
              (stored{true, true, false, 0.5f, true, torvik_handedness::right, true, 2}));
    // A later attach without a power cycle gets the saved snapshot.
    reattach();
    arm_holds(false, true, 0.1f, 0);
    ASSERT_TRUE(rig->make_ready(1));
    ASSERT_TRUE(rig->events->wait_for("ready", 2));
    ASSERT_TRUE(eventually([&] { return capture.count(tag() + reused) == 1; }));
    EXPECT_EQ(rig->device->get_stored_config().origin, 2);
    EXPECT_TRUE(rig->device->get_stored_config().torque_scaling);
}

TEST_F(Torvik3DeviceStoredConfig, PowerCycleDecidesWhatAReattachKeeps) {
    struct attach_case {
        const char* label;
        bool calibrated_at_attach;  // still calibrated: not power-cycled
        std::uint8_t origin;
        std::size_t warnings;
    };
    for (const auto& ac : {attach_case{"power-cycled", false, 1, 0},
                           attach_case{"not power-cycled", true, 0, 1}}) {
        SCOPED_TRACE(ac.label);
        torvik3::clear_stored_config_registry_for_test();
        const auto warned = capture.count(tag() + not_cycled);
        const auto kept = capture.count(tag() + reused);
        rig = std::make_unique<korva::test::simulated_arm_rig>();
        arm_holds(true, false, 0.5f, 1);
        rig->arm.set_calibrated(ac.calibrated_at_attach);
        ASSERT_TRUE(rig->make_ready(1));
        if (ac.origin == 1) {
            ASSERT_TRUE(eventually([&] { return rig->device->get_stored_config().origin == 1; }));
        } else {
            ASSERT_TRUE(eventually([&] { return capture.count(tag() + not_cycled) == warned + 1; }));
        }
        const auto first = rig->device->get_stored_config();
        EXPECT_TRUE(first.torque_scaling);
        // A second arm object for the same arm, not power-cycled, values changed since.
        reattach();
        arm_holds(false, true, 0.9f, 0);
        rig->arm.set_calibrated(true);
        ASSERT_TRUE(rig->make_ready(1));
        ASSERT_TRUE(rig->events->wait_for("ready", 2));
        if (ac.origin == 1) {
            // The first attach stored its snapshot: this one reuses it.
            ASSERT_TRUE(eventually([&] { return capture.count(tag() + reused) == kept + 1; }));
            EXPECT_EQ(rig->device->get_stored_config(), first);
        } else {
            // Nothing was stored: this one warns again and keeps what it read.
            ASSERT_TRUE(eventually([&] { return capture.count(tag() + not_cycled) == warned + 2; }));
            EXPECT_FALSE(rig->device->get_stored_config().torque_scaling);
            EXPECT_EQ(capture.count(tag() + reused), kept);
        }
        EXPECT_EQ(capture.count(tag() + not_cycled), warned + ac.warnings * 2);
        rig.reset();
    }
}

// Announcements as published, flags included.
class announcement_log : public korva::devices::device_update_listener {
public:
    void on_data_notification(korva::devices::device_type, const std::string&,
                              const korva::protocol::torvik3_data_notification_payload& p) override {
        std::lock_guard lock(_mutex);
        _seen.push_back(p);
    }
    std::vector<korva::protocol::torvik3_data_notification_payload> seen() const {
        std::lock_guard lock(_mutex);
        return _seen;
    }

private:
    mutable std::mutex _mutex;
    std::vector<korva::protocol::torvik3_data_notification_payload> _seen;
};

class Torvik3DeviceAnnouncement : public ::testing::Test {
protected:
    void SetUp() override { korva::core::log::set_min_severity(0); }
    bool ready() {
        if (!rig->make_ready(1)) return false;
        rig->device->add_listener(log);
        return true;
    }
    void announce(std::uint8_t flags, std::uint8_t subcode) {
        rig->arm.device().send(
            {korva::sim::after(0ms, korva::sim::torvik3::data_notification('D', 0, flags, subcode))});
    }
    std::size_t published() const { return log->seen().size(); }
    bool keep_alive_ticks(std::size_t n) {
        const auto from = rig->arm.received(k_power);
        return eventually([&] { return rig->arm.received(k_power) >= from + n; });
    }
    std::string tag() const { return "[torvik3x #1A2B]"; }

    korva::test::log_capture capture;
    std::unique_ptr<korva::test::simulated_arm_rig> rig =
        std::make_unique<korva::test::simulated_arm_rig>();
    std::shared_ptr<announcement_log> log = std::make_shared<announcement_log>();
};

TEST_F(Torvik3DeviceAnnouncement, TwoWithinASecondBeforeTheAnswerMergeIntoOne) {
    ASSERT_TRUE(ready());
    auto& arm = *rig->device;
    const code torque{14, 226};
    const auto reads = rig->arm.received(torque);
    const auto counted = arm.config_announcements();
    // The answer goes out after both announcements, whenever the read arrives.
    rig->arm.hold(torque);
    announce(0x01, 0xE2);
    announce(0x04, 0xE2);
    rig->arm.release(torque);
    ASSERT_TRUE(eventually([&] { return published() == 1; }));
    EXPECT_EQ(log->seen()[0].flags, 0x05);
    EXPECT_EQ(log->seen()[0].subcode, 0xE2);
    EXPECT_EQ(arm.config_announcements(), counted + 1);
    EXPECT_EQ(rig->arm.received(torque), reads + 1);
    EXPECT_EQ(capture.count(tag() + " device config 0xE2 changed - re-read requested"), 1u);

    // With the answer between them, each gets its own read and publication.
    rig->arm.answer_normally();
    announce(0x02, 0xE2);
    ASSERT_TRUE(eventually([&] { return published() == 2; }));
    announce(0x08, 0xE2);
    ASSERT_TRUE(eventually([&] { return published() == 3; }));
    EXPECT_EQ(log->seen()[1].flags, 0x02);
    EXPECT_EQ(log->seen()[2].flags, 0x08);
    EXPECT_EQ(rig->arm.received(torque), reads + 3);
    EXPECT_EQ(arm.config_announcements(), counted + 3);
}

TEST_F(Torvik3DeviceAnnouncement, AnUnlistedSubcodeIsPublishedAtOnceAndCounted) {
    ASSERT_TRUE(ready());
    const auto counted = rig->device->config_announcements();
    const code home{14, 231};
    const auto before = rig->arm.received(home);
    announce(0x01, 0xE7);
    ASSERT_TRUE(eventually([&] { return published() == 1; }));
    EXPECT_EQ(log->seen()[0].subcode, 0xE7);
    EXPECT_EQ(rig->device->config_announcements(), counted + 1);
    EXPECT_EQ(capture.count("device config 0xE7"), 0u);
    // A notification of another kind is passed on, not counted.
    rig->arm.device().send({korva::sim::after(0ms, korva::sim::torvik3::data_notification(
                                                       'X', 0, 0, 0xE2))});
    ASSERT_TRUE(eventually([&] { return published() == 2; }));
    EXPECT_EQ(rig->device->config_announcements(), counted + 1);
    EXPECT_EQ(rig->arm.received(home), before);
}

TEST_F(Torvik3DeviceAnnouncement, AnUnansweredReadIsRepeatedEverySecond) {
    ASSERT_TRUE(ready());
    rig->arm.silence({14, 225});
    announce(0x01, 0xE1);
    ASSERT_TRUE(eventually([&] {
        return capture.count(tag() + " device config 0xE1 changed - re-read requested") == 1;
    }));
    const std::string again = tag() + " device config 0xE1 re-read unanswered - reading again";
    for (std::size_t n = 1; n <= 3; ++n) {
        rig->clock.advance(999ms);
        std::this_thread::sleep_for(100ms);  // keep-alive ticks; the link is blocked
        EXPECT_EQ(capture.count(again), n - 1);
        rig->clock.advance(1ms);
        ASSERT_TRUE(eventually([&] { return capture.count(again) == n; }));
    }
    EXPECT_EQ(published(), 0u);
}

TEST_F(Torvik3DeviceAnnouncement, AnInvalidMountAnswerKeepsItsSlot) {
    ASSERT_TRUE(ready());
    const code imu{14, 228};
    rig->arm.set_imu_warming_up(true);
    const auto reads = rig->arm.received(imu);
    announce(0x01, 0xE4);
    ASSERT_TRUE(rig->wait_received(imu, reads + 1));
    ASSERT_TRUE(keep_alive_ticks(2));
    EXPECT_EQ(published(), 0u);
    rig->clock.advance(1000ms);
    ASSERT_TRUE(rig->wait_received(imu, reads + 2));
    ASSERT_TRUE(keep_alive_ticks(2));
    EXPECT_EQ(published(), 0u);
    rig->arm.set_imu_warming_up(false);
    rig->arm.set_imu_mount(1, {0.5f, 0.5f, 0.5f, 0.5f}, {0, 0, 9.8f});
    rig->clock.advance(1000ms);
    ASSERT_TRUE(eventually([&] { return published() == 1; }));
    EXPECT_EQ(log->seen()[0].subcode, 0xE4);
    EXPECT_TRUE(rig->device->get_mount_reference().has_value());
}

}  // namespace
