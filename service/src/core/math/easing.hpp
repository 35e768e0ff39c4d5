#pragma once

#include <fmt/format.h>

#include <boost/describe/enum.hpp>
#include <cstdint>

#include "core/math/format.hpp"

namespace korva::core::math {

// The quintic curves precede the quartic ones.
enum class easing_type : std::int32_t {
    linear = 0,
    quadratic_in = 1,
    quadratic_out = 2,
    quadratic_in_out = 3,
    cubic_in = 4,
    cubic_out = 5,
    cubic_in_out = 6,
    quintic_in = 7,
    quintic_out = 8,
    quintic_in_out = 9,
    quartic_in = 10,
    quartic_out = 11,
    quartic_in_out = 12,
    sine_in = 13,
    sine_out = 14,
    sine_in_out = 15,
    exponential_in = 16,
    exponential_out = 17,
    exponential_in_out = 18,
    elastic_in = 19,
    elastic_out = 20,
    elastic_in_out = 21,
    bounce_in = 22,
    bounce_out = 23,
    bounce_in_out = 24,
    back_in = 25,
    back_out = 26,
    back_in_out = 27,
    circular_in = 28,
    circular_out = 29,
    circular_in_out = 30,
};
BOOST_DESCRIBE_ENUM(easing_type, linear, quadratic_in, quadratic_out, quadratic_in_out, cubic_in,
                    cubic_out, cubic_in_out, quintic_in, quintic_out, quintic_in_out, quartic_in,
                    quartic_out, quartic_in_out, sine_in, sine_out, sine_in_out, exponential_in,
                    exponential_out, exponential_in_out, elastic_in, elastic_out, elastic_in_out,
                    bounce_in, bounce_out, bounce_in_out, back_in, back_out, back_in_out,
                    circular_in, circular_out, circular_in_out)

// t is clamped to [0, 1] (a NaN passes through); an unknown type acts as linear. The back and
// elastic curves leave [0, 1] on purpose.
float apply_easing(float t, easing_type type) noexcept;

}  // namespace korva::core::math

template <>
struct fmt::formatter<korva::core::math::easing_type>
    : korva::core::math::detail::enum_name_formatter<korva::core::math::easing_type> {};
