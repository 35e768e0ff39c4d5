#include "core/time_gate.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core/client_reports.hpp"

namespace {

using korva::core::time_gate;

struct call {
    std::uint64_t now_ms;
    std::optional<std::uint32_t> expected;  // nullopt: turned away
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
};

TEST(TimeGate, OpensOncePerInterval) {
    for (const auto& c : k_cases) {
        time_gate gate{100};
        for (const auto& step : c.calls)
            EXPECT_EQ(gate.pass(step.now_ms), step.expected) << c.name << " at " << step.now_ms;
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
    gates.forget(1);
    EXPECT_EQ(gates.pass(1, kind::unknown_id, 6001), 0u);
    EXPECT_EQ(gates.pass(2, kind::unknown_id, 6001), std::nullopt);
    gates.forget(0xFFFFFFFFu);  // the last id leaves the others alone
    EXPECT_EQ(gates.pass(2, kind::unknown_id, 6002), std::nullopt);
    EXPECT_EQ(korva::core::suppressed_suffix(0), "");
    EXPECT_EQ(korva::core::suppressed_suffix(3), " (3 more suppressed)");
}

}  // namespace
