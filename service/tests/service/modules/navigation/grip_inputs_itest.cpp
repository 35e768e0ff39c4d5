// Navigation grip bindings over grips paired with an arm by the arm UX
// module's table: the held binding from the grip's state and the button mask
// on the behaviour's own session's grip entry.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/modules.hpp"
#include "service/modules/navigation/clutch_navigation.hpp"
#include "service/modules/navigation/grip_inputs.hpp"
#include "service/modules/torvik_ux/torvik_ux_module.hpp"
#include "service/sessions/sarn_grip.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/torvik3.hpp"
#include "../torvik_ux/ux_rig.hpp"

namespace korva::modules::navigation {
namespace {

using service::sessions::session;

class NavigationGripInputs : public test::ux::ux_fixture {
protected:
    void SetUp() override {
        core::modules::create_all();
        ux = core::modules::get_by_type<torvik_ux_module>();
        ASSERT_NE(ux, nullptr);
        arm = add_arm(0x01).device->device_id();
        wired_id = add_wired(0x0101).id();
        radio = &add_wireless(0x0202);
        radio_id = radio->id();
        for (auto* s : {&one, &two}) {
            *s = std::make_shared<session>(s == &one ? 1u : 2u, devices());
            (*s)->register_device(wired.back()->device);
            (*s)->register_device(radio->device);
        }
    }
    std::uint8_t mask(const std::shared_ptr<session>& s, const std::string& grip) const {
        return s->devices.get<service::sessions::sarn_grip>(grip)->input_mask.load();
    }
    bool press(std::uint8_t buttons) {
        radio->status.buttons = buttons;
        radio->transceiver.set_stream_status(radio->status,
                                             test::ux::radio_grip::transceiver_t::variant::base);
        return test::eventually([&] {
            const auto b = radio->device->get_state().buttons;
            return (b.a ? 1 : 0) + (b.b ? 2 : 0) + (b.c ? 4 : 0) == buttons;
        });
    }
    static navigation_input bind(grip_button path, bool prevent = false) {
        return {path, prevent, std::nullopt};
    }

    torvik_ux_module* ux = nullptr;
    std::string arm, wired_id, radio_id;
    test::ux::radio_grip* radio = nullptr;
    std::shared_ptr<session> one, two;
};

TEST_F(NavigationGripInputs, MasksFollowThePairingAndStayInTheirSession) {
    ASSERT_TRUE(ux->pairing_table.set(arm, radio_id, false));
    {
        grip_inputs inputs(one, arm, &devices());
        inputs.configure({bind(grip_button::a, true), bind(grip_button::b)});
        EXPECT_EQ(inputs.paired_grip_id, radio_id);
        EXPECT_EQ(mask(one, radio_id), 0x01);
        EXPECT_EQ(mask(two, radio_id), 0x00);

        inputs.configure({bind(grip_button::primary, true)});
        EXPECT_EQ(mask(one, radio_id), 0x04);

        // Re-paired to the wired grip: the mask moves with it.
        ASSERT_TRUE(ux->pairing_table.set(arm, wired_id, false));
        inputs.sync();
        EXPECT_EQ(mask(one, radio_id), 0x00);
        EXPECT_EQ(mask(one, wired_id), 0x08);

        // A binding a wired grip cannot hold places no mask.
        inputs.configure({bind(grip_button::a, true)});
        EXPECT_EQ(mask(one, wired_id), 0x00);
        EXPECT_FALSE(inputs.held_index());

        // Unpaired: lifted at the next sync; clear, then held_index, masks again.
        inputs.configure({bind(grip_button::primary, true)});
        ASSERT_TRUE(ux->pairing_table.clear_for_grip(wired_id));
        inputs.sync();
        EXPECT_EQ(mask(one, wired_id), 0x00);
        EXPECT_TRUE(inputs.paired_grip_id.empty());
        ASSERT_TRUE(ux->pairing_table.set(arm, radio_id, false));
        inputs.clear();
        EXPECT_EQ(mask(one, radio_id), 0x00);
        inputs.held_index();
        EXPECT_EQ(mask(one, radio_id), 0x04);

        // An empty list: nothing held, the mask lifted.
        inputs.configure({});
        EXPECT_EQ(mask(one, radio_id), 0x00);
        EXPECT_TRUE(inputs.paired_grip_id.empty());
        inputs.configure({bind(grip_button::c, true)});
    }
    // Destruction lifts the mask.
    EXPECT_EQ(mask(one, radio_id), 0x00);
}

TEST_F(NavigationGripInputs, TheHeldBindingIsTheFirstInListOrder) {
    ASSERT_TRUE(ux->pairing_table.set(arm, radio_id, false));
    grip_inputs inputs(one, arm, &devices());
    inputs.configure({bind(grip_button::c), bind(grip_button::primary)});
    EXPECT_FALSE(inputs.held_index());
    ASSERT_TRUE(press(0x04));
    EXPECT_EQ(inputs.held_index(), 0u);
    inputs.configure({bind(grip_button::a, true), bind(grip_button::b)});
    ASSERT_TRUE(press(0x03));
    EXPECT_EQ(inputs.held_index(), 0u);
    ASSERT_TRUE(press(0x02));
    EXPECT_EQ(inputs.held_index(), 1u);
    // No pairing: nothing is held.
    ASSERT_TRUE(ux->pairing_table.clear_for_grip(radio_id));
    EXPECT_FALSE(inputs.held_index());
}

TEST_F(NavigationGripInputs, ClutchLocksThePairedGripsRotation) {
    ASSERT_TRUE(ux->pairing_table.set(arm, radio_id, false));
    auto arm_view = one->register_device(arms.back()->device,
                                         std::make_shared<service::sessions::device_drive_state>());
    const auto grip_view = one->devices.get<service::sessions::sarn_grip>(radio_id);
    for (const bool transform_workspace : {true, false}) {
        SCOPED_TRACE(transform_workspace);
        clutch_navigation_settings settings;
        settings.engaged = true;
        settings.components = clutch_components::both;
        settings.sarn_grip.transform_workspace = transform_workspace;
        clutch_navigation clutch(one, arm_view, settings, &devices());
        clutch.tick();
        ASSERT_TRUE(clutch.is_engaged());
        EXPECT_TRUE(arm_view->has_motion_lock());
        EXPECT_TRUE(grip_view->has_motion_lock());
        settings.engaged = false;
        clutch.update(settings);
        clutch.tick();
        EXPECT_FALSE(clutch.is_engaged());
        EXPECT_FALSE(arm_view->has_motion_lock());
        EXPECT_FALSE(grip_view->has_motion_lock());
    }
}

}  // namespace
}  // namespace korva::modules::navigation
