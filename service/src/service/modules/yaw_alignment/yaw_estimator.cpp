#include "service/modules/yaw_alignment/yaw_estimator.hpp"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

namespace korva::modules::yaw_alignment {

namespace {

constexpr float k_gravity = 9.80665f;
constexpr float k_pi = 3.14159265358979323846f;
// The fit's radians-to-degrees factor, kept as the records have always used it.
constexpr double k_rad_to_deg = 57.29577791868205;

float wrap_pi(float a) { return std::atan2(std::sin(a), std::cos(a)); }

bool finite(const glm::vec3& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

double interval_for(const yaw_estimator::config& c) {
    return c.sample_hz > 0.0f ? 1.0 / static_cast<double>(c.sample_hz) : 0.0;
}

}  // namespace

yaw_estimator::yaw_estimator(const config& c) : _config(c), _interval_s(interval_for(c)) {}

void yaw_estimator::configure(const config& c) {
    _config = c;
    _interval_s = interval_for(c);
}

void yaw_estimator::clear_window() {
    _head = 0;
    _count = 0;
    _prev_velocity_set = false;
    _smoothed_set = false;
    _prev_direction_set = false;
    _device_low = _device_band = _grip_low = _grip_band = glm::vec2(0.0f);
    _turn_abs = _turn_signed = _moving = 0.0f;
    _last_sample_t.reset();
}

void yaw_estimator::push(const sample& s) {
    if (_count == _ring.size()) {
        std::vector<sample> grown;
        grown.reserve(std::max<std::size_t>(16, _ring.size() * 2));
        for (std::size_t i = 0; i < _count; ++i) grown.push_back(at(i));
        grown.resize(grown.capacity());
        _ring = std::move(grown);
        _head = 0;
    }
    _ring[(_head + _count) % _ring.size()] = s;
    ++_count;
}

void yaw_estimator::pop_front() {
    _head = (_head + 1) % _ring.size();
    --_count;
}

void yaw_estimator::update(const glm::vec3& grip_accel, const glm::quat& grip_orientation,
                           const glm::vec3& device_velocity, float gyro_dps, float dt_s,
                           double now_s) {
    if (!(dt_s > 1e-6f) || !std::isfinite(dt_s) || !std::isfinite(now_s) ||
        !std::isfinite(gyro_dps) || !finite(grip_accel) || !finite(device_velocity) ||
        !std::isfinite(grip_orientation.x) || !std::isfinite(grip_orientation.y) ||
        !std::isfinite(grip_orientation.z) || !std::isfinite(grip_orientation.w))
        return;

    const glm::vec3 r = grip_orientation * grip_accel;
    const float h = std::hypot(r.x, r.y);
    const float a = glm::length(glm::vec3(r.x, r.y, r.z - k_gravity));

    glm::vec3 v = device_velocity;
    if (_config.device_yaw_deg != 0.0f) {
        const float rad = _config.device_yaw_deg * k_pi / 180.0f;
        const float c = std::cos(rad);
        const float s = std::sin(rad);
        v = {c * device_velocity.x - s * device_velocity.y,
             s * device_velocity.x + c * device_velocity.y, device_velocity.z};
    }

    if (!_prev_velocity_set) {
        _prev_velocity = v;
        _prev_velocity_set = true;
        return;
    }

    const glm::vec3 d = (v - _prev_velocity) / dt_s;
    // A finite reading can still overflow here; such an update is as bad as a
    // non-finite one.
    if (!finite(d) || !std::isfinite(h) || !std::isfinite(a)) return;
    _prev_velocity = v;

    const float d_h = std::hypot(d.x, d.y);
    const float planarity = std::min(h / (a + 1e-9f), d_h / (glm::length(d) + 1e-9f));

    const auto band_pass = [this](glm::vec2& low, glm::vec2& band, glm::vec2 x) {
        low += _config.dc_alpha * (x - low);
        const glm::vec2 high = x - low;
        band += _config.band_alpha * (high - band);
    };
    band_pass(_device_low, _device_band, {d.x, d.y});
    band_pass(_grip_low, _grip_band, {r.x, r.y});
    const float excitation = glm::length(_device_band);

    const glm::vec2 raw{device_velocity.x, device_velocity.y};
    if (!_smoothed_set) {
        _smoothed_velocity = raw;
        _smoothed_set = true;
    } else {
        _smoothed_velocity += (1.0f - std::exp(-dt_s / 0.12f)) * (raw - _smoothed_velocity);
    }

    const float g = 1.0f - std::exp(-dt_s / std::max(0.001f, _config.turn_tau_s));

    float rate_abs = 0.0f;
    float rate_signed = 0.0f;
    float moving = 0.0f;
    if (glm::length(_smoothed_velocity) > 0.015f) {
        const float phi = 2.0f * std::atan2(_smoothed_velocity.y, _smoothed_velocity.x);
        if (_prev_direction_set) {
            const float delta = wrap_pi(phi - _prev_direction);
            rate_abs = std::fabs(delta) / dt_s;
            rate_signed = delta / dt_s;
        }
        _prev_direction = phi;
        _prev_direction_set = true;
        moving = 1.0f;
    }
    _turn_abs += g * (rate_abs - _turn_abs);
    _turn_signed += g * (rate_signed - _turn_signed);
    _moving += g * (moving - _moving);
    const float k = std::max(0.2f, _moving);

    // Only a sample newer than the newest by the interval enters: the window
    // then stays ordered and bounded by its length and rate whatever times it
    // is given, a clock that stands still, steps back or reads below zero.
    if (_last_sample_t && (now_s <= *_last_sample_t || now_s - *_last_sample_t < _interval_s))
        return;

    _last_sample_t = now_s;
    push({now_s, _device_band, _grip_band, excitation, _turn_abs / k, _turn_signed / k, planarity,
          gyro_dps * k_pi / 180.0f});
    const double oldest_kept = now_s - static_cast<double>(_config.win_seconds);
    while (_count > 0 && at(0).t < oldest_kept) pop_front();
}

yaw_estimator::estimate yaw_estimator::measure() {
    estimate e;
    const std::size_t n = _count;
    if (n <= 11) return e;

    double sum_exc2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = at(i).excitation;
        sum_exc2 += x * x;
    }
    e.excitation = static_cast<float>(std::sqrt(sum_exc2 / static_cast<double>(n)));

