// The yaw alignment module's per-grip configuration on simulated grips and
// arms adopted by an unstarted engine: seeding from the family settings per
// ground-truth type, patches, resets and the family switch.

#include "service/modules/yaw_alignment/yaw_alignment_module.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/modules.hpp"
#include "core/settings.hpp"
#include "service/modules/torvik_ux/pairing.hpp"
#include "service/modules/torvik_ux/ux_rig.hpp"
#include "support/setting_reset.hpp"

namespace korva::modules::yaw_alignment {
namespace {

using test::ux::radio_grip;
using test::ux::ux_fixture;

constexpr auto k_enabled = "devices/*sarn_grip/yaw_alignment/enabled";
constexpr auto k_seed_pellan_baseline = "devices/*sarn_grip/yaw_alignment/seed/pellan/baseline_deg";
constexpr auto k_seed_pellan_yaw = "devices/*sarn_grip/yaw_alignment/seed/pellan/device_yaw_deg";
constexpr auto k_seed_torvik3_baseline =
    "devices/*sarn_grip/yaw_alignment/seed/torvik3/baseline_deg";

std::int64_t fixed_now() noexcept { return 1'000'000'000; }

class YawAlignmentConfig : public ux_fixture {
protected:
    YawAlignmentConfig()
        : reset({k_enabled, k_seed_pellan_baseline, k_seed_pellan_yaw, k_seed_torvik3_baseline}),
          table(devices()) {}

    // A grip paired with a new arm of that model (5 a Torvik3X, 6 a Pellan),
    // attached to it: a stylus off its arm has no ground truth.
    std::string add_pair(std::uint8_t tail, std::uint8_t model) {
        auto& arm = add_arm(tail, {7, 12}, model);
        auto& grip = add_wireless(static_cast<std::uint16_t>(1230 + tail));
        EXPECT_TRUE(table.set(arm.device->device_id(), grip.id(), true));
        return grip.id();
    }
    yaw_alignment_module& module() {
        if (!m) m = std::make_unique<yaw_alignment_module>(
                    devices(), yaw_alignment_module::options{&fixed_now, &table});
        return *m;
    }

    test::setting_reset reset;
    service::pairing table;
    std::unique_ptr<yaw_alignment_module> m;
};

TEST_F(YawAlignmentConfig, SeedsPerGroundTruthType) {
    ASSERT_TRUE(core::settings::apply_json(k_seed_pellan_baseline, "12.5"));
    ASSERT_TRUE(core::settings::apply_json(k_seed_pellan_yaw, "-90"));
    ASSERT_TRUE(core::settings::apply_json(k_seed_torvik3_baseline, "3"));
    const auto on_pellan = add_pair(1, 6);
    const auto on_torvik = add_pair(2, 5);
    auto& lone = add_wireless(1299);  // no pair, no ground truth: an entry, not seeded
    module().tick();

    const auto p = module().get_config(on_pellan);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->enabled);
    EXPECT_EQ(p->calibration.baseline_deg, 12.5f);
    EXPECT_EQ(p->calibration.device_yaw_deg, -90.0f);
    EXPECT_EQ(p->calibration.source, "pellan");
    const auto t = module().get_config(on_torvik);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->calibration.baseline_deg, 3.0f);
    EXPECT_EQ(t->calibration.device_yaw_deg, 0.0f);
    EXPECT_EQ(t->calibration.source, "torvik3x");  // takes the torvik3 seeds
    const auto none = module().get_config(lone.id());
    ASSERT_TRUE(none);
    EXPECT_EQ(none->calibration.source, "");
    EXPECT_FALSE(module().get_config("9999"));

    // Re-pairing to another arm type seeds again, replacing a client's values.
    module().apply_config(on_torvik, {true, 40.0f, {}});
    ASSERT_TRUE(table.set(arms[0]->device->device_id(), on_torvik, true));
    module().tick();
    const auto moved = module().get_config(on_torvik);
    EXPECT_FALSE(moved->enabled);
    EXPECT_EQ(moved->calibration.baseline_deg, 12.5f);
    EXPECT_EQ(moved->calibration.source, "pellan");

    // A grip that is gone loses its entry.
    devices().drop_port_for_test(lone.device->port_name());
    module().tick();
    EXPECT_FALSE(module().get_config(lone.id()));
}

TEST_F(YawAlignmentConfig, GripThatLeavesAndComesBackStartsFromItsSeeds) {
    add_pair(1, 5);
    const auto id = add_pair(2, 5);  // listed second, in the same place when back
    module().tick();
    ASSERT_TRUE(module().apply_config(id, {true, 40.0f, {}}));
    const auto grip = radios.back()->device;
    devices().drop_port_for_test(grip->port_name());
    module().tick();
    EXPECT_FALSE(module().get_config(id));
    devices().adopt_wireless_sarn_grip_for_test(grip);
    module().tick();
    const auto back = module().get_config(id);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->enabled);
    EXPECT_EQ(back->calibration.baseline_deg, 0.0f);
    EXPECT_EQ(back->calibration.source, "torvik3x");
}

TEST_F(YawAlignmentConfig, FamilySwitchSeedsOnlyGripsSeenLater) {
    const auto first = add_pair(1, 5);
    module().tick();
    EXPECT_FALSE(module().get_config(first)->enabled);
    ASSERT_TRUE(core::settings::apply_json(k_enabled, "true"));
    module().tick();
    EXPECT_FALSE(module().get_config(first)->enabled);
    const auto second = add_pair(2, 5);
    module().tick();
    EXPECT_TRUE(module().get_config(second)->enabled);
}

