// The inkwell calibration notifier: a simulated Pellan's notifications, the
// heading sets a simulated stylus's transceiver receives and answers, and the
// Pellan's calibration lock, on a stepped clock.

#include "service/modules/torvik_ux/calibration_notifier.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "service/events/event_gates.hpp"
#include "service/events/event_system.hpp"
#include "service/modules/torvik_ux/pairing.hpp"
#include "support/setting_reset.hpp"
#include "support/test_events.hpp"
#include "ux_rig.hpp"

namespace korva::service {
namespace {

using namespace std::chrono_literals;
using sim_arm = sim::torvik3;
using transceiver = sim::wireless_transceiver;

namespace keys = test::ux::keys;

class CalibrationNotifier : public test::ux::ux_fixture {
protected:
    void SetUp() override {
        pellan = &add_arm(0x01, {7, 12}, 6);
        torvik = &add_arm(0x02);
        stylus = &add_wireless(0x0202);
        ASSERT_EQ(pellan->device->get_type(), devices::device_type::pellan);
        id = pellan->device->device_id();
        ASSERT_TRUE(table.set(id, stylus->id(), false));
        ASSERT_TRUE(stylus->set_hall(31));
        for (auto* rig : {pellan, torvik}) {
            notifier->update();  // registers on both
            auto after = std::make_shared<test::device_events>();
            rig->device->add_listener(after);  // called after the notifier
            seen_by.push_back(after);
        }
        // The first tick unlocks the docked Pellan: once that write is in,
        // every earlier one is too.
        ASSERT_TRUE(test::eventually([&] {
            const auto all = lock_writes();
            return !all.empty() && !all.back();
        }, 30s));
        lock_base = lock_writes().size();
    }
    // The arm sends the notification; once the notifier has it, one tick.
    void notify(test::simulated_arm_rig& rig, sim::bytes message, const std::string& seen) {
        const auto& log_of = *seen_by[&rig == pellan ? 0 : 1];
        const auto before = log_of.count(seen);
        rig.arm.device().send({sim::after(0ms, std::move(message))});
        ASSERT_TRUE(log_of.wait_for(seen, before + 1, 30s));
        notifier->update();
    }
    void calibrated() { notify(*pellan, sim_arm::data_notification(0x43, 0, 0, 0), "data_notification 67"); }
    // Heading sets the transceiver received: their wire values.
    std::vector<int> heading_sets() const {
        std::vector<int> out;
        for (const auto& r : stylus->transceiver.requests())
            if (r.size() >= 8 && r[0] == transceiver::k_parameter_set && r[5] == 0x02)
                out.push_back(r[6] | (r[7] << 8));
        return out;
    }
    bool sets_reach(std::size_t n) {
        return test::eventually([&] { return heading_sets().size() >= n; }, test::ux::k_patient);
    }
    // Until the grip has an answer to its last set.
    bool answered() {
        return test::eventually([&] {
            const auto seq = stylus->device->heading_ack_for(static_cast<std::uint32_t>(heading_sets().size()));
            return seq.resolved;
        }, test::ux::k_patient);
    }
    // The Pellan's pen-attached writes since the start: its calibration lock.
    std::vector<bool> lock_writes() const {
        std::vector<bool> out;
        for (const auto& m : pellan->arm.device().received())
            if (sim_arm::code_of(m) == sim_arm::code{0x0E, 0xE9}) out.push_back(m.size() > 3 && m[3] != 0);
        return {out.begin() + static_cast<std::ptrdiff_t>(std::min(lock_base, out.size())), out.end()};
    }
    std::vector<test::event_capture::seen_event> failures() {
        events::event_bus::instance().dispatch_all();
        std::vector<test::event_capture::seen_event> out;
        for (auto& e : seen.seen())
            if (e.name == "device-calibration-failed") out.push_back(std::move(e));
        return out;
    }
    void at(std::uint64_t ms) {
        test::ux::g_clock_ms = ms;
        notifier->update();
    }

