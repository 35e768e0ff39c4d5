#include "service/screensaver/path.hpp"

#include <cmath>

#include <glm/geometric.hpp>

#include "core/log.hpp"

namespace korva::service {

namespace {

bool almost_zero(float v) { return std::abs(v) < 1e-6f; }

bool finite(const glm::vec3& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Longer than any arm would ever travel one segment, and within 64 bits.
constexpr double k_max_segment_us = 1e15;

}  // namespace

path::path(std::vector<glm::vec3> points, float speed, float distracted_speed, bool loop,
           float distraction_threshold)
    : _points(std::move(points)),
      _speed(speed),
      _distracted_speed(distracted_speed),
      _distraction_threshold(distraction_threshold),
      _loop(loop) {}

bool path::initialize() {
    if (_initialized) return true;
    if (_points.size() < 2) {
        KORVA_WARNING("need at least 2 points to create a path. received only ({}): skipping...",
                      _points.size());
        return false;
    }
    // Out of range values would turn into times and positions that mean nothing.
    if (!std::isfinite(_distracted_speed) || !std::isfinite(_distraction_threshold)) {
        KORVA_WARNING("distracted_speed({}) and distraction_threshold({}) must be finite: skipping...",
                      _distracted_speed, _distraction_threshold);
        return false;
    }
    if (almost_zero(_distracted_speed)) {
        KORVA_WARNING("distracted_speed({}) cannot be zero: skipping...", _distracted_speed);
        return false;
    }
    if (_distracted_speed < 0.f) {
        KORVA_WARNING("distracted_speed({}) cannot be negative: skipping...", _distracted_speed);
        return false;
    }
    const std::size_t n = _points.size();
    _segment_starts.reserve(n);
    _segment_ends.reserve(n);
    _segment_directions.reserve(n);
    _segment_lengths.reserve(n);
    _segment_durations_us.reserve(n);
    bool ok = true;
    for (std::size_t i = 0; ok && i + 1 < n; ++i) ok = add_segment(_points[i], _points[i + 1]);
    if (ok && _loop) ok = add_segment(_points.back(), _points.front());
    if (!ok) {
        KORVA_WARNING("unable to add segment: skipping...");
        reset();
        return false;
    }
    _initialized = true;
    return true;
}

bool path::add_segment(glm::vec3 start, const glm::vec3& end) {
    if (!std::isfinite(_speed)) {
        KORVA_WARNING("speed({}) must be finite: skipping...", _speed);
        return false;
    }
    if (almost_zero(_speed)) {
        KORVA_WARNING("speed({}) cannot be zero: skipping...", _speed);
        return false;
    }
    if (_speed < 0.f) {
        KORVA_WARNING("speed({}) cannot be negative: skipping...", _speed);
        return false;
    }
    const glm::vec3 delta = end - start;
    const float length = glm::length(delta);
    if (!finite(start) || !finite(end) || !std::isfinite(length)) {
        KORVA_WARNING("segment points must be finite: skipping...");
        return false;
    }
    if (almost_zero(length)) {
        KORVA_WARNING("unable to get segment direction: skipping...");
        return false;
    }
    const float duration = length / (1e-6f * _speed);
    if (!(static_cast<double>(duration) < k_max_segment_us)) {
        KORVA_WARNING("segment duration({}us) out of range: skipping...", duration);
        return false;
    }
    const auto duration_us = static_cast<std::uint64_t>(duration);
    _total_duration_us += duration_us;
    _segment_starts.push_back(start);
    _segment_ends.push_back(end);
    _segment_directions.push_back(delta * (1.f / length));
    _segment_lengths.push_back(length);
    _segment_durations_us.push_back(duration_us);
    return true;
}

bool path::get_current_position(time_point start, time_point now, const glm::vec3& current,
                                glm::vec3& out, bool& distracted, bool& finished) const {
    if (!_initialized) return false;
    finished = false;
    // A start after now counts as the same time ago.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
    std::uint64_t elapsed = static_cast<std::uint64_t>(us);
    if (us < 0) elapsed = 0 - elapsed;
    // Nothing to travel: already there, and done.
    if (_total_duration_us == 0 || (!_loop && elapsed > _total_duration_us)) {
        finished = true;
        out = _segment_ends.back();
        return true;
    }
    if (_loop) elapsed %= _total_duration_us;
    out = _segment_ends.back();  // elapsed equal to the total: the end, not yet finished
    std::uint64_t segment_start = 0;
    for (std::size_t i = 0; i < _segment_durations_us.size(); ++i) {
        const std::uint64_t segment_end = segment_start + _segment_durations_us[i];
        if (elapsed < segment_end) {
            const float t = elapsed == segment_start
                                ? 0.f
                                : static_cast<float>(elapsed - segment_start) /
                                      static_cast<float>(_segment_durations_us[i]);
            out = _segment_starts[i] + _segment_directions[i] * (t * _segment_lengths[i]);
            break;
        }
        segment_start = segment_end;
    }
    distracted = is_distracted(out, current);
    if (distracted) {
        // In double, as the distraction test: a float length of a tiny step
        // underflows and the "unit" vector came out many times too long.
        const glm::dvec3 towards = glm::dvec3(out) - glm::dvec3(current);
        const double d = glm::length(towards);
        const glm::vec3 u = d > 0.0 ? glm::vec3(towards / d) : glm::vec3(0.f);
        KORVA_INFO("distracted with d({}), real({}, {}, {}), next({}, {}, {})", static_cast<float>(d), current.x,
                   current.y, current.z, out.x, out.y, out.z);
        out = current + u * _distracted_speed;
    }
    return true;
}

bool path::is_distracted(const glm::vec3& next, const glm::vec3& current) const {
    const double dx = next.x - current.x, dy = next.y - current.y, dz = next.z - current.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz) >= static_cast<double>(_distraction_threshold);
}

void path::reset() {
    _total_duration_us = 0;
    _segment_starts.clear();
    _segment_ends.clear();
    _segment_directions.clear();
    _segment_lengths.clear();
    _segment_durations_us.clear();
}

}  // namespace korva::service