TEST_F(YawAlignmentConfig, PatchesApplyInOrderAndUseDegreesAsGiven) {
    const auto id = add_pair(1, 5);
    module().tick();
    struct row {
        yaw_alignment_config_patch patch;
        bool enabled;
        float baseline;
        float device_yaw;
    };
    const row rows[] = {
        {{true, {}, {}}, true, 0.0f, 0.0f},
        {{{}, 12.5f, {}}, true, 12.5f, 0.0f},
        {{{}, {}, {}}, true, 12.5f, 0.0f},
        {{false, 1e30f, 720.0f}, false, 1e30f, 720.0f},
    };
    for (const auto& r : rows) {
        const auto c = module().apply_config(id, r.patch);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->enabled, r.enabled);
        EXPECT_EQ(c->calibration.baseline_deg, r.baseline);
        EXPECT_EQ(c->calibration.device_yaw_deg, r.device_yaw);
        EXPECT_EQ(c->calibration.source, "torvik3x");
    }
    EXPECT_FALSE(module().apply_config("9999", {true, {}, {}}));
}

TEST_F(YawAlignmentConfig, RePairingToAnotherArmOfTheSameTypeKeepsTheConfiguration) {
    const auto id = add_pair(1, 5);
    add_pair(2, 5);
    module().tick();
    const auto mine = module().apply_config(id, {true, 40.0f, 5.0f});
    ASSERT_TRUE(mine);
    ASSERT_TRUE(table.set(arms[1]->device->device_id(), id, true));
    module().tick();
    const auto after = module().get_config(id);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->enabled);
    EXPECT_EQ(after->calibration.baseline_deg, 40.0f);
    EXPECT_EQ(after->calibration.device_yaw_deg, 5.0f);
    EXPECT_EQ(after->calibration.source, "torvik3x");
}

TEST_F(YawAlignmentConfig, ResetTakesTheSeedsOfTheCurrentGroundTruth) {
    const auto on_pellan = add_pair(1, 6);
    const auto on_torvik = add_pair(2, 5);
    module().tick();
    ASSERT_TRUE(core::settings::apply_json(k_seed_pellan_baseline, "7"));
    ASSERT_TRUE(core::settings::apply_json(k_seed_torvik3_baseline, "-7"));
    ASSERT_TRUE(core::settings::apply_json(k_enabled, "true"));
    for (const auto& id : {on_pellan, on_torvik}) module().apply_config(id, {false, 99.0f, 5.0f});
    ASSERT_TRUE(module().reset_config(on_pellan));
    ASSERT_TRUE(module().reset_config(on_torvik));
    EXPECT_FALSE(module().reset_config("9999"));
    const auto p = module().get_config(on_pellan);
    EXPECT_EQ(p->calibration.baseline_deg, 7.0f);
    EXPECT_EQ(p->calibration.device_yaw_deg, 0.0f);
    EXPECT_TRUE(p->enabled);  // the family default, as a seeding
    EXPECT_EQ(module().get_config(on_torvik)->calibration.baseline_deg, -7.0f);
}

TEST_F(YawAlignmentConfig, TurningTheFamilyOffDisablesEveryGripInIdOrder) {
    ASSERT_TRUE(core::settings::apply_json(k_enabled, "true"));
    const auto a = add_pair(1, 5);
    const auto b = add_pair(2, 5);
    const auto c = add_pair(3, 5);
    module().tick();
    module().apply_config(b, {false, {}, {}});
    log.clear();
    module().disable_all();
    std::vector<std::string> lines;
    for (const auto& text : log.messages())
        if (text.find("disabled: the family default was turned off") != std::string::npos)
            lines.push_back(text);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[yaw_alignment][" + a + "]"), std::string::npos);
    EXPECT_NE(lines[1].find("[yaw_alignment][" + c + "]"), std::string::npos);
    for (const auto& id : {a, b, c}) EXPECT_FALSE(module().get_config(id)->enabled);
}

// Through the setting, with the module the engine registered.
TEST_F(YawAlignmentConfig, TurningTheFamilyKeyOffDisablesTheRegisteredModulesGrips) {
    ASSERT_TRUE(core::settings::apply_json(k_enabled, "true"));
    for (const std::uint16_t id : {1233, 1231, 1232}) add_wireless(id);
    core::modules::create_all();
    EXPECT_EQ(log.count("[modules] constructing : Grip Yaw Alignment"), 1u);
    auto* const registered = core::modules::get_by_type<yaw_alignment_module>();
    ASSERT_NE(registered, nullptr);
    registered->tick();
    for (const char* id : {"1233", "1231"})
        ASSERT_TRUE(registered->apply_config(id, {true, {}, {}}));
    log.clear();
    ASSERT_TRUE(core::settings::apply_json(k_enabled, "false"));
    std::vector<std::string> lines;
    for (const auto& text : log.messages())
        if (text.find("disabled: the family default was turned off") != std::string::npos)
            lines.push_back(text);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[yaw_alignment][1231] disabled: the family default was turned off",
                         "[yaw_alignment][1233] disabled: the family default was turned off"}));
    for (const char* id : {"1231", "1232", "1233"})
        EXPECT_FALSE(registered->get_config(id)->enabled) << id;
}

}  // namespace
}  // namespace korva::modules::yaw_alignment
