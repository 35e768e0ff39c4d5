#pragma once

#include <chrono>
#include <cstdint>

// A fixed-size histogram of u32 timing samples over bins owned by the caller:
// approximate minimum, maximum, mean and median, aged by a decay factor.
// No allocation and no lock; one thread at a time per histogram.
namespace korva::core::stats {

struct histogram_bin {
    std::uint64_t count{};  // the weight as a whole number
    double weight{};        // +1 per sample, scaled down by decay
};

enum class histogram_scale_type : std::uint32_t {
    linear = 0,
    log2 = 1,  // any value other than linear acts as log2
};

struct timing_histogram {
    histogram_bin* bins{};  // the caller's array; must outlive the histogram
    std::uint32_t bin_count{};
    std::uint32_t range_min{};  // linear scale only
    std::uint32_t range_max{};
    histogram_scale_type scale{histogram_scale_type::linear};
    float bins_per_unit{};
    std::uint64_t sample_count{};  // since the last decay, on top of what decay left
    std::uint64_t sample_sum{};    // raw samples since the last decay
    std::uint32_t sample_min{0xFFFFFFFFu};
    std::uint32_t sample_max{};
    float decay{};  // each decay multiplies every weight by 1 - decay
};

// A decay factor outside [0, 1] is clamped; one that is not a number acts as 0.
void init_timing_histogram(timing_histogram& histogram, histogram_bin* bins,
                           std::uint32_t bin_count, std::uint32_t range_min,
                           std::uint32_t range_max, histogram_scale_type scale,
                           float decay) noexcept;

// With no bins only the running figures change.
void add_sample_histogram(timing_histogram& histogram, std::uint32_t sample) noexcept;

void decay_histogram(timing_histogram& histogram) noexcept;

// The centre value of the bin where the running count reaches half the samples.
std::uint32_t compute_median_approx(const timing_histogram& histogram) noexcept;

// Bin centres, not raw samples; four zeros when no bin holds a count.
void update_stats_from_histogram(const timing_histogram& histogram, std::uint32_t& minimum,
                                 std::uint32_t& maximum, std::uint32_t& mean,
                                 std::uint32_t& median) noexcept;

// The decay factor for a histogram read and decayed once per `report_period`:
// half the period in seconds, at most 1 (a 5000 ms period starts afresh at
// every report). Computed from the period itself, since the whole hertz of
// any period above one second is 0 and would make the histogram never forget.
float report_decay_factor(std::chrono::milliseconds report_period) noexcept;

}  // namespace korva::core::stats
