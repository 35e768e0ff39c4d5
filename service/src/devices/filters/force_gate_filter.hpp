#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include <glm/vec3.hpp>

namespace korva::devices::filters {

using steady_time = std::chrono::steady_clock::time_point;

// Time steps of the cursor filters are clamped to this range (s).
inline constexpr float k_min_dt = 0.0001f;
inline constexpr float k_max_dt = 0.05f;

// Seconds between two samples, in whole microseconds, clamped.
float clamped_dt(steady_time earlier, steady_time later) noexcept;

// First-order low pass of the reported cursor velocity.
struct velocity_lp_filter {
    glm::vec3 filtered{0.f};
    steady_time last_sample{};
    bool has_sample = false;

    static constexpr float k_time_constant = 0.03f;  // s

    // Filters v in place; `now` is the sample's time.
    void apply_cursor_velocity_lp(glm::vec3& v, steady_time now) noexcept;
    void reset() noexcept { *this = velocity_lp_filter{}; }
};

// Lowers the cursor force gain in stages when the cursor oscillates under
// force, then releases it step by step.
struct cursor_osc_damper {
    std::uint8_t stage = 0;  // 0 watching, 1-8 damping
    float gain = 1.0f;
    float window_time = 0.f;  // s
    std::int32_t sign_changes = 0;
    float last_sign_x = 0.f, last_sign_y = 0.f, last_sign_z = 0.f;
    float force_sum = 0.f;
    std::int32_t samples = 0;
    std::int32_t moving_samples = 0;
    std::uint8_t oscillation_history = 0;  // newest window in bit 0
    std::uint8_t strong_force_history = 0;
    bool use_alternative_floor = false;
    // Never set: its condition asks for more moving samples than samples.
    bool floor_engaged = false;
    std::int32_t confirm_count = 0;

    static constexpr std::array<float, 8> STAGE_GAIN_CEIL{0.3f, 0.4f, 0.5f, 0.6f,
                                                         0.7f, 0.8f, 0.9f, 1.0f};
    static constexpr std::array<std::int32_t, 8> STAGE_CONFIRM_W{2, 2, 2, 2, 3, 3, 3, 3};
    static constexpr std::array<std::int32_t, 8> STAGE_SC_THRESH_OFF{4, 4, 3, 3, 2, 2, 1, 1};
    static constexpr std::array<std::int32_t, 8> STAGE_SC_THRESH_ON{10, 9, 8, 7, 6, 5, 4, 3};

    static constexpr float k_window = 0.3f;            // s
    static constexpr float k_dead_band = 0.001f;       // velocity
    static constexpr std::int32_t k_oscillating = 11;  // more sign changes than this
    static constexpr float k_strong_force = 0.03f;
    static constexpr float k_medium_force = 0.01f;
    static constexpr float k_recovery_per_s = 1.0f / 9.0f;

    void update(const glm::vec3& v, float force, float dt, float floor, float alternative_floor,
                float engage_gain) noexcept;
    void reset() noexcept { *this = cursor_osc_damper{}; }

private:
    void evaluate_window() noexcept;
    void advance() noexcept;
    void confirm() noexcept;
    void restart() noexcept;
};

// The damper, the velocity low pass and the gate parameters of one arm.
struct force_gate_filter {
    cursor_osc_damper damper;
    velocity_lp_filter velocity_lp;
    float gate_force_magnitude = 0.f;
    float applied_gain = 1.0f;
    float floor = 0.3f;
    float alternative_floor = 0.7f;
    float engage_gain = 0.3f;

    // Keeps the gate parameters.
    void reset() noexcept;
    // Refuses (false, nothing changed) a non-finite gain.
    bool set_force_gate_gain(float g);
    float get_force_gate_gain() const noexcept { return 1.0f - floor; }
    void reset_force_gate_config();
};

}  // namespace korva::devices::filters
