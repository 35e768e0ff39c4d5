#include "core/math/one_euro_filter.hpp"

#include <cmath>

namespace korva::core::math {

void one_euro_filter::initialize() noexcept {
    x_prev = 0.f;
    dx_prev = 0.f;
    t_prev = 0.f;
    initialized = false;
}

float one_euro_filter::alpha(float cutoff, float dt) noexcept {
    const float tau = 1.f / (6.2831855f * cutoff);
    return 1.f / (1.f + tau / dt);
}

float one_euro_filter::apply(float x, float t) noexcept {
    if (!initialized) {
        x_prev = x;
        dx_prev = 0.f;
        t_prev = t;
        initialized = true;
        return x;
    }
    const float dt = t - t_prev;
    if (dt <= 0.f) return x_prev;

    const float a_d = alpha(d_cutoff, dt);
    const float dx = (x - x_prev) / dt;
    const float dx_hat = a_d * dx + (1.f - a_d) * dx_prev;

    const float cutoff = min_cutoff + beta * std::abs(dx_hat);
    const float a = alpha(cutoff, dt);
    const float x_hat = a * x + (1.f - a) * x_prev;

    dx_prev = dx_hat;
    t_prev = t;
    x_prev = x_hat;
    return x_hat;
}

}  // namespace korva::core::math