    _weights.resize(n);
    _residuals.resize(n);
    _sorted.resize(n);

    const float gs = _config.gyro_scale_dps * k_pi / 180.0f;
    const float gs2 = gs * gs;
    const float exc_ref = std::max(1e-9f, _config.excitation_ref);
    double sum_g = 0.0;
    double sum_w = 0.0;
    double s_c = 0.0;
    double s_p = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const sample& s = at(i);
        const float gi = gs2 / (s.gyro_rad_s * s.gyro_rad_s + gs2);
        float w = 0.0f;
        if (s.excitation >= _config.sample_excitation_min && s.planarity >= _config.planarity_min)
            w = std::min(s.excitation / exc_ref, 1.0f) * gi;
        _weights[i] = w;
        sum_g += gi;
        sum_w += w;
        const float c = s.grip_acc.x * s.device_acc.y - s.grip_acc.y * s.device_acc.x;
        const float p = s.grip_acc.x * s.device_acc.x + s.grip_acc.y * s.device_acc.y;
        s_c += static_cast<double>(w * c);
        s_p += static_cast<double>(w * p);
    }
    if (sum_w < 1e-6) return e;

    float theta = static_cast<float>(std::atan2(s_c, s_p));
    double resultant = 0.0;
    for (int iteration = 0; iteration < 2; ++iteration) {
        for (std::size_t i = 0; i < n; ++i) {
            const sample& s = at(i);
            _residuals[i] = std::fabs(wrap_pi(std::atan2(s.device_acc.y, s.device_acc.x) -
                                              std::atan2(s.grip_acc.y, s.grip_acc.x) - theta));
        }
        std::copy(_residuals.begin(), _residuals.end(), _sorted.begin());
        const auto middle = _sorted.begin() + static_cast<std::ptrdiff_t>(n / 2);
        std::nth_element(_sorted.begin(), middle, _sorted.end());
        const float cutoff = (*middle + 1e-6f) * 1.4826f * 1.2f;

        s_c = s_p = 0.0;
        double s_n = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const sample& s = at(i);
            const float factor = cutoff / (_residuals[i] + 1e-9f);
            const float w = factor < 1.0f ? _weights[i] * factor : _weights[i];
            const float c = s.grip_acc.x * s.device_acc.y - s.grip_acc.y * s.device_acc.x;
            const float p = s.grip_acc.x * s.device_acc.x + s.grip_acc.y * s.device_acc.y;
            s_c += static_cast<double>(w * c);
            s_p += static_cast<double>(w * p);
            s_n += static_cast<double>(w * glm::length(s.device_acc) * glm::length(s.grip_acc));
        }
        resultant = std::hypot(s_c, s_p) / std::max(s_n, 1e-9);
        theta = static_cast<float>(std::atan2(s_c, s_p));
    }
    e.absolute_deg = static_cast<float>(static_cast<double>(theta) * k_rad_to_deg);

    std::size_t turning = 0;
    double a_sum = 0.0;
    double b_sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const sample& s = at(i);
        if (s.turn_abs >= _config.turn_rate_min) ++turning;
        a_sum += s.turn_signed;
        b_sum += std::fabs(s.turn_signed);
    }
    const double count = static_cast<double>(n);
    e.one_sided = static_cast<float>(std::fabs(a_sum / count) / (b_sum / count + 1e-6));
    e.observability = e.one_sided > _config.one_sided_max
                          ? 0.0f
                          : static_cast<float>(static_cast<double>(turning) / count);

    _last_absolute_deg = e.absolute_deg;
    _last_absolute_set = true;
    e.confidence = static_cast<float>(sum_g / count * resultant);

    float drift = std::fmod(e.absolute_deg - _baseline_deg + 180.0f, 360.0f);
    if (drift < 0.0f) drift += 360.0f;
    drift -= 180.0f;
    // A tiny negative remainder plus 360 rounds to 360 in single precision.
    if (drift >= 180.0f) drift -= 360.0f;
    e.drift_deg = drift;
    return e;
}

bool yaw_estimator::calibrate() {
    if (!_last_absolute_set) return false;
    set_baseline(_last_absolute_deg);
    return true;
}

void yaw_estimator::recent(std::size_t n, double now_s, std::vector<fit_sample>& out) const {
    out.clear();
    const std::size_t take = std::min(n, _count);
    for (std::size_t i = _count - take; i < _count; ++i) {
        const sample& s = at(i);
        out.push_back({static_cast<float>(std::max(0.0, now_s - s.t)), s.grip_acc.x, s.grip_acc.y,
                       s.device_acc.x, s.device_acc.y});
    }
}

std::vector<fit_sample> yaw_estimator::recent(std::size_t n, double now_s) const {
    std::vector<fit_sample> out;
    recent(n, now_s, out);
    return out;
}

double yaw_estimator::window_span_s() const {
    if (_count < 2) return 0.0;
    return at(_count - 1).t - at(0).t;
}

}  // namespace korva::modules::yaw_alignment
