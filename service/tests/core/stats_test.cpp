#include "core/stats.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace korva::core::stats;
using namespace std::chrono_literals;

constexpr std::uint32_t k_u32_max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t two_pow_32 = std::uint64_t{1} << 32;

struct summary {
    std::uint32_t minimum;
    std::uint32_t maximum;
    std::uint32_t mean;
    std::uint32_t median;
    bool operator==(const summary&) const = default;
};

std::ostream& operator<<(std::ostream& os, const summary& s) {
    return os << "{min " << s.minimum << ", max " << s.maximum << ", mean " << s.mean
              << ", median " << s.median << "}";
}

struct histogram_setup {
    std::uint32_t bin_count;
    std::uint32_t range_min;
    std::uint32_t range_max;
    histogram_scale_type scale;
    float decay;
};

// Eight log2 bins up to 255: one bin per power of two, so the bin of v is
// floor(log2(v + 1)) and the centres are 0, 1, 4, 10, 21, 44, 89, 180.
constexpr histogram_setup log2_8{8, 0, 255, histogram_scale_type::log2, 0.0f};
// Ten linear bins over 100..199; centres 104, 113, ..., 194.
constexpr histogram_setup linear_10{10, 100, 199, histogram_scale_type::linear, 0.0f};

class histogram {
public:
    explicit histogram(const histogram_setup& s) : bins(s.bin_count) {
        init_timing_histogram(h, bins.data(), s.bin_count, s.range_min, s.range_max, s.scale,
                              s.decay);
    }
    void add(std::initializer_list<std::uint32_t> samples) {
        for (auto v : samples) add_sample_histogram(h, v);
    }
    summary stats() const {
        summary s{1, 1, 1, 1};
        update_stats_from_histogram(h, s.minimum, s.maximum, s.mean, s.median);
        return s;
    }
    void expect_no_running_figures() const {
        EXPECT_EQ(h.sample_sum, 0u);
        EXPECT_EQ(h.sample_min, k_u32_max);
        EXPECT_EQ(h.sample_max, 0u);
    }

    std::vector<histogram_bin> bins;
    timing_histogram h;
};

struct summary_case {
    const char* label;
    histogram_setup setup;
    std::vector<std::uint32_t> samples;
    summary expected;
};

class HistogramSummary : public ::testing::TestWithParam<summary_case> {};

TEST_P(HistogramSummary, ReportsBinCentres) {
    const auto& c = GetParam();
    histogram hist(c.setup);
    for (auto v : c.samples) add_sample_histogram(hist.h, v);
    EXPECT_EQ(hist.stats(), c.expected);
    EXPECT_EQ(compute_median_approx(hist.h), c.expected.median);
    EXPECT_EQ(hist.h.sample_count, c.samples.size());
}

