#include "devices/filters/force_gate_filter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/log.hpp"

namespace korva::devices::filters {

float clamped_dt(steady_time earlier, steady_time later) noexcept {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(later - earlier).count();
    const float dt = static_cast<float>(us) / 1'000'000.0f;
    return std::clamp(dt, k_min_dt, k_max_dt);
}

void velocity_lp_filter::apply_cursor_velocity_lp(glm::vec3& v, steady_time now) noexcept {
    if (!has_sample) {
        filtered = v;
        has_sample = true;
    } else {
        // The same formula at the clamp limits.
        const float dt = clamped_dt(last_sample, now);
        const float alpha = dt / (k_time_constant + dt);
        // In double: the difference of two large finite floats can overflow
        // a float, and the filtered value would stay infinite for good.
        for (int axis = 0; axis < 3; ++axis) {
            const double f = filtered[axis];
            filtered[axis] = static_cast<float>(f + alpha * (static_cast<double>(v[axis]) - f));
        }
    }
    last_sample = now;
    v = filtered;
}

void cursor_osc_damper::update(const glm::vec3& v, float force, float dt, float floor,
                               float alternative_floor, float engage_gain) noexcept {
    (void)engage_gain;  // only with floor_engaged, which never holds
    dt = std::clamp(dt, k_min_dt, k_max_dt);
    ++samples;
    force_sum += force;
    window_time += dt;

    bool moving = false;
    float* last_signs[3] = {&last_sign_x, &last_sign_y, &last_sign_z};
    for (int axis = 0; axis < 3; ++axis) {
        if (!(std::fabs(v[axis]) >= k_dead_band)) continue;
        const float s = v[axis] >= 0.f ? 1.f : -1.f;
        float& last = *last_signs[axis];
        if (last != 0.f && last != s) ++sign_changes;
        last = s;
        moving = true;
    }
    if (moving) ++moving_samples;

    if (window_time >= k_window) {
        evaluate_window();
        window_time = 0.f;
        sign_changes = 0;
        last_sign_x = last_sign_y = last_sign_z = 0.f;
        force_sum = 0.f;
        samples = 0;
        moving_samples = 0;
    }

    if (stage == 0) {
        gain = std::min(1.0f, gain + dt * k_recovery_per_s);
        return;
    }
    const float rate = (1.0f - floor) / k_window;
    const float ceiling = STAGE_GAIN_CEIL[stage - 1];
    const float lower = use_alternative_floor ? alternative_floor : floor;
    if (gain > ceiling) {
        gain = std::max(lower, gain - rate * dt);
    } else {
        const float w = static_cast<float>(STAGE_CONFIRM_W[stage - 1]);
        gain = std::min(ceiling, gain + 0.1f / (w * k_window) * dt);
    }
}

void cursor_osc_damper::evaluate_window() noexcept {
    const std::int32_t n = samples;
    const float mean = n > 0 ? force_sum / static_cast<float>(n) : 0.f;
    const std::int32_t still = n - moving_samples;
    const bool mostly_still = 10 * still >= 7 * n;
    const std::int32_t sc = sign_changes;

    if (stage == 0) {
        const bool oscillating = sc > k_oscillating;
        std::uint8_t osc_bit = 0, strong_bit = 0;
        if (mean >= k_strong_force) {
            osc_bit = strong_bit = oscillating ? 1 : 0;
        } else if (mean >= k_medium_force) {
            osc_bit = oscillating ? 1 : 0;
        }
        oscillation_history = static_cast<std::uint8_t>(((oscillation_history << 1) | osc_bit) & 7);
        strong_force_history =
            static_cast<std::uint8_t>(((strong_force_history << 1) | strong_bit) & 7);
        if (std::popcount(oscillation_history) >= 2) {
            stage = 1;
            use_alternative_floor = strong_force_history == 0;
            oscillation_history = 0;
            strong_force_history = 0;
            confirm_count = 0;
        }
        return;
    }

    const std::size_t k = stage - 1u;
    const bool quiet = sc <= STAGE_SC_THRESH_OFF[k];
    const bool renewed = sc >= STAGE_SC_THRESH_ON[k];
    if (mean >= k_strong_force) {
        if (renewed) restart();
        else if (mostly_still) advance();
        else if (quiet) confirm();
        else confirm_count = 0;
    } else if (mean >= k_medium_force) {
        if (mostly_still) advance();
        else if (quiet || renewed) confirm();
        else confirm_count = 0;
    } else {
        if (mostly_still) advance();
        else confirm();
    }
}

void cursor_osc_damper::restart() noexcept {
    stage = 1;
    oscillation_history = 0;
    strong_force_history = 0;
    use_alternative_floor = false;
    floor_engaged = false;
    confirm_count = 0;
}

void cursor_osc_damper::confirm() noexcept {
    if (++confirm_count >= STAGE_CONFIRM_W[stage - 1u]) advance();
}

void cursor_osc_damper::advance() noexcept {
    confirm_count = 0;
    if (stage >= 8) {
        stage = 0;
        use_alternative_floor = false;
        floor_engaged = false;
    } else {
        ++stage;
    }
}

void force_gate_filter::reset() noexcept {
    damper.reset();
    velocity_lp.reset();
    gate_force_magnitude = 0.f;
    applied_gain = 1.0f;
}

bool force_gate_filter::set_force_gate_gain(float g) {
    if (!std::isfinite(g)) return false;
    g = std::clamp(g, 0.0f, 1.0f);
    floor = alternative_floor = engage_gain = 1.0f - g;
    KORVA_DEBUG("osc damper gain={:.2f} (floor={:.2f})", g, floor);
    return true;
}

void force_gate_filter::reset_force_gate_config() {
    floor = 0.3f;
    alternative_floor = 0.7f;
    engage_gain = 0.3f;
    KORVA_DEBUG("osc damper config restored to defaults");
}

}  // namespace korva::devices::filters
