// The arm-grip pairing table over devices held by an unstarted engine.

#include "service/modules/torvik_ux/pairing.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/modules.hpp"
#include "service/modules/torvik_ux/torvik_ux_module.hpp"
#include "ux_rig.hpp"

namespace korva::service {
namespace {

using entry = pairing::entry;

class PairingTable : public test::ux::ux_fixture {
protected:
    void SetUp() override {
        a = add_arm(0x01).device->device_id();
        b = add_arm(0x02).device->device_id();
        g1 = add_wired(0x0101).id();
        g2 = add_wireless(0x0202).id();
        ASSERT_FALSE(a.empty());
        ASSERT_NE(a, b);
        ASSERT_FALSE(g2.empty());
    }
    std::string a, b, g1, g2;
};

enum class op { set, set_if_unpaired, clear_torvik, clear_grip, clear_auto, device_stop, clear_all };

struct step {
    op what;
    std::string torvik = {};
    std::string grip = {};
    bool force = false;
    long long result = 1;  // the bool or count it gives; -1 none
};

TEST_F(PairingTable, OperationsKeepBothDirectionsAndCountChanges) {
    // "A", "B" the arms, "G1" wired, "G2" wireless, "X" a device nobody holds.
    struct {
        const char* name;
        std::vector<step> steps;
        std::vector<entry> pairs;  // by arm name
        std::uint64_t revision;
    } cases[] = {
        {"a second grip replaces the first",
         {{op::set, "A", "G1"}, {op::set, "A", "G2"}},
         {{"A", "G2", false, false}},
         2},
        {"a grip taken by another arm",
         {{op::set, "A", "G1"}, {op::set, "B", "G1", true}},
         {{"B", "G1", true, false}},
         2},
        {"unknown devices are refused",
         {{op::set, "X", "G1", false, 0}, {op::set, "A", "X", false, 0}, {op::set, "G1", "A", false, 0}},
         {},
         0},
        {"empty ids are refused",
         {{op::set, "", "G1", false, 0}, {op::set, "A", "", false, 0},
          {op::set_if_unpaired, "", "G1", false, 0}, {op::set_if_unpaired, "A", "", false, 0}},
         {},
         0},
        {"automatic pairing leaves paired devices alone",
         {{op::set_if_unpaired, "A", "G1"}, {op::set_if_unpaired, "A", "G2", false, 0},
          {op::set_if_unpaired, "B", "G1", false, 0}, {op::set, "B", "G2"},
          {op::set_if_unpaired, "A", "G2", false, 0}},
         {{"A", "G1", false, true}, {"B", "G2", false, false}},
         2},
        {"automatic pairing needs no device",
         {{op::set_if_unpaired, "X", "Y", true}},
         {{"X", "Y", true, true}},
         1},
        {"a client pair over an automatic one stays through clear_auto_pairs",
         {{op::set_if_unpaired, "A", "G1"}, {op::set, "A", "G1"}, {op::clear_auto, "", "", false, 0}},
         {{"A", "G1", false, false}},
         2},
        {"clear_auto_pairs removes only automatic pairs",
         {{op::set_if_unpaired, "A", "G1"}, {op::set, "B", "G2"}, {op::clear_auto, "", "", false, 1},
          {op::clear_auto, "", "", false, 0}},
         {{"B", "G2", false, false}},
         3},
        {"clear by grip removes both directions",
         {{op::set, "A", "G1"}, {op::clear_grip, "", "G1"}, {op::clear_grip, "", "G1", false, 0}},
         {},
         2},
        {"clear of an unpaired arm changes nothing",
         {{op::set, "A", "G1"}, {op::clear_torvik, "B", "", false, 0}, {op::clear_torvik, "A"}},
         {},
         2},
        {"a device stop removes its pair either side, once",
         {{op::set, "A", "G1"}, {op::set, "B", "G2"}, {op::device_stop, "A", "", false, -1},
          {op::device_stop, "", "G2", false, -1}, {op::device_stop, "", "G2", false, -1}},
         {},
         4},
        {"clear_all counts once, and not at all when empty",
         {{op::clear_all, "", "", false, -1}, {op::set, "A", "G1"}, {op::set, "B", "G2"},
          {op::clear_all, "", "", false, -1}, {op::clear_all, "", "", false, -1}},
         {},
         3},
    };
    const auto real = [&](const std::string& name) -> std::string {
        if (name == "A") return a;
        if (name == "B") return b;
        if (name == "G1") return g1;
        if (name == "G2") return g2;
        return name;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pairing table(devices());
        for (const auto& s : c.steps) {
            const auto arm = real(s.torvik), grip = real(s.grip);
            long long got = -1;
            switch (s.what) {
                case op::set: got = table.set(arm, grip, s.force); break;
                case op::set_if_unpaired: got = table.set_if_unpaired(arm, grip, s.force); break;
                case op::clear_torvik: got = table.clear_for_torvik(arm); break;
                case op::clear_grip: got = table.clear_for_grip(grip); break;
                case op::clear_auto: got = static_cast<long long>(table.clear_auto_pairs()); break;
                case op::device_stop: table.on_device_stop(arm.empty() ? grip : arm); break;
                case op::clear_all: table.clear_all(); break;
            }
            EXPECT_EQ(got, s.result) << s.torvik << " " << s.grip;
        }
        EXPECT_EQ(table.revision(), c.revision);
        EXPECT_EQ(table.any(), !c.pairs.empty());
        auto pairs = table.snapshot();
        EXPECT_EQ(pairs.size(), c.pairs.size());
        for (const auto& want : c.pairs) {
            entry e = want;
            e.torvik_id = real(want.torvik_id);
            e.grip_id = real(want.grip_id);
            EXPECT_EQ(table.get_for_torvik(e.torvik_id), e);
            EXPECT_EQ(table.get_for_grip(e.grip_id), e);
            entry filled;
            EXPECT_TRUE(table.get_for_grip(e.grip_id, filled));
            EXPECT_EQ(filled, e);
        }
        // Every device without a pair answers empty both ways.
        for (const auto& id : {a, b, g1, g2}) {
            bool paired = false;
            for (const auto& p : pairs) paired |= p.torvik_id == id || p.grip_id == id;
            if (paired) continue;
            EXPECT_EQ(table.get_for_torvik(id), std::nullopt) << id;
            EXPECT_EQ(table.get_for_grip(id), std::nullopt) << id;
            entry untouched{"keep", "keep", true, true};
            EXPECT_FALSE(table.get_for_torvik(id, untouched));
            EXPECT_EQ(untouched, (entry{"keep", "keep", true, true}));
        }
    }
}

TEST(PairingStaleEntries, OnlyAutomaticEntriesWithAnAbsentSide) {
    const std::vector<entry> entries{{"A", "G", false, true},  {"B", "H", false, true},
                                     {"C", "I", false, true},  {"D", "J", false, false},
                                     {"E", "K", true, false}};
    const pairing::id_set arms{"A", "B"}, grips{"G", "I"};
    EXPECT_EQ(pairing::stale_auto_entries(entries, arms, grips),
              (std::vector<entry>{{"B", "H", false, true}, {"C", "I", false, true}}));
    EXPECT_TRUE(pairing::stale_auto_entries({entries[3], entries[4]}, {}, {}).empty());
}

TEST(TorvikUxRegistration, AnEngineRegistersTheModuleOnceAndAnUnstartedOneLeavesNone) {
    test::log_capture quiet;
    std::int32_t registered = 0;
    for (int round = 0; round < 3; ++round) {
        test::io_thread io;
        {
            service::engine e(io.context());
            // Every engine registers the same modules, this one among them.
            if (round == 0) registered = core::modules::count();
            EXPECT_GE(registered, 1);
            EXPECT_EQ(core::modules::count(), registered);
            // Registered, not created: nothing to reach before a start.
            EXPECT_EQ(core::modules::get_by_type<torvik_ux_module>(), nullptr);
        }
        EXPECT_EQ(core::modules::count(), 0);
    }
}

}  // namespace
}  // namespace korva::service
