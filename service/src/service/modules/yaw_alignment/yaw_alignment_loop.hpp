#pragma once

// The arithmetic of the correction loop, apart from the devices: which gates
// an estimate passes, how many feeds make a lasting drift, and which
// absolute heading a correction writes.

#include <cstdint>
#include <optional>

#include <glm/ext/quaternion_float.hpp>

#include "service/modules/yaw_alignment/yaw_estimator.hpp"

namespace korva::modules::yaw_alignment {

struct settings_snapshot;

namespace loop {

// Unanswered heading sets count as lost after this long (strictly more).
inline constexpr double k_lost_after_s = 5.0;
inline constexpr double k_attempt_spacing_s = 0.5;
// A correction is abandoned this long after its first attempt (strictly more).
inline constexpr double k_abandon_after_s = 10.0;
inline constexpr std::int64_t k_abandon_log_interval_ms = 5000;
inline constexpr float k_max_drift_deg = 170.0f;
inline constexpr double k_mount_poll_s = 0.5;
// Two rotations whose absolute dot product is at least this are the same.
inline constexpr float k_same_rotation = 0.99999f;
inline constexpr double k_calibration_long_hold_s = 1.0;
inline constexpr double k_calibration_release_hold_s = 1.5;
// A turn between two feeds faster than this is the handle resetting its heading.
inline constexpr float k_heading_reset_dps = 2000.0f;
// Below this horizontal length the pen axis gives no heading.
inline constexpr float k_vertical_limit = 0.2f;

// Into [-180, 180).
float wrap_deg(float deg) noexcept;

// The gates an estimate passes on its own, and the drift the loop uses (0
// without a valid estimate).
struct estimate_gates {
    bool valid = false;
    bool excitation = false;
    bool observability = false;
    bool confidence = false;
    bool deadband = false;
    float drift_deg = 0.0f;
    // Valid and every one of the four.
    bool holds() const noexcept {
        return valid && excitation && observability && confidence && deadband;
    }
};
estimate_gates evaluate(const yaw_estimator::estimate& e, const settings_snapshot& s) noexcept;

// Consecutive held feeds before a drift counts as lasting: at least one.
std::int32_t feeds_to_persist(float persist_seconds, float feed_hz) noexcept;

// The heading the handle reports, from the pen's long (Y) axis projected on
// the floor; none when the pen stands too close to vertical.
std::optional<float> reported_heading_deg(const glm::quat& orientation) noexcept;

// The absolute heading that removes `gain` of the drift; an ossery handle
// turns the other way.
float heading_target_deg(float drift_deg, float gain, float reported_deg, bool ossery) noexcept;

}  // namespace loop
}  // namespace korva::modules::yaw_alignment
