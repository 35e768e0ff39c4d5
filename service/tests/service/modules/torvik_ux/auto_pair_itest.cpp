// Automatic pairing over simulated devices, each case with a devices manager
// of its own holding the devices the case names.

#include "service/modules/torvik_ux/auto_pair.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/manager/devices_manager.hpp"
#include "service/modules/torvik_ux/pairing.hpp"
#include "ux_rig.hpp"

namespace korva::service {
namespace {

using entry = pairing::entry;

class AutoPair : public test::ux::ux_fixture {
protected:
    void SetUp() override {
        arm_a = add_arm(0x01, {7, 12}, 5, false).device;
        arm_b = add_arm(0x02, {7, 12}, 5, false).device;
        wired_g = add_wired(0x0101, false).device;
        wireless_g = add_wireless(0x0202, false).device;
        // Never started: held, not ready.
        idle = std::make_shared<devices::wireless_sarn_grip>("/dev/not-started", io.context());
    }
    std::shared_ptr<devices::torvik3> arm_a, arm_b;
    std::shared_ptr<devices::sarn_grip> wired_g;
    std::shared_ptr<devices::wireless_sarn_grip> wireless_g, idle;
};

TEST_F(AutoPair, PairsTheOnlyArmAndGripAndDropsItsPairsWhenThereAreMore) {
    const std::string prefix = "[auto_pair] ";
    struct {
        const char* name;
        std::vector<char> devices;  // 'A', 'B' arms, 'W' wired, 'R' wireless, 'I' idle wireless
        std::vector<entry> before;  // made automatic unless the grip is 'I' (a client pair)
        std::vector<entry> after;
        std::vector<std::string> lines;
        std::uint64_t revision;  // after the first update
    } cases[] = {
        {"one arm and a wired grip",
         {'A', 'W'},
         {},
         {{"A", "W", false, true}},
         {"auto-paired torvik 'A' with grip 'W'"},
         1},
        {"one arm and a wireless grip; a grip not ready does not count",
         {'A', 'R', 'I'},
         {},
         {{"A", "R", false, true}},
         {"auto-paired torvik 'A' with grip 'R'"},
         1},
        {"the arm has a client pair",
         {'A', 'R', 'I'},
         {{"A", "I", false, false}},
         {{"A", "I", false, false}},
         {},
         1},
        {"the arm's stale automatic pair is evicted and replaced in the same tick",
         {'A', 'W'},
         {{"A", "gone", false, true}},
         {{"A", "W", false, true}},
         {"evicted stale auto-pair torvik 'A' <-> grip 'gone' - counterpart no longer present",
          "auto-paired torvik 'A' with grip 'W'"},
         3},
        {"so is the grip's",
         {'A', 'W'},
         {{"old", "W", false, true}},
         {{"A", "W", false, true}},
         {"evicted stale auto-pair torvik 'old' <-> grip 'W' - counterpart no longer present",
          "auto-paired torvik 'A' with grip 'W'"},
         3},
        {"two arms drop the automatic pairs, client pairs stay",
         {'A', 'B', 'W', 'I'},
         {{"A", "W", false, true}, {"B", "I", false, false}},
         {{"B", "I", false, false}},
         {"dropped 1 auto-pair(s) - invariant broken (torviks=2, grips=1)"},
         3},
        {"two grips likewise",
         {'A', 'W', 'R'},
         {{"A", "W", false, true}},
         {},
         {"dropped 1 auto-pair(s) - invariant broken (torviks=1, grips=2)"},
         2},
        {"no ready arm keeps an automatic pair", {'W'}, {{"A", "W", false, true}}, {{"A", "W", false, true}}, {}, 1},
    };
    const auto id_of = [&](const std::string& name) -> std::string {
        if (name == "A") return arm_a->device_id();
        if (name == "B") return arm_b->device_id();
        if (name == "W") return wired_g->device_id();
        if (name == "R") return wireless_g->device_id();
        if (name == "I") return idle->device_id();
        return name;
    };
    const auto real = [&](entry e) {
        e.torvik_id = id_of(e.torvik_id);
        e.grip_id = id_of(e.grip_id);
        return e;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        devices_manager m(io.context());
        for (const char d : c.devices) {
            if (d == 'A') m.adopt_torvik3_for_test(arm_a);
            if (d == 'B') m.adopt_torvik3_for_test(arm_b);
            if (d == 'W') m.adopt_sarn_grip_for_test(wired_g);
            if (d == 'R') m.adopt_wireless_sarn_grip_for_test(wireless_g);
            if (d == 'I') m.adopt_wireless_sarn_grip_for_test(idle);
        }
        pairing table(m);
        for (const auto& e : c.before) {
            const auto r = real(e);
            ASSERT_TRUE(e.automatic ? table.set_if_unpaired(r.torvik_id, r.grip_id, false)
                                    : table.set(r.torvik_id, r.grip_id, false));
        }
        const auto before = table.revision();
        auto_pair step(m, table);
        log.clear();
        step.update();
        EXPECT_EQ(table.revision() - before + c.before.size(), c.revision);
        std::vector<std::string> want;
        for (const auto& l : c.lines) {
            auto line = prefix + l;
            for (const char* name : {"'A'", "'B'", "'W'", "'R'"}) {
                const std::string n(name);
                if (const auto at = line.find(n); at != std::string::npos)
                    line.replace(at, n.size(), "'" + id_of(n.substr(1, 1)) + "'");
            }
            want.push_back(line);
        }
        std::vector<std::string> got;
        for (const auto& r : log.records())
            if (r.message.starts_with(prefix)) {
                EXPECT_EQ(r.severity, core::log::severity::INFO);
                got.push_back(r.message);
            }
        EXPECT_EQ(got, want);
        auto pairs = table.snapshot();
        EXPECT_EQ(pairs.size(), c.after.size());
        for (const auto& e : c.after) EXPECT_EQ(table.get_for_torvik(id_of(e.torvik_id)), real(e));
        // A steady state: nothing changes, nothing is logged.
        const auto settled = table.revision();
        log.clear();
        for (int i = 0; i < 3; ++i) step.update();
        EXPECT_EQ(table.revision(), settled);
        EXPECT_EQ(log.count(prefix), 0u);
    }
}

}  // namespace
}  // namespace korva::service
