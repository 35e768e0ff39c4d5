#include "core/time_gate.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/client_reports.hpp"
#include "core/gate_table.hpp"

namespace {

using korva::core::time_gate;

struct call {
    std::uint64_t now_ms;
    std::optional<std::uint32_t> expected;  // nullopt: turned away
    std::uint32_t calls = 1;                 // made at once
};

struct gate_case {
    const char* name;
    std::vector<call> calls;
};

// Interval 100 ms throughout.
const gate_case k_cases[] = {
    {"first call opens, also at clock 0", {{0, 0u}, {50, std::nullopt}, {99, std::nullopt}}},
    {"opens again exactly at the interval with the count turned away",
     {{1000, 0u}, {1001, std::nullopt}, {1050, std::nullopt}, {1100, 2u}, {1150, std::nullopt}}},
    {"the count restarts after each opening",
     {{10, 0u}, {20, std::nullopt}, {200, 1u}, {400, 0u}}},
    {"calls made at once on an opening: the first passes, the others are counted",
     {{0, 0u, 5000}, {50, std::nullopt}, {100, 5000u}, {150, std::nullopt, 2}, {200, 2u, 3}}},
    {"calls made at once on a closed gate are all counted",
     {{0, 0u}, {10, std::nullopt, 3}, {20, std::nullopt}, {100, 4u}}},
    {"no call at all neither opens nor counts",
     {{0, std::nullopt, 0}, {10, 0u}, {20, std::nullopt, 0}, {110, 0u}}},
    {"the count stops at its largest value",
     {{0, 0u}, {1, std::nullopt, 0xFFFFFFFFu}, {2, std::nullopt, 7}, {100, 0xFFFFFFFFu}}},
};

TEST(TimeGate, OpensOncePerInterval) {
    for (const auto& c : k_cases) {
        time_gate gate{100};
        for (const auto& step : c.calls)
            EXPECT_EQ(step.calls == 1 ? gate.pass(step.now_ms) : gate.pass(step.now_ms, step.calls),
                      step.expected)
                << c.name << " at " << step.now_ms;
    }
}

// The gates of a client's reports: one gate per session and kind, each its
// own count; a forgotten session starts over.
TEST(ClientReportGates, EachSessionAndKindHasItsOwnGateAndCount) {
    enum class kind : std::uint8_t { unknown_id, out_of_range };
    korva::core::client_report_gates<kind> gates;
    EXPECT_EQ(gates.pass(1, kind::unknown_id, 5000), 0u);
    EXPECT_EQ(gates.pass(1, kind::unknown_id, 5999), std::nullopt);
    EXPECT_EQ(gates.pass(1, kind::out_of_range, 5999), 0u);
    EXPECT_EQ(gates.pass(2, kind::unknown_id, 5999), 0u);
    EXPECT_EQ(gates.pass(1, kind::unknown_id, 5999), std::nullopt);
    EXPECT_EQ(gates.pass(1, kind::unknown_id, 6000), 2u);
    EXPECT_EQ(gates.pass(1, kind::unknown_id, 6000), std::nullopt);
    EXPECT_EQ(gates.pass(1, kind::out_of_range, 7000, 40), 0u);  // 40 at once
    EXPECT_EQ(gates.pass(1, kind::out_of_range, 8000), 39u);
    gates.forget(1);
    EXPECT_EQ(gates.pass(1, kind::unknown_id, 6001), 0u);
    EXPECT_EQ(gates.pass(2, kind::unknown_id, 6001), std::nullopt);
    gates.forget(0xFFFFFFFFu);  // the last id leaves the others alone
    EXPECT_EQ(gates.pass(2, kind::unknown_id, 6002), std::nullopt);
    EXPECT_EQ(korva::core::suppressed_suffix(0), "");
    EXPECT_EQ(korva::core::suppressed_suffix(3), " (3 more suppressed)");
}

// A full table first lets go of the gates that would open anyway and hold no
// count, then of those that opened longest ago; a gate that holds a count
// keeps it through the first, and the table never passes its capacity.
TEST(GateTable, AFullTableLetsGoOfIdleGatesFirstThenTheOldest) {
    korva::core::gate_table<std::string> gates{100, 8};
    for (int i = 0; i < 7; ++i) ASSERT_EQ(gates.pass("idle" + std::to_string(i), 0), 0u);
    ASSERT_EQ(gates.pass("held", 0), 0u);
    ASSERT_EQ(gates.pass("held", 50), std::nullopt);
    EXPECT_EQ(gates.size(), 8u);
    // Past the interval the idle gates go; the held count stays.
    EXPECT_EQ(gates.pass("new", 150), 0u);
    EXPECT_EQ(gates.size(), 2u);
    EXPECT_EQ(gates.pass("held", 150), 1u);
    // All closed: the oldest quarter goes, and each of them opens at once.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(gates.pass("busy" + std::to_string(i), 151 + i), 0u);
    EXPECT_EQ(gates.size(), 8u);
    EXPECT_EQ(gates.pass("last", 160), 0u);
    EXPECT_EQ(gates.size(), 7u);
    EXPECT_EQ(gates.pass("new", 160), 0u) << "the oldest went";
    EXPECT_EQ(gates.pass("busy5", 160), std::nullopt) << "the newest stayed";
}

struct fake_session {
    std::uint32_t session_id;
    bool alive;
    std::uint32_t id() const { return session_id; }
    bool is_alive() const { return alive; }
};

// Sessions forgotten or not, the client gates hold at most their capacity;
// a report that comes after its session stopped (and was forgotten) passes
// and leaves no gate.
TEST(ClientReportGates, HoldAtMostTheirCapacityAndNothingOfAStoppedSession) {
    enum class kind : std::uint8_t { refused };
    korva::core::client_report_gates<kind> gates;
    for (std::uint32_t id = 1; id <= 20'000; ++id) {
        ASSERT_EQ(gates.pass(id, kind::refused, 5000), 0u) << id;
        ASSERT_LE(gates.size(), korva::core::default_gate_capacity) << id;
    }
    gates.forget(20'000);
    EXPECT_FALSE(gates.holds(20'000));
    const auto before = gates.size();
    EXPECT_EQ(gates.pass(fake_session{30'000, false}, kind::refused, 5000), 0u);
    EXPECT_FALSE(gates.holds(30'000));
    EXPECT_EQ(gates.size(), before);
    EXPECT_EQ(gates.pass(fake_session{30'001, true}, kind::refused, 5000), 0u);
    EXPECT_TRUE(gates.holds(30'001));
}

}  // namespace
