#include "core/time_gate.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
