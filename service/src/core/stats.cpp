#include "core/stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korva::core::stats {

namespace {

constexpr std::uint32_t no_sample_min = std::numeric_limits<std::uint32_t>::max();

bool has_bins(const timing_histogram& h) noexcept {
    return h.bins != nullptr && h.bin_count > 0;
}

// Truncation toward zero that saturates instead of leaving the range (which
// would be undefined); NaN gives 0.
std::uint32_t truncate_u32(float x) noexcept {
    if (!(x > 0.0f)) return 0;
    if (x >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(x);
}

float position(const timing_histogram& h, std::uint32_t v) noexcept {
    if (h.scale != histogram_scale_type::linear) {
        // In float, so that v + 1 cannot wrap to 0.
        return std::log2(static_cast<float>(v) + 1.0f);
    }
    if (v < h.range_min) return 0.0f;
    return static_cast<float>(std::min(v, h.range_max) - h.range_min);
}

std::uint32_t bin_of(const timing_histogram& h, std::uint32_t v) noexcept {
    return std::min(truncate_u32(position(h, v) * h.bins_per_unit), h.bin_count - 1);
}

std::uint32_t centre_of(const timing_histogram& h, std::uint32_t bin) noexcept {
    const float c = static_cast<float>(bin) + 0.5f;
    if (h.scale != histogram_scale_type::linear) {
        return truncate_u32(std::exp2(c / h.bins_per_unit) - 1.0f);
    }
    const float width =
        static_cast<float>(h.range_max - h.range_min) / static_cast<float>(h.bin_count);
    const std::uint64_t centre = std::uint64_t{h.range_min} + truncate_u32(width * c);
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(centre, std::numeric_limits<std::uint32_t>::max()));
}

void reset_running_figures(timing_histogram& h) noexcept {
    h.sample_count = 0;
    h.sample_sum = 0;
    h.sample_min = no_sample_min;
    h.sample_max = 0;
}

}  // namespace

void init_timing_histogram(timing_histogram& h, histogram_bin* bins, std::uint32_t bin_count,
                           std::uint32_t range_min, std::uint32_t range_max,
                           histogram_scale_type scale, float decay) noexcept {
    h.bins = bins;
    h.bin_count = bin_count;
    h.range_min = range_min;
    h.range_max = range_max;
    h.scale = scale;
    // Outside [0, 1] decay would turn weights negative or grow them without
    // bound; neither converts to a count.
    h.decay = decay >= 0.0f ? std::min(decay, 1.0f) : 0.0f;

    if (scale != histogram_scale_type::linear) {
        h.bins_per_unit =
            static_cast<float>(bin_count) / std::log2(static_cast<float>(range_max) + 1.0f);
    } else {
        // In 64 bits: the full u32 range would wrap the width to 0.
        const std::uint64_t width = std::uint64_t{range_max} + 1 - range_min;
        h.bins_per_unit = static_cast<float>(bin_count) / static_cast<float>(width);
    }

    reset_running_figures(h);
    if (has_bins(h)) std::fill(bins, bins + bin_count, histogram_bin{});
}

void add_sample_histogram(timing_histogram& h, std::uint32_t sample) noexcept {
    h.sample_min = std::min(h.sample_min, sample);
    h.sample_max = std::max(h.sample_max, sample);
    h.sample_sum += sample;
    if (has_bins(h)) {
        histogram_bin& bin = h.bins[bin_of(h, sample)];
        bin.weight += 1.0;
        bin.count = static_cast<std::uint64_t>(bin.weight + 0.5);
    }
    ++h.sample_count;
}

void decay_histogram(timing_histogram& h) noexcept {
    reset_running_figures(h);
    if (!has_bins(h)) return;
    const double keep = 1.0 - static_cast<double>(h.decay);
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < h.bin_count; ++i) {
        histogram_bin& bin = h.bins[i];
        bin.weight *= keep;
        bin.count = static_cast<std::uint64_t>(bin.weight);
        total += bin.count;
    }
    h.sample_count = total;
}

std::uint32_t compute_median_approx(const timing_histogram& h) noexcept {
    if (h.sample_count == 0) return 0;
    if (!has_bins(h)) return h.range_max;
    const std::uint64_t half = h.sample_count / 2;
    std::uint64_t running = 0;
    for (std::uint32_t i = 0; i < h.bin_count; ++i) {
        running += h.bins[i].count;
        if (running >= half) return centre_of(h, i);
    }
    return h.range_max;
}

void update_stats_from_histogram(const timing_histogram& h, std::uint32_t& minimum,
                                 std::uint32_t& maximum, std::uint32_t& mean,
                                 std::uint32_t& median) noexcept {
    minimum = maximum = mean = median = 0;
    if (!has_bins(h)) return;

    std::uint32_t lowest = no_sample_min;
    std::uint32_t highest = 0;
    std::uint64_t sum = 0;
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < h.bin_count; ++i) {
        const std::uint64_t count = h.bins[i].count;
        if (count == 0) continue;
        const std::uint32_t v = centre_of(h, i);
        lowest = std::min(lowest, v);
        highest = std::max(highest, v);
        sum += count * v;
        total += count;
    }
    if (total == 0) return;

    minimum = lowest;
    maximum = highest;
    mean = static_cast<std::uint32_t>(sum / total);
    median = compute_median_approx(h);
}

float report_decay_factor(std::chrono::milliseconds report_period) noexcept {
    const double seconds = static_cast<double>(report_period.count()) / 1000.0;
    if (!(seconds > 0.0)) return 0.0f;
    return static_cast<float>(std::min(1.0, seconds / 2.0));
}

}  // namespace korva::core::stats
