#pragma once

// The JSON records of the yaw alignment module: a grip's configuration, the
// patch that changes it, and its status with the last estimate, the gate
// stack and the recent fit samples.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "core/json/meta.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "service/modules/yaw_alignment/yaw_estimator.hpp"

namespace korva::modules::yaw_alignment {

struct yaw_alignment_calibration {
    float baseline_deg = 0.0f;
    float device_yaw_deg = 0.0f;
    std::string source;  // device type name of the ground-truth arm
};
BOOST_DESCRIBE_STRUCT(yaw_alignment_calibration, (), (baseline_deg, device_yaw_deg, source))

struct yaw_alignment_config {
    bool enabled = false;
    yaw_alignment_calibration calibration;
};
BOOST_DESCRIBE_STRUCT(yaw_alignment_config, (), (enabled, calibration))

// Null reads as absent.
struct yaw_alignment_config_patch {
    std::optional<bool> enabled;
    std::optional<float> baseline_deg;
    std::optional<float> device_yaw_deg;
};
BOOST_DESCRIBE_STRUCT(yaw_alignment_config_patch, (), (enabled, baseline_deg, device_yaw_deg))

struct yaw_alignment_gates {
    bool excitation = false;
    bool observability = false;
    bool confidence = false;
    bool deadband = false;
    bool persistence = false;
    bool cooldown = false;
    bool still = false;
    bool buttons = false;
    bool calibration_button = false;
    bool firmware = false;
};
BOOST_DESCRIBE_STRUCT(yaw_alignment_gates, (),
                      (excitation, observability, confidence, deadband, persistence, cooldown,
                       still, buttons, calibration_button, firmware))

struct yaw_alignment_correction {
    float degrees = 0.0f;
    std::int64_t timestamp_us = 0;  // steady clock, when it was confirmed
};
BOOST_DESCRIBE_STRUCT(yaw_alignment_correction, (), (degrees, timestamp_us))

struct yaw_alignment_thresholds {
    float excitation_min = 0.0f;
    float obs_min = 0.0f;
    float confidence_min = 0.0f;
    float deadband_deg = 0.0f;
    float max_drift_deg = 170.0f;
    float persist_seconds = 0.0f;
    float cooldown_seconds = 0.0f;
    float still_gyro_dps_max = 0.0f;
    float button_release_hold_s = 0.0f;
};
BOOST_DESCRIBE_STRUCT(yaw_alignment_thresholds, (),
                      (excitation_min, obs_min, confidence_min, deadband_deg, max_drift_deg,
                       persist_seconds, cooldown_seconds, still_gyro_dps_max,
                       button_release_hold_s))

// The texts are the module's own constants, so building a status copies no
// text but the fit samples.
struct yaw_alignment_status {
    std::string_view state = "observing";  // or "armed"
    std::optional<float> drift_deg;
    float confidence = 0.0f;
    float observability = 0.0f;
    float excitation = 0.0f;
    std::string_view ground_truth;
    yaw_alignment_gates gates;
    std::optional<yaw_alignment_correction> last_correction;
    bool has_ready_correction = false;
    float ready_correction_deg = 0.0f;
    double ready_correction_age_s = -1.0;
    double last_attempt_age_s = -1.0;
    float gyro_dps = 0.0f;
    float still_gyro_dps_max = 0.0f;
    double persist_hold_s = 0.0;
    double since_applied_s = -1.0;
    double since_button_release_s = -1.0;
    std::int32_t buttons = 0;  // bit 0 a, bit 1 b, bit 2 c
    std::array<std::uint32_t, 3> button_presses{};
    yaw_alignment_thresholds thresholds;
    float mount_yaw_deg = 0.0f;
    std::string_view velocity_frame = "none";  // "session" or "device" once fed
    float absolute_deg = 0.0f;
    float win_seconds = 0.0f;
    float window_span_s = 0.0f;
    std::vector<fit_sample> fit_samples;
    std::string_view last_ack_status = "none";  // "ok", "rejected" or "lost"
    double last_ack_age_s = -1.0;
};

}  // namespace korva::modules::yaw_alignment

// A member whose value fails to read stays as it was: {"enabled":"yes"} must
// not switch a grip off. The members read before the error are kept.
template <>
struct korva::core::json::meta<korva::modules::yaw_alignment::yaw_alignment_config_patch> {
    using T = korva::modules::yaw_alignment::yaw_alignment_config_patch;
    template <class V>
    static void read_member(json::reader& r, std::optional<V>& member) {
        std::optional<V> value;
        r.read(value);
        if (r.ok()) member = value;
    }
    static void read(json::reader& r, T& p) {
        r.read_object([&](std::string_view key) {
            if (key == "enabled") return read_member(r, p.enabled);
            if (key == "baseline_deg") return read_member(r, p.baseline_deg);
            if (key == "device_yaw_deg") return read_member(r, p.device_yaw_deg);
            if (r.options().error_on_unknown_keys)
                return r.fail(error_code::unknown_key, key.data() - 1);
            r.skip_value();
        });
    }
};

// [age, grip x, grip y, device x, device y]
template <>
struct korva::core::json::meta<korva::modules::yaw_alignment::fit_sample> {
    static void write(json::writer& w, const korva::modules::yaw_alignment::fit_sample& s) {
        auto a = w.array();
        for (const float v : {s.age, s.grip_x, s.grip_y, s.device_x, s.device_y}) a.element(v);
    }
};

template <>
struct korva::core::json::meta<korva::modules::yaw_alignment::yaw_alignment_status> {
    using T = korva::modules::yaw_alignment::yaw_alignment_status;
    static constexpr auto fields = json::fields(
        "state", &T::state, "drift_deg", &T::drift_deg, "confidence", &T::confidence,
        "observability", &T::observability, "excitation", &T::excitation, "ground_truth",
        &T::ground_truth, "gates", &T::gates, "last_correction", &T::last_correction,
        "has_ready_correction", &T::has_ready_correction, "ready_correction_deg",
        &T::ready_correction_deg, "ready_correction_age_s", &T::ready_correction_age_s,
        "last_attempt_age_s", &T::last_attempt_age_s, "gyro_dps", &T::gyro_dps,
        "still_gyro_dps_max", &T::still_gyro_dps_max, "last_ack_status", &T::last_ack_status,
        "last_ack_age_s", &T::last_ack_age_s, "persist_hold_s", &T::persist_hold_s,
        "since_applied_s", &T::since_applied_s, "since_button_release_s",
        &T::since_button_release_s, "buttons", &T::buttons, "button_presses", &T::button_presses,
        "thresholds", &T::thresholds, "mount_yaw_deg", &T::mount_yaw_deg, "velocity_frame",
        &T::velocity_frame, "absolute_deg", &T::absolute_deg, "win_seconds", &T::win_seconds,
        "window_span_s", &T::window_span_s, "fit_samples", &T::fit_samples);
};
