#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace korva::core {

// A rate in whole hertz that also carries its period in ms, us and ns. Every
// conversion truncates; the fields are not kept consistent beyond that
// (1500 ms keeps its 1500 ms but is 0 Hz). A zero rate or period is 0 Hz with
// every period at the largest count.
class frequency {
public:
    static constexpr std::int64_t infinite_period = std::numeric_limits<std::int64_t>::max();

    constexpr explicit frequency(std::uint32_t hertz) noexcept
        : _hertz(hertz),
          _ms_period(hertz == 0 ? infinite_period : 1000 / hertz),
          _us_period(hertz == 0 ? infinite_period : 1000000 / hertz),
          _ns_period(hertz == 0 ? infinite_period : 1000000000 / hertz) {}

    constexpr explicit frequency(std::chrono::milliseconds period) noexcept
        : frequency(period.count(), 1000, period.count(), saturating_mul(period.count(), 1000),
                    saturating_mul(period.count(), 1000000)) {}

    constexpr explicit frequency(std::chrono::microseconds period) noexcept
        : frequency(period.count(), 1000000, period.count() / 1000, period.count(),
                    saturating_mul(period.count(), 1000)) {}

    constexpr explicit frequency(std::chrono::nanoseconds period) noexcept
        : frequency(period.count(), 1000000000, period.count() / 1000000,
                    period.count() / 1000, period.count()) {}

    constexpr std::uint32_t get_hertz() const noexcept { return _hertz; }
    constexpr std::int64_t get_ms_period() const noexcept { return _ms_period; }
    constexpr std::int64_t get_us_period() const noexcept { return _us_period; }
    constexpr std::int64_t get_ns_period() const noexcept { return _ns_period; }

    // "60Hz": decimal hertz, no space, no change of unit.
    std::string to_string() const;

private:
    constexpr frequency(std::int64_t count, std::uint64_t units_per_second, std::int64_t ms,
                        std::int64_t us, std::int64_t ns) noexcept
        : _hertz(count == 0 ? 0
                            // A negative count read as unsigned is huge, so it gives 0 Hz.
                            : static_cast<std::uint32_t>(units_per_second /
                                                         static_cast<std::uint64_t>(count))),
          _ms_period(count == 0 ? infinite_period : ms),
          _us_period(count == 0 ? infinite_period : us),
          _ns_period(count == 0 ? infinite_period : ns) {}

    // A period too long for the finer unit saturates instead of overflowing.
    static constexpr std::int64_t saturating_mul(std::int64_t count, std::int64_t factor) noexcept {
        constexpr auto max = std::numeric_limits<std::int64_t>::max();
        constexpr auto min = std::numeric_limits<std::int64_t>::min();
        if (count > max / factor) return max;
        if (count < min / factor) return min;
        return count * factor;
    }

    std::uint32_t _hertz;
    std::int64_t _ms_period;
    std::int64_t _us_period;
    std::int64_t _ns_period;
};

namespace literals {

// The low 32 bits of the literal, as hertz.
consteval frequency operator""_Hz(unsigned long long hertz) noexcept {
    return frequency(static_cast<std::uint32_t>(hertz));
}

// Consteval so that a literal too large for the conversion is a compile error.
consteval frequency operator""_kHz(long double kilohertz) noexcept {
    return frequency(static_cast<std::uint32_t>(static_cast<std::int64_t>(kilohertz * 1000)));
}

}  // namespace literals

}  // namespace korva::core
