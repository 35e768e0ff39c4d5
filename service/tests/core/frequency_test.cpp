#include "core/frequency.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

using korva::core::frequency;
using namespace korva::core::literals;
using namespace std::chrono_literals;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr std::int64_t inf = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t most_negative = std::numeric_limits<std::int64_t>::min();

struct frequency_case {
    const char* label;
    frequency value;
    std::uint32_t hertz;
    std::int64_t ms;
    std::int64_t us;
    std::int64_t ns;
};

class FrequencyFields : public ::testing::TestWithParam<frequency_case> {};

TEST_P(FrequencyFields, HoldTheRateAndTheTruncatedPeriods) {
    const auto& c = GetParam();
    EXPECT_EQ(c.value.get_hertz(), c.hertz);
    EXPECT_EQ(c.value.get_ms_period(), c.ms);
    EXPECT_EQ(c.value.get_us_period(), c.us);
    EXPECT_EQ(c.value.get_ns_period(), c.ns);
}

INSTANTIATE_TEST_SUITE_P(
    Constructors, FrequencyFields,
    ::testing::Values(
        frequency_case{"hz_1000", frequency(1000u), 1000, 1, 1000, 1000000},
        frequency_case{"hz_32000", frequency(32000u), 32000, 0, 31, 31250},
        frequency_case{"hz_0", frequency(0u), 0, inf, inf, inf},
        frequency_case{"ms_0", frequency(0ms), 0, inf, inf, inf},
        frequency_case{"us_0", frequency(0us), 0, inf, inf, inf},
        frequency_case{"ns_0", frequency(0ns), 0, inf, inf, inf},
        frequency_case{"ms_1", frequency(1ms), 1000, 1, 1000, 1000000},
        frequency_case{"ms_1001", frequency(1001ms), 0, 1001, 1001000, 1001000000},
        frequency_case{"ms_1500_keeps_its_period", frequency(1500ms), 0, 1500, 1500000,
                       1500000000},
        frequency_case{"us_1500", frequency(1500us), 666, 1, 1500, 1500000},
        frequency_case{"ns_2_pow_32", frequency(nanoseconds(std::int64_t{1} << 32)), 0, 4294,
                       4294967, std::int64_t{1} << 32},
        frequency_case{"ns_1", frequency(1ns), 1000000000, 0, 0, 1},
        frequency_case{"ms_negative", frequency(milliseconds(-5)), 0, -5, -5000, -5000000},
        frequency_case{"ms_too_long_for_ns_saturates",
                       frequency(milliseconds(inf / 1000 + 1)), 0, inf / 1000 + 1, inf, inf},
        frequency_case{"ms_most_negative_saturates", frequency(milliseconds(most_negative)), 0,
                       most_negative, most_negative, most_negative},
        frequency_case{"us_too_long_for_ns_saturates", frequency(microseconds(inf)), 0,
                       inf / 1000, inf, inf},
        frequency_case{"literal_hz_60", 60_Hz, 60, 16, 16666, 16666666},
        frequency_case{"literal_hz_keeps_low_32_bits", 4294967356_Hz, 60, 16, 16666, 16666666},
        frequency_case{"literal_khz_1_5", 1.5_kHz, 1500, 0, 666, 666666},
        frequency_case{"literal_khz_below_one_hertz", 0.0009_kHz, 0, inf, inf, inf}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Frequency, ToStringIsDecimalHertzWithoutSpaceOrUnitChange) {
    const struct {
        frequency value;
        const char* text;
    } cases[] = {{60_Hz, "60Hz"},
                 {32000_Hz, "32000Hz"},
                 {0_Hz, "0Hz"},
                 {frequency(1500ms), "0Hz"},
                 {4294967295_Hz, "4294967295Hz"}};
    for (const auto& c : cases) EXPECT_EQ(c.value.to_string(), c.text);
}

}  // namespace
