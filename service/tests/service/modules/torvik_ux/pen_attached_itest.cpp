// The attached rule over simulated grips held by an unstarted engine.

#include "service/modules/torvik_ux/pen_attached_service.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "service/modules/torvik_ux/pairing.hpp"
#include "support/setting_reset.hpp"
#include "ux_rig.hpp"

namespace korva::service {
namespace {

namespace keys = test::ux::keys;

class PenAttached : public test::ux::ux_fixture {
protected:
    void SetUp() override {
        a = add_arm(0x01).device->device_id();
        b = add_arm(0x02).device->device_id();
        wired_grip = &add_wired(0x0101);
        radio = &add_wireless(0x0202);
    }
    std::string a, b;
    test::ux::wired_grip* wired_grip = nullptr;
    test::ux::radio_grip* radio = nullptr;
    test::setting_reset reset{{keys::force_attached, keys::hall_threshold_wsg}};
};

TEST_F(PenAttached, ForcedPairedAndUnpairedArms) {
    // The grips' states move only forward through the table: hall levels,
    // then the wireless grip falls asleep, then the wired one stops.
    enum grips { wired, wireless, ghost };
    struct {
        const char* name;
        bool global_force = false;
        std::string wsg_threshold = "17";
        std::uint8_t wired_hall = 0, wireless_hall = 0;
        int pair = -1;  // grip of arm A, -1 none
        bool pair_forced = false;
        bool b_paired = false;  // B paired with the other grip
        bool asleep = false, wired_stopped = false;
        bool expect_a = false;
    } cases[] = {
        {"global force, nothing paired or attached", true, "17", 0, 0, -1, false, false, false,
         false, true},
        {"forced pair with an absent grip", false, "17", 0, 0, ghost, true, false, false, false,
         true},
        {"absent grip", false, "17", 0, 0, ghost, false, false, false, false, false},
        {"wired at the threshold", false, "17", 17, 0, wired, false, false, false, false, true},
        {"wired below it", false, "17", 16, 0, wired, false, false, false, false, false},
        {"wireless awake above it", false, "17", 16, 31, wireless, false, false, false, false,
         true},
        {"an unpaired arm while another has a pair", false, "17", 16, 31, -1, false, true, false,
         false, false},
        {"no pair anywhere: any attached grip", false, "17", 16, 31, -1, false, false, false,
         false, true},
        {"the wireless threshold raised past its level", false, "32", 16, 31, -1, false, false,
         false, false, false},
        {"no pair anywhere: a wired grip counts too", false, "32", 17, 31, -1, false, false,
         false, false, true},
        {"wireless asleep", false, "17", 17, 31, wireless, false, false, true, false, false},
        {"wired not ready", false, "17", 31, 31, wired, false, false, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(core::settings::apply_json(keys::force_attached, c.global_force ? "true" : "false"));
        ASSERT_TRUE(core::settings::apply_json(keys::hall_threshold_wsg, c.wsg_threshold));
        ASSERT_TRUE(wired_grip->set_hall(c.wired_hall));
        if (c.wired_stopped) wired_grip->device->stop();
        if (c.asleep) {
            ASSERT_TRUE(radio->stop_streaming());
            clock.advance(std::chrono::milliseconds(500));
        } else {
            ASSERT_TRUE(radio->set_hall(c.wireless_hall));
        }
        pairing table(devices());
        const std::string grip_ids[] = {wired_grip->id(), radio->id(), "ghost"};
        if (c.pair >= 0) table.set_if_unpaired(a, grip_ids[c.pair], c.pair_forced);
        if (c.b_paired) table.set_if_unpaired(b, grip_ids[wireless], false);
        EXPECT_EQ(pen_attached::is_attached(devices(), table, a), c.expect_a);
        // Forced globally, or no pair anywhere: every id, known or not, alike.
        if (c.global_force || !table.any()) {
            EXPECT_EQ(pen_attached::is_attached(devices(), table, "nobody"), c.expect_a);
        }
    }
}

}  // namespace
}  // namespace korva::service
