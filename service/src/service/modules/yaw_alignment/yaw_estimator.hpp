#pragma once

// How far a wireless grip's heading has drifted from the frame of the arm that
// tracks it. Both devices feel the same horizontal accelerations while the
// grip moves on the arm: the arm as the derivative of its cursor velocity, the
// grip as its accelerometer turned into its own world frame. A sliding window
// of band-passed pairs is fitted with the one rotation about the vertical that
// maps the grip's accelerations onto the arm's (a weighted 2-D Procrustes fit,
// reweighted twice by the median residual).
//
// A plain value: no locks, no I/O. The window is a ring that grows only when
// it needs room, and one measurement's scratch arrays keep their capacity, so
// a steady feed allocates nothing.

#include <cstddef>
#include <optional>
#include <vector>

#include <glm/ext/quaternion_float.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace korva::modules::yaw_alignment {

// One window sample as a status record shows it: age (s before the given
// time, never negative), grip x, grip y, device x, device y.
struct fit_sample {
    float age = 0.0f;
    float grip_x = 0.0f;
    float grip_y = 0.0f;
    float device_x = 0.0f;
    float device_y = 0.0f;
};

class yaw_estimator {
public:
    struct config {
        float win_seconds = 4.0f;
        float dc_alpha = 0.02f;
        float band_alpha = 0.15f;
        float excitation_ref = 0.35f;
        float sample_excitation_min = 0.1f;
        float planarity_min = 0.4f;
        float turn_rate_min = 4.5f;
        float turn_tau_s = 0.8f;
        float one_sided_max = 0.8f;
        float gyro_scale_dps = 150.0f;
        float sample_hz = 30.0f;
        float device_yaw_deg = 0.0f;
    };

    struct sample {
        double t = 0.0;
        glm::vec2 device_acc{0.0f};
        glm::vec2 grip_acc{0.0f};
        float excitation = 0.0f;
        float turn_abs = 0.0f;
        float turn_signed = 0.0f;
        float planarity = 0.0f;
        float gyro_rad_s = 0.0f;
    };

    struct estimate {
        std::optional<float> drift_deg;
        float absolute_deg = 0.0f;
        float confidence = 0.0f;
        float observability = 0.0f;
        float excitation = 0.0f;
        float one_sided = 0.0f;
    };

    yaw_estimator() : yaw_estimator(config{}) {}
    explicit yaw_estimator(const config& c);

    void configure(const config& c);
    const config& get_config() const { return _config; }

    void set_baseline(float deg) {
        _baseline_deg = deg;
        _baseline_set = true;
    }
    float baseline() const { return _baseline_deg; }
    bool baseline_set() const { return _baseline_set; }

    void clear_window();

    // An update with a non-finite reading, or one whose step is at most 1e-6 s,
    // changes nothing: one bad packet must not poison the filters.
    void update(const glm::vec3& grip_accel, const glm::quat& grip_orientation,
                const glm::vec3& device_velocity, float gyro_dps, float dt_s, double now_s);

    // Not read-only: a successful fit records the last absolute yaw.
    estimate measure();

    bool calibrate();
    void reset() {
        _baseline_deg = 0.0f;
        _baseline_set = false;
    }

    std::vector<fit_sample> recent(std::size_t n, double now_s) const;
    // The allocation-free form: `out` is refilled and keeps its capacity.
    void recent(std::size_t n, double now_s, std::vector<fit_sample>& out) const;
    double window_span_s() const;

    std::size_t size() const { return _count; }
    const sample& at(std::size_t i) const { return _ring[(_head + i) % _ring.size()]; }

private:
    void push(const sample& s);
    void pop_front();

    config _config;
    double _interval_s = 0.0;

    std::vector<sample> _ring;
    std::size_t _head = 0;
    std::size_t _count = 0;

    glm::vec3 _prev_velocity{0.0f};
    bool _prev_velocity_set = false;
    glm::vec2 _device_low{0.0f};
    glm::vec2 _device_band{0.0f};
    glm::vec2 _grip_low{0.0f};
    glm::vec2 _grip_band{0.0f};
    glm::vec2 _smoothed_velocity{0.0f};
    bool _smoothed_set = false;
    float _prev_direction = 0.0f;
    bool _prev_direction_set = false;
    float _turn_abs = 0.0f;
    float _turn_signed = 0.0f;
    float _moving = 0.0f;
    std::optional<double> _last_sample_t;

    float _baseline_deg = 0.0f;
    bool _baseline_set = false;
    float _last_absolute_deg = 0.0f;
    bool _last_absolute_set = false;

    // One measurement's scratch, kept between calls.
    std::vector<float> _weights;
    std::vector<float> _residuals;
    std::vector<float> _sorted;
};

}  // namespace korva::modules::yaw_alignment