INSTANTIATE_TEST_SUITE_P(
    Samples, HistogramSummary,
    ::testing::Values(
        summary_case{"fresh_log2", log2_8, {}, {0, 0, 0, 0}},
        summary_case{"fresh_linear", linear_10, {}, {0, 0, 0, 0}},
        // One sample: its half rounds down to 0, which bin 0 already reaches.
        summary_case{"one_sample_beyond_range", log2_8, {1000}, {180, 180, 180, 0}},
        summary_case{"zero_lands_in_bin_0", log2_8, {0, 0}, {0, 0, 0, 0}},
        summary_case{"largest_sample_lands_in_last_bin", log2_8, {k_u32_max, k_u32_max},
                     {180, 180, 180, 180}},
        summary_case{"two_bins_odd_count", log2_8, {5, 5, 100, 100, 100}, {4, 89, 55, 4}},
        summary_case{"two_bins_even_count", log2_8, {5, 5, 100, 100}, {4, 89, 46, 4}},
        summary_case{"median_past_the_first_bin", log2_8, {1, 100, 100, 100, 100},
                     {1, 89, 71, 89}},
        summary_case{"linear_below_range_min", linear_10, {3, 3}, {104, 104, 104, 104}},
        summary_case{"linear_above_range_max", linear_10, {5000, 5000}, {194, 194, 194, 194}},
        summary_case{"linear_at_range_max", linear_10, {199, 199}, {194, 194, 194, 194}},
        summary_case{"linear_middle", linear_10, {155, 155, 155}, {154, 154, 154, 154}},
        // The bin width of the full u32 range does not fit 32 bits.
        summary_case{"linear_full_range",
                     {4, 0, k_u32_max, histogram_scale_type::linear, 0.0f},
                     {0, 2147483648u, k_u32_max},
                     {536870912u, 3758096384u, 2326440618u, 536870912u}},
        // Any non-zero scale value acts as log2.
        summary_case{"unknown_scale_is_log2",
                     {8, 0, 255, static_cast<histogram_scale_type>(7), 0.0f},
                     {5, 5, 100, 100, 100},
                     {4, 89, 55, 4}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(TimingHistogram, RunningFiguresFollowRawSamplesUntilDecay) {
    histogram hist(log2_8);
    hist.expect_no_running_figures();
    hist.add({7, 3000, 40});
    EXPECT_EQ(hist.h.sample_min, 7u);
    EXPECT_EQ(hist.h.sample_max, 3000u);
    EXPECT_EQ(hist.h.sample_sum, 3047u);
    decay_histogram(hist.h);
    hist.expect_no_running_figures();
}

struct decay_case {
    const char* label;
    float factor;
    float stored_factor;
    std::uint64_t count_left;  // in the bin that held three samples
    double weight_left;
};

class HistogramDecay : public ::testing::TestWithParam<decay_case> {};

TEST_P(HistogramDecay, ScalesWeightsAndTruncatesCounts) {
    const auto& c = GetParam();
    histogram hist({8, 0, 255, histogram_scale_type::log2, c.factor});
    EXPECT_EQ(hist.h.decay, c.stored_factor);
    hist.add({100, 100, 100});
    decay_histogram(hist.h);
    EXPECT_EQ(hist.bins[6].weight, c.weight_left);
    EXPECT_EQ(hist.bins[6].count, c.count_left);
    EXPECT_EQ(hist.h.sample_count, c.count_left);
    hist.expect_no_running_figures();
    const std::uint32_t centre = c.count_left == 0 ? 0 : 89;
    // A single count halves to 0, which bin 0 reaches.
    const std::uint32_t median = c.count_left >= 2 ? 89 : 0;
    EXPECT_EQ(hist.stats(), (summary{centre, centre, centre, median}));
}

INSTANTIATE_TEST_SUITE_P(
    Factors, HistogramDecay,
    ::testing::Values(decay_case{"zero_keeps_every_weight", 0.0f, 0.0f, 3, 3.0},
                      decay_case{"half", 0.5f, 0.5f, 1, 1.5},
                      decay_case{"one_empties_the_bins", 1.0f, 1.0f, 0, 0.0},
                      // Outside [0, 1] the weights would turn negative or grow.
                      decay_case{"above_one_acts_as_one", 2.0f, 1.0f, 0, 0.0},
                      decay_case{"negative_acts_as_zero", -1.0f, 0.0f, 3, 3.0},
                      decay_case{"nan_acts_as_zero", std::nanf(""), 0.0f, 3, 3.0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(TimingHistogram, AddRoundsTheWeightHalfUpAfterDecay) {
    histogram hist({8, 0, 255, histogram_scale_type::log2, 0.5f});
    hist.add({100, 100, 100});
    decay_histogram(hist.h);
    hist.add({100});
    EXPECT_EQ(hist.bins[6].weight, 2.5);
    EXPECT_EQ(hist.bins[6].count, 3u);
    EXPECT_EQ(hist.h.sample_count, 2u);
}

// Counts past 2^24 (single-precision weights) and 2^32 (32-bit counts) must
// keep counting; the bins belong to the caller, so they are seeded directly.
TEST(TimingHistogram, CountsDoNotSaturate) {
    for (const double seeded : {16777216.0, 4294967295.0}) {
        histogram hist(log2_8);
        hist.bins[0].weight = seeded;
        hist.bins[0].count = static_cast<std::uint64_t>(seeded);
        hist.h.sample_count = static_cast<std::uint64_t>(seeded);
        hist.add({0});
        EXPECT_EQ(hist.bins[0].weight, seeded + 1);
        EXPECT_EQ(hist.bins[0].count, static_cast<std::uint64_t>(seeded) + 1);
        EXPECT_EQ(hist.h.sample_count, static_cast<std::uint64_t>(seeded) + 1);
    }
}

TEST(TimingHistogram, SummaryTotalsBeyond32Bits) {
    histogram hist(log2_8);
    for (const std::uint32_t bin : {0u, 7u}) {
        hist.bins[bin].weight = static_cast<double>(two_pow_32);
        hist.bins[bin].count = two_pow_32;
    }
    hist.h.sample_count = 2 * two_pow_32;
    EXPECT_EQ(hist.stats(), (summary{0, 180, 90, 0}));

    decay_histogram(hist.h);
    EXPECT_EQ(hist.h.sample_count, 2 * two_pow_32);
}

TEST(TimingHistogram, WithoutBinsOnlyTheRunningFiguresMove) {
    timing_histogram h;
    init_timing_histogram(h, nullptr, 0, 0, 255, histogram_scale_type::log2, 0.0f);
    add_sample_histogram(h, 42);
    EXPECT_EQ(h.sample_count, 1u);
    EXPECT_EQ(h.sample_min, 42u);
    EXPECT_EQ(h.sample_max, 42u);
    EXPECT_EQ(compute_median_approx(h), 255u);
    summary s{1, 1, 1, 1};
    update_stats_from_histogram(h, s.minimum, s.maximum, s.mean, s.median);
    EXPECT_EQ(s, (summary{0, 0, 0, 0}));
    decay_histogram(h);
    EXPECT_EQ(h.sample_count, 0u);
}

TEST(ReportDecayFactor, IsHalfThePeriodInSecondsAtMostOne) {
    const struct {
        std::chrono::milliseconds period;
        float factor;
    } cases[] = {{5000ms, 1.0f}, {2000ms, 1.0f}, {1h, 1.0f},      {1000ms, 0.5f},
                 {500ms, 0.25f}, {10ms, 0.005f}, {0ms, 0.0f},     {-100ms, 0.0f}};
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(report_decay_factor(c.period), c.factor) << c.period.count() << " ms";
    }
}

TEST(ReportDecayFactor, MakesEachFiveSecondReportStartAfresh) {
    histogram hist({1000, 50, 10000, histogram_scale_type::log2, report_decay_factor(5000ms)});
    hist.add({100, 120, 9000});
    ASSERT_NE(hist.stats(), (summary{0, 0, 0, 0}));
    decay_histogram(hist.h);
    EXPECT_EQ(hist.h.sample_count, 0u);
    EXPECT_EQ(hist.stats(), (summary{0, 0, 0, 0}));

    hist.add({200, 200});
    const summary after = hist.stats();
    EXPECT_EQ(after.minimum, after.maximum);
    EXPECT_EQ(after.mean, after.maximum);
}

}  // namespace
