// The grip pen-attach notifier against simulated arms, counting the
// pen-attached writes (0x0E/0xE9) each arm receives, on a stepped clock.

#include "service/modules/torvik_ux/sarn_grip_notifier.hpp"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "service/events/event_gates.hpp"
#include "service/modules/torvik_ux/pairing.hpp"
#include "support/setting_reset.hpp"
#include "ux_rig.hpp"

namespace korva::service {
namespace {

namespace keys = test::ux::keys;

class SarnGripNotifier : public test::ux::ux_fixture {
protected:
    void SetUp() override {
        arm = &add_arm(0x01);
        pellan = &add_arm(0x02, {7, 12}, 6);
        grip = &add_wired(0x0101);
        ASSERT_EQ(pellan->device->get_type(), devices::device_type::pellan);
        ASSERT_TRUE(table.set(arm->device->device_id(), grip->id(), false));
        base = writes(*arm).size();
        pellan_base = writes(*pellan).size();
    }
    // The values of the pen-attached writes the arm received, in order.
    static std::vector<bool> writes(test::simulated_arm_rig& rig) {
        std::vector<bool> out;
        for (const auto& m : rig.arm.device().received())
            if (sim::torvik3::code_of(m) == sim::torvik3::code{0x0E, 0xE9})
                out.push_back(m.size() > 3 && m[3] != 0);  // header, subcode, set, value
        return out;
    }
    // The writes since the fixture's start, once there are `n` of them.
    std::vector<bool> new_writes(std::size_t n) {
        test::eventually([&] { return writes(*arm).size() >= base + n; }, test::ux::k_patient);
        const auto all = writes(*arm);
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(base, all.size())), all.end()};
    }
    // One pass at the given time.
    void pass_at(std::uint64_t t) {
        test::ux::g_clock_ms = t;
        notifier.update();
    }

    pairing table{devices()};
    sarn_grip_notifier notifier{devices(), table};
    test::simulated_arm_rig* arm = nullptr;
    test::simulated_arm_rig* pellan = nullptr;
    test::ux::wired_grip* grip = nullptr;
    std::size_t base = 0, pellan_base = 0;
    test::setting_reset reset{{keys::enabled, keys::detach_debounce_ms, keys::heartbeat_ms}};
    test::ux::stepped_clock clock_at_0{0};  // a clock at 0 is a clock like any other
};

TEST_F(SarnGripNotifier, DockAndShortLiftAndLongLift) {
    ASSERT_TRUE(grip->set_hall(31));
    pass_at(0);  // docked: told at once
    EXPECT_EQ(new_writes(1), (std::vector<bool>{true}));
    pass_at(10);
    ASSERT_TRUE(grip->set_hall(0));
    pass_at(20);
    pass_at(110);  // 90 ms lifted
    ASSERT_TRUE(grip->set_hall(31));
    pass_at(115);
    EXPECT_TRUE(notifier.is_attached(arm->device->device_id()));
    pass_at(500);  // the heartbeat, the state unchanged
    EXPECT_EQ(new_writes(2), (std::vector<bool>{true, true}));
    ASSERT_TRUE(grip->set_hall(0));
    pass_at(600);
    pass_at(699);
    EXPECT_TRUE(notifier.is_attached(arm->device->device_id()));
    pass_at(700);  // the first pass a whole window after the first detached one
    EXPECT_EQ(new_writes(3), (std::vector<bool>{true, true, false}));
    EXPECT_FALSE(notifier.is_attached(arm->device->device_id()));
    EXPECT_EQ(writes(*pellan).size(), pellan_base);
}

TEST_F(SarnGripNotifier, ADetachSeenAtClockZeroStillWaitsItsWindow) {
    ASSERT_TRUE(grip->set_hall(31));
    pass_at(0);
    EXPECT_EQ(new_writes(1), (std::vector<bool>{true}));
    ASSERT_TRUE(grip->set_hall(0));
    pass_at(0);
    pass_at(99);
    EXPECT_TRUE(notifier.is_attached(arm->device->device_id()));
    pass_at(100);
    EXPECT_EQ(new_writes(2), (std::vector<bool>{true, false}));
}

TEST_F(SarnGripNotifier, WindowZeroCommitsADetachAtOnce) {
    ASSERT_TRUE(core::settings::apply_json(keys::detach_debounce_ms, "0"));
    ASSERT_TRUE(grip->set_hall(31));
    pass_at(0);
    // Awaited: a write still queued in the arm's client takes the next value.
    EXPECT_EQ(new_writes(1), (std::vector<bool>{true}));
    ASSERT_TRUE(grip->set_hall(0));
    pass_at(1);
    EXPECT_EQ(new_writes(2), (std::vector<bool>{true, false}));
}

TEST_F(SarnGripNotifier, FourHeartbeatsInTwoSecondsAndAPairingChangeRenotifies) {
    // The arm's client keeps one pending write per configuration: each one
    // is awaited before the next pass may queue another.
    std::size_t told = 0;
    for (std::uint64_t t = 0; t < 2000; t += 50) {
        pass_at(t);  // the first ready pass, then one per period
        if (t % 500 == 0) {
            EXPECT_EQ(new_writes(++told).size(), told);
        }
    }
    EXPECT_EQ(new_writes(4), (std::vector<bool>{false, false, false, false}));
    pass_at(2010);  // the fifth period
    EXPECT_EQ(new_writes(5).size(), 5u);
    ASSERT_TRUE(table.clear_for_torvik(arm->device->device_id()));
    pass_at(2020);
    EXPECT_EQ(new_writes(6).size(), 6u);
    pass_at(2030);
    EXPECT_EQ(new_writes(6).size(), 6u);
    EXPECT_EQ(writes(*pellan).size(), pellan_base);
}

TEST_F(SarnGripNotifier, DisabledFreezesEverything) {
    ASSERT_TRUE(grip->set_hall(31));
    pass_at(0);
    ASSERT_EQ(new_writes(1).size(), 1u);
    ASSERT_TRUE(core::settings::apply_json(keys::enabled, "false"));
    ASSERT_TRUE(grip->set_hall(0));
    for (std::uint64_t t = 100; t <= 3000; t += 100) pass_at(t);
    ASSERT_TRUE(table.clear_for_torvik(arm->device->device_id()));
    pass_at(3100);
    EXPECT_TRUE(notifier.is_attached(arm->device->device_id()));  // the frozen entry
    ASSERT_TRUE(core::settings::apply_json(keys::enabled, "true"));
    pass_at(3200);  // a new period and a pairing change: told its kept state, the lift pending
    EXPECT_EQ(new_writes(2), (std::vector<bool>{true, true}));
    pass_at(3300);
    EXPECT_EQ(new_writes(3), (std::vector<bool>{true, true, false}));
}

TEST_F(SarnGripNotifier, APellanIsNeverToldAndItsAnswerIsRaw) {
    table.clear_all();  // no pair anywhere: the docked grip counts for every arm
    ASSERT_TRUE(grip->set_hall(31));
    for (std::uint64_t t = 0; t <= 2000; t += 100) pass_at(t);
    EXPECT_TRUE(notifier.is_attached(pellan->device->device_id()));
    ASSERT_TRUE(grip->set_hall(0));
    EXPECT_FALSE(notifier.is_attached(pellan->device->device_id()));
    EXPECT_EQ(writes(*pellan).size(), pellan_base);
    EXPECT_FALSE(notifier.is_attached("never-seen"));
}

}  // namespace
}  // namespace korva::service
