#include "core/math/one_euro_filter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using korva::core::math::one_euro_filter;

struct sample {
    float x, t;
    float expected;
};

struct filter_case {
    const char* name;
    float min_cutoff, beta, d_cutoff;
    std::vector<sample> samples;
};

class OneEuroFilter : public testing::TestWithParam<filter_case> {};

TEST_P(OneEuroFilter, FiltersTheSequence) {
    const auto& c = GetParam();
    one_euro_filter f(c.min_cutoff, c.beta, c.d_cutoff);
    for (const auto& s : c.samples)
        EXPECT_NEAR(f.apply(s.x, s.t), s.expected, 1e-4f) << "sample " << s.x << " at " << s.t;
}

// alpha(1 Hz, 1 s) = 1 / (1 + 1 / 2pi) = 0.862697.
INSTANTIATE_TEST_SUITE_P(
    Sequences, OneEuroFilter,
    testing::Values(
        filter_case{"first_sample_passes_through", 1, 0, 1, {{42.f, 1234.f, 42.f}}},
        filter_case{"plain_low_pass_without_beta", 1, 0, 1, {{0, 0, 0}, {1, 1, 0.862697f}}},
        filter_case{"same_time_stamp_returns_the_last_output",
                    1,
                    0,
                    1,
                    {{0, 0, 0}, {1, 1, 0.862697f}, {5, 1, 0.862697f}}},
        filter_case{"older_time_stamp_returns_the_last_output",
                    1,
                    0,
                    1,
                    {{0, 0, 0}, {1, 1, 0.862697f}, {5, 0.5f, 0.862697f}}},
        // The derivative 1 is filtered to 0.862697, raising the cutoff to 1.862697 Hz.
        filter_case{"speed_raises_the_cutoff", 1, 1, 1, {{0, 0, 0}, {1, 1, 0.921276f}}},
        filter_case{"zero_cutoff_holds_the_value", 0, 0, 1, {{3, 0, 3}, {10, 1, 3}, {-4, 2, 3}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OneEuroFilterState, RejectedSamplesLeaveTheStateAlone) {
    one_euro_filter f(1, 0.5f, 1);
    f.apply(0, 0);
    f.apply(1, 1);
    const one_euro_filter before = f;
    f.apply(7, 1);
    f.apply(7, 0.25f);
    EXPECT_EQ(f.x_prev, before.x_prev);
    EXPECT_EQ(f.dx_prev, before.dx_prev);
    EXPECT_EQ(f.t_prev, before.t_prev);
}

TEST(OneEuroFilterState, InitializeRestartsButKeepsTheParameters) {
    one_euro_filter f(2, 0.5f, 3);
    f.apply(0, 0);
    f.apply(1, 1);
    f.initialize();
    EXPECT_FALSE(f.initialized);
    EXPECT_EQ(f.min_cutoff, 2.f);
    EXPECT_EQ(f.beta, 0.5f);
    EXPECT_EQ(f.d_cutoff, 3.f);
    EXPECT_EQ(f.apply(-8, 0.1f), -8.f);
    EXPECT_EQ(f.dx_prev, 0.f);
    EXPECT_EQ(f.t_prev, 0.1f);
}

TEST(OneEuroFilterState, NanTimeStepPoisonsUntilInitialize) {
    one_euro_filter f(1, 0, 1);
    f.apply(1, 0);
    EXPECT_TRUE(std::isnan(f.apply(2, std::numeric_limits<float>::quiet_NaN())));
    EXPECT_TRUE(std::isnan(f.apply(3, 5)));
    f.initialize();
    EXPECT_EQ(f.apply(3, 5), 3.f);
}

}  // namespace