    test::event_capture seen{events::event_bus::instance()};
    pairing table{devices()};
    std::shared_ptr<calibration_notifier> notifier =
        std::make_shared<calibration_notifier>(table, devices());
    std::vector<std::shared_ptr<test::device_events>> seen_by;
    test::simulated_arm_rig* pellan = nullptr;
    test::simulated_arm_rig* torvik = nullptr;
    test::ux::radio_grip* stylus = nullptr;
    std::string id;
    std::size_t lock_base = 0;
    test::setting_reset reset{{keys::dock_heading_deg, keys::force_attached}};
    test::ux::stepped_clock stepped{100'000};
};

TEST_F(CalibrationNotifier, ADockedStylusGetsTheHeadingUntilItIsApplied) {
    calibrated();
    ASSERT_TRUE(sets_reach(1));
    EXPECT_EQ(heading_sets(), std::vector<int>{1800});
    EXPECT_EQ(log.count("[calibration_notifier] pen attached - sending heading to paired WSG #" +
                        stylus->id() + " from device(" + id + ")"),
              1u);
    ASSERT_TRUE(answered());
    notifier->update();
    EXPECT_EQ(log.count("[calibration_notifier][" + stylus->id() +
                        "] dock heading set applied: seq='1' attempt='1'"),
              1u);
    at(200'000);
    EXPECT_EQ(heading_sets().size(), 1u);
    EXPECT_TRUE(failures().empty());
}

TEST_F(CalibrationNotifier, ARefusedSetIsRetriedWhileStillAndGivenUpAfterTenSeconds) {
    stylus->transceiver.set_parameter_status(6);
    calibrated();  // at 100 s
    ASSERT_TRUE(sets_reach(1));
    ASSERT_TRUE(answered());
    ASSERT_TRUE(core::settings::apply_json(keys::dock_heading_deg, "90"));  // not for this calibration's retries
    at(100'499);
    EXPECT_EQ(heading_sets().size(), 1u);
    at(100'500);
    ASSERT_TRUE(sets_reach(2));
    EXPECT_EQ(log.count("[calibration_notifier][" + stylus->id() +
                        "] dock heading set attempt 1 not applied, retrying: reason='firmware_error' "
                        "error_code='6' seq='1'"),
              1u);
    ASSERT_TRUE(answered());
    // Turning: no retry, however long.
    stylus->status.angular_rate = 11;
    stylus->transceiver.set_stream_status(stylus->status, transceiver::variant::v3);
    ASSERT_TRUE(test::eventually([&] { return stylus->device->get_state().angular_rate_dps == 11.0f; }, test::ux::k_patient));
    at(101'500);
    at(105'000);
    EXPECT_EQ(heading_sets().size(), 2u);
    stylus->status.angular_rate = 10;
    stylus->transceiver.set_stream_status(stylus->status, transceiver::variant::v3);
    ASSERT_TRUE(test::eventually([&] { return stylus->device->get_state().angular_rate_dps == 10.0f; }, test::ux::k_patient));
    at(105'001);
    ASSERT_TRUE(sets_reach(3));
    ASSERT_TRUE(answered());
    EXPECT_EQ(heading_sets(), (std::vector<int>{1800, 1800, 1800}));
    at(110'000);  // ten seconds, not more
    EXPECT_EQ(log.count("gave up"), 0u);
    ASSERT_TRUE(sets_reach(4));
    ASSERT_TRUE(answered());
    at(110'001);
    EXPECT_EQ(log.count("[calibration_notifier][" + stylus->id() +
                        "] dock heading set gave up after 4 attempt(s) in 10s: "
                        "last_reason='firmware_error' error_code='6' seq='4' gyro='10.0dps' "
                        "gyro_gate='<=10dps' hall='31' awake='true' - the pen's heading was not "
                        "corrected by the dock"),
              1u);
    at(120'000);
    EXPECT_EQ(heading_sets().size(), 4u);
    EXPECT_TRUE(failures().empty());
}

TEST_F(CalibrationNotifier, AStylusNotAttachedFailsTheCalibrationAndTheLockFollowsIt) {
    notifier->update();
    EXPECT_EQ(lock_writes(), std::vector<bool>{});  // unlocked once, by the first tick
    ASSERT_TRUE(stylus->set_hall(0));
    calibrated();  // seen before the lock catches up: no message
    auto f = failures();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].envelope,
              R"({"name":"device-calibration-failed","category":"device","level":"warning","data":{"device_family":"torvik","device_id":")" +
                  id + R"(","reason":"pen_not_attached"},"message":""})");
    ASSERT_TRUE(test::eventually([&] { return lock_writes() == std::vector<bool>{true}; }, test::ux::k_patient));
    calibrated();  // the lock recorded
    f = failures();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[1].message, "Calibration failed: stylus not attached");
    notifier->update();
    ASSERT_TRUE(stylus->set_hall(31));
    notifier->update();
    notifier->update();
    ASSERT_TRUE(test::eventually([&] { return lock_writes() == std::vector<bool>{true, false}; }, test::ux::k_patient));
    EXPECT_TRUE(heading_sets().empty());
}

TEST_F(CalibrationNotifier, LocksAndOtherArmsAndForcedAttachment) {
    // A locked calibration while docked is a failure with its message.
    notify(*pellan, sim_arm::state_notification(0x12, 2, {0x70, 0}), "state_notification 18");
    auto f = failures();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].message, "Calibration failed: stylus not attached");
    // Below the lock level it is no notification of the notifier's.
    notify(*pellan, sim_arm::state_notification(0x12, 2, {0x6F, 0}), "state_notification 18");
    // A Torvik's calibration is dropped.
    notify(*torvik, sim_arm::data_notification(0x43, 0, 0, 0), "data_notification 67");
    EXPECT_EQ(failures().size(), 1u);
    EXPECT_TRUE(heading_sets().empty());
    // Forced attached: a lock is only logged, a calibration sends the heading.
    ASSERT_TRUE(core::settings::apply_json(keys::force_attached, "true"));
    ASSERT_TRUE(stylus->set_hall(0));
    notify(*pellan, sim_arm::state_notification(0x0A, 2, {0, 0}), "state_notification 10");
    EXPECT_EQ(log.count("[calibration_notifier] blocked notification suppressed by force_attached "
                        "on device(" + id + ")"),
              1u);
    notify(*pellan, sim_arm::state_notification(0x01, 2, {0, 0}), "state_notification 1");
    ASSERT_TRUE(sets_reach(1));
    EXPECT_EQ(failures().size(), 1u);
}

TEST_F(CalibrationNotifier, WithoutPairsEveryReadyStylusGetsTheHeading) {
    table.clear_all();
    calibrated();
    ASSERT_TRUE(sets_reach(1));
    EXPECT_EQ(log.count("[calibration_notifier] pen attached - sending heading to all WSGs from device(" +
                        id + ")"),
              1u);
}

}  // namespace
}  // namespace korva::service
