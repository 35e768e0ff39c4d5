#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include <glm/vec3.hpp>

namespace korva::service {

// A timed polyline an arm follows under position control. Time is the
// caller's: one path serves any number of runs, each from its own start.
class path {
public:
    using time_point = std::chrono::steady_clock::time_point;

    path() = default;
    path(std::vector<glm::vec3> points, float speed, float distracted_speed, bool loop,
         float distraction_threshold);

    // Builds the segments once; true when built (now or before).
    bool initialize();
    bool add_segment(glm::vec3 start, const glm::vec3& end);
    // Where the arm should be `now` on a run begun at `start`; when the arm at
    // `current` has strayed, a short step from it toward that point instead.
    // False only while not initialized.
    bool get_current_position(time_point start, time_point now, const glm::vec3& current,
                              glm::vec3& out, bool& distracted, bool& finished) const;
    bool is_distracted(const glm::vec3& next, const glm::vec3& current) const;
    void reset();

    bool initialized() const noexcept { return _initialized; }
    std::uint64_t total_duration_us() const noexcept { return _total_duration_us; }
    const std::vector<glm::vec3>& points() const noexcept { return _points; }

private:
    bool _initialized = false;
    std::vector<glm::vec3> _points;
    float _speed = 0.05f;             // m/s
    float _distracted_speed = 0.01f;  // m, the step toward the path
    float _distraction_threshold = 0.02f;  // m
    bool _loop = true;
    // 64-bit: a loop runs for hours.
    std::uint64_t _total_duration_us = 0;
    std::vector<glm::vec3> _segment_starts;
    std::vector<glm::vec3> _segment_ends;
    std::vector<glm::vec3> _segment_directions;
    std::vector<float> _segment_lengths;
    std::vector<std::uint64_t> _segment_durations_us;
};

}  // namespace korva::service
