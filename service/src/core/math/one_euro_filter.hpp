#pragma once

namespace korva::core::math {

// The one-euro adaptive low-pass filter for one scalar signal: smooth while still, little lag
// while moving fast. Times and frequencies in matching units (seconds and hertz). One filter
// belongs to one signal on one thread.
struct one_euro_filter {
    float min_cutoff;     // cutoff while the signal does not move
    float beta;           // cutoff increase per unit of filtered speed
    float d_cutoff;       // cutoff of the derivative's own low-pass
    float x_prev = 0.f;   // last filtered value
    float dx_prev = 0.f;  // last filtered derivative
    float t_prev = 0.f;   // time of the last accepted sample
    bool initialized = false;

    one_euro_filter(float min_cutoff_hz, float beta_per_speed, float d_cutoff_hz) noexcept
        : min_cutoff(min_cutoff_hz), beta(beta_per_speed), d_cutoff(d_cutoff_hz) {}

    // The next sample passes through unchanged; the parameters are kept.
    void initialize() noexcept;
    // 1 / (1 + tau / dt), tau = 1 / (2 pi cutoff).
    static float alpha(float cutoff, float dt) noexcept;
    // A sample no later than the last accepted one returns the last output and changes nothing.
    float apply(float x, float t) noexcept;
};

}  // namespace korva::core::math
