// links: service
// Bytes as a sequence of yaw estimator operations: updates with arbitrary
// readings (non-finite ones too), steps and times that may go back, and
// measures, reconfigurations and baselines between them. The window never
// outgrows its length at the sample rate, and every estimate is finite with
// its drift in [-180, 180).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "service/modules/yaw_alignment/yaw_estimator.hpp"

namespace {

using korva::modules::yaw_alignment::yaw_estimator;

void check(bool condition, int line) {
    if (condition) return;
    std::fprintf(stderr, "check failed at line %d\n", line);
    __builtin_trap();
}

struct input {
    const std::uint8_t* data;
    std::size_t size;

    std::uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    // Mostly moderate values, sometimes the awkward ones.
    float value() {
        const std::uint8_t tag = byte();
        const auto raw = static_cast<std::int16_t>(byte() | (byte() << 8));
        switch (tag % 16) {
        case 0: return std::numeric_limits<float>::quiet_NaN();
        case 1: return std::numeric_limits<float>::infinity();
        case 2: return -std::numeric_limits<float>::infinity();
        case 3: return 0.0f;
        case 4: return static_cast<float>(raw) * 1e3f;
        default: return static_cast<float>(raw) / 1000.0f;
        }
    }
    float step() {
        switch (byte() % 8) {
        case 0: return 0.0f;
        case 1: return 1e-6f;
        case 2: return 2e-6f;
        case 3: return value();
        default: return 0.02f;
        }
    }
};

void check_estimate(const yaw_estimator::estimate& e) {
    check(std::isfinite(e.absolute_deg) && std::isfinite(e.confidence) &&
              std::isfinite(e.observability) && std::isfinite(e.excitation) &&
              std::isfinite(e.one_sided),
          __LINE__);
    if (e.drift_deg) check(*e.drift_deg >= -180.0f && *e.drift_deg < 180.0f, __LINE__);
}

double bound(const yaw_estimator::config& c) {
    return static_cast<double>(c.win_seconds) * static_cast<double>(c.sample_hz) + 2.0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    input in{data, size};
    yaw_estimator::config c;
    c.win_seconds = 0.1f + static_cast<float>(in.byte() % 100) / 10.0f;
    c.sample_hz = 1.0f + static_cast<float>(in.byte() % 60);
    yaw_estimator e(c);
    double limit = bound(c);
    double now = 100.0;
    double newest = -1.0;

    while (in.size > 0) {
        switch (in.byte() % 8) {
        case 0:
        case 1:
        case 2:
        case 3: {
            const glm::vec3 acc{in.value(), in.value(), in.value()};
            const glm::quat q(in.value(), in.value(), in.value(), in.value());
            const glm::vec3 vel{in.value(), in.value(), in.value()};
            const float gyro = in.value();
            const float dt = in.step();
            now += static_cast<double>(static_cast<std::int8_t>(in.byte())) / 50.0;
            e.update(acc, q, vel, gyro, dt, now);
            if (e.size() > 0 && e.at(e.size() - 1).t != newest) {
                newest = e.at(e.size() - 1).t;
                limit = bound(e.get_config());  // an append prunes to the current length
            }
            check(static_cast<double>(e.size()) <= limit, __LINE__);
            break;
        }
        case 4: check_estimate(e.measure()); break;
        case 5: {
            auto next = e.get_config();
            next.win_seconds = 0.1f + static_cast<float>(in.byte() % 100) / 10.0f;
            // The module reconfigures the window length and the frame, never
            // the sample rate: samples already in were spaced by this one.
            next.excitation_ref = static_cast<float>(in.byte()) / 50.0f;
            next.device_yaw_deg = in.value();
            if (!std::isfinite(next.device_yaw_deg)) next.device_yaw_deg = 0.0f;
            e.configure(next);
            limit = std::max(limit, bound(next));
            break;
        }
        case 6: {
            const float baseline = in.value();
            if (std::isfinite(baseline)) e.set_baseline(baseline);
            e.calibrate();
            break;
        }
        default:
            e.clear_window();
            newest = -1.0;
            break;
        }
        std::size_t samples = e.recent(60, now).size();
        check(samples <= std::min<std::size_t>(60, e.size()), __LINE__);
    }
    check_estimate(e.measure());
    return 0;
}
