#include "core/math/easing.hpp"

#include <cmath>

namespace korva::core::math {
namespace {

constexpr float half_pi = 1.5707964f;
constexpr float pi = 3.1415927f;
constexpr float thirteen_half_pi = 20.420353f;
constexpr float back = 1.70158f;
constexpr float back_plus = 2.70158f;
constexpr float back_in_out_s = 2.5949094f;  // back * 1.525
constexpr float back_in_out_plus = 3.5949094f;

float pow2(float e) noexcept { return std::pow(2.f, e); }

// Four parabolic arcs.
float bounce(float x) noexcept {
    if (x < 0.36363637f) return 121.f * x * x * 0.0625f;
    if (x < 0.72727275f) return 9.075f * x * x - 9.9f * x + 3.4f;
    if (x < 0.9f) return 12.066482f * x * x - 19.635458f * x + 8.898061f;
    return 10.8f * x * x - 20.52f * x + 10.72f;
}

}  // namespace

float apply_easing(float t, easing_type type) noexcept {
    if (t < 0.f)
        t = 0.f;
    else if (t > 1.f)
        t = 1.f;

    switch (type) {
        case easing_type::linear: return t;
        case easing_type::quadratic_in: return t * t;
        case easing_type::quadratic_out: return -(t - 2.f) * t;
        case easing_type::quadratic_in_out:
            return t < 0.5f ? 2.f * t * t : -2.f * t * t + 4.f * t - 1.f;
        case easing_type::cubic_in: return t * t * t;
        case easing_type::cubic_out: {
            const float u = t - 1.f;
            return u * u * u + 1.f;
        }
        case easing_type::cubic_in_out: {
            if (t < 0.5f) return 4.f * t * t * t;
            const float v = 2.f * t - 2.f;
            return 0.5f * v * v * v + 1.f;
        }
        case easing_type::quintic_in: return t * t * t * t * t;
        case easing_type::quintic_out: {
            const float u = t - 1.f;
            return u * u * u * u * u + 1.f;
        }
        case easing_type::quintic_in_out: {
            if (t < 0.5f) return 16.f * t * t * t * t * t;
            const float v = 2.f * t - 2.f;
            return 0.5f * v * v * v * v * v + 1.f;
        }
        case easing_type::quartic_in: return t * t * t * t;
        case easing_type::quartic_out: {
            const float u = t - 1.f;
            return u * u * u * (1.f - t) + 1.f;
        }
        case easing_type::quartic_in_out: {
            if (t < 0.5f) return 8.f * t * t * t * t;
            const float u = t - 1.f;
            return -8.f * u * u * u * u + 1.f;
        }
        case easing_type::sine_in: return std::sin((t - 1.f) * half_pi) + 1.f;
        case easing_type::sine_out: return std::sin(t * half_pi);
        case easing_type::sine_in_out: return 0.5f * (1.f - std::cos(t * pi));
        case easing_type::exponential_in: return t == 0.f ? 0.f : pow2(10.f * (t - 1.f));
        case easing_type::exponential_out: return t == 1.f ? 1.f : 1.f - pow2(-10.f * t);
        case easing_type::exponential_in_out:
            return t < 0.5f ? 0.5f * pow2(20.f * t - 10.f) : 1.f - 0.5f * pow2(10.f - 20.f * t);
        case easing_type::elastic_in:
            return std::sin(thirteen_half_pi * t) * pow2(10.f * (t - 1.f));
        case easing_type::elastic_out:
            return std::sin(-thirteen_half_pi * (t + 1.f)) * pow2(-10.f * t) + 1.f;
        case easing_type::elastic_in_out:
            if (t < 0.5f)
                return 0.5f * std::sin(thirteen_half_pi * (2.f * t)) * pow2(10.f * (2.f * t - 1.f));
            return 0.5f *
                   (std::sin(-thirteen_half_pi * (2.f * t)) * pow2(-10.f * (2.f * t - 1.f)) + 2.f);
        case easing_type::bounce_in: return 1.f - bounce(1.f - t);
        case easing_type::bounce_out: return bounce(t);
        case easing_type::bounce_in_out:
            return t < 0.5f ? 0.5f * (1.f - bounce(1.f - 2.f * t))
                            : 0.5f * bounce(2.f * t - 1.f) + 0.5f;
        case easing_type::back_in: return t * t * (back_plus * t - back);
        case easing_type::back_out: {
            const float u = t - 1.f;
            return u * u * (back_plus * u + back) + 1.f;
        }
        case easing_type::back_in_out: {
            const float s = 2.f * t;
            if (s < 1.f) return 0.5f * s * s * (back_in_out_plus * s - back_in_out_s);
            const float w = s - 2.f;
            return 0.5f * (w * w * (back_in_out_plus * w + back_in_out_s) + 2.f);
        }
        case easing_type::circular_in: return 1.f - std::sqrt(1.f - t * t);
        case easing_type::circular_out: return std::sqrt((2.f - t) * t);
        case easing_type::circular_in_out:
            if (t < 0.5f) return 0.5f * (1.f - std::sqrt(1.f - 4.f * t * t));
            return 0.5f * (std::sqrt(-(2.f * t - 3.f) * (2.f * t - 1.f)) + 1.f);
    }
    return t;
}

}  // namespace korva::core::math
