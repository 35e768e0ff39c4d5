// The two orientation filters of the wireless grip, run on every status
// update under the state mutex: a one-euro filter per quaternion component,
// then the gyro-adaptive smoothing.

#include <algorithm>
#include <cmath>
#include <numbers>

#include <glm/gtc/quaternion.hpp>

#include "devices/wireless_sarn_grip.hpp"

namespace korva::devices {

glm::quat wireless_sarn_grip::adaptive_filter_step(const glm::quat& p, glm::quat q, float dt,
                                                   float gyro_dps,
                                                   const adaptive_filter_config& c) noexcept {
    // q and -q are the same rotation; take the one on the short path.
    if (glm::dot(p, q) < 0.0f) q = -q;
    float cutoff = c.min_cutoff_hz + c.beta * std::fabs(gyro_dps);
    cutoff = c.max_cutoff_hz > c.min_cutoff_hz ? std::clamp(cutoff, c.min_cutoff_hz, c.max_cutoff_hz)
                                               : c.min_cutoff_hz;
    const float tau = 1.0f / (2.0f * std::numbers::pi_v<float> * cutoff);
    const float alpha = 1.0f / (1.0f + tau / std::max(dt, 0.0001f));
    const glm::quat r(p.w + alpha * (q.w - p.w), p.x + alpha * (q.x - p.x),
                      p.y + alpha * (q.y - p.y), p.z + alpha * (q.z - p.z));
    const float length = std::sqrt(glm::dot(r, r));
    if (!(length >= 0.000001f)) return q;
    return glm::quat(r.w / length, r.x / length, r.y / length, r.z / length);
}

void wireless_sarn_grip::apply_filters_locked(std::chrono::steady_clock::time_point now) {
    auto& o = _state.orientation;

    if (_state.orientation_filter_enabled) {
        // A steady epoch; the stream restarts the filters after a pause, and
        // a long stream moves the epoch along so float seconds stay fine.
        using seconds = std::chrono::duration<double>;
        const bool restart = !_filter_epoch || now < _filter_last_sample ||
                             seconds(now - _filter_last_sample).count() > k_filter_gap_s;
        if (restart) {
            for (auto& f : _component_filters) f.initialize();
            _filter_epoch = now;
        } else if (const double age = seconds(now - *_filter_epoch).count();
                   age > k_filter_rebase_s) {
            for (auto& f : _component_filters)
                f.t_prev = static_cast<float>(static_cast<double>(f.t_prev) - age);
            _filter_epoch = now;
        }
        _filter_last_sample = now;
        const auto t = static_cast<float>(seconds(now - *_filter_epoch).count());
        o.w = _component_filters[0].apply(o.w, t);
        o.x = _component_filters[1].apply(o.x, t);
        o.y = _component_filters[2].apply(o.y, t);
        o.z = _component_filters[3].apply(o.z, t);
    }

    if (!settings::s_adaptive_filter_enabled.load()) {
        _adaptive_previous_s = -1.0;
        return;
    }
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch());
    const double t = static_cast<double>(us.count()) * 1e-6;
    const double dt = t - _adaptive_previous_s;
    if (_adaptive_previous_s < 0.0 || dt <= 0.0 || dt > k_filter_gap_s) {
        _adaptive_previous = o;
    } else {
        o = adaptive_filter_step(_adaptive_previous, o, static_cast<float>(dt),
                                 _state.angular_rate_dps,
                                 {settings::s_adaptive_min_cutoff_hz.load(),
                                  settings::s_adaptive_beta.load(),
                                  settings::s_adaptive_max_cutoff_hz.load()});
        _adaptive_previous = o;
    }
    _adaptive_previous_s = t;
}

}  // namespace korva::devices
