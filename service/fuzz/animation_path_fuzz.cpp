// links: service
// Builds a path from the input's points, speeds, threshold and loop flag, then
// asks it for positions at the input's time pairs with the arm somewhere in
// the polyline's box: `initialize` refuses or succeeds, and every answer is
// finite and within that box grown by the step toward the path.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <glm/common.hpp>
#include <glm/vec3.hpp>

#include "core/log.hpp"
#include "service/screensaver/path.hpp"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

struct reader {
    const std::uint8_t* data;
    std::size_t size;
    template <class T>
    T take() {
        T v{};
        const std::size_t n = std::min(sizeof(T), size);
        std::memcpy(&v, data, n);
        data += n;
        size -= n;
        return v;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korva;
    static const bool quiet = [] {
        core::log::set_min_severity(static_cast<std::int32_t>(core::log::severity::FATAL));
        return true;
    }();
    (void)quiet;
    reader in{data, size};
    const std::size_t count = in.take<std::uint8_t>() % 7;
    std::vector<glm::vec3> points;
    for (std::size_t i = 0; i < count; ++i)
        points.emplace_back(in.take<float>(), in.take<float>(), in.take<float>());
    const float speed = in.take<float>();
    const float distracted_speed = in.take<float>();
    const float threshold = in.take<float>();
    const bool loop = (in.take<std::uint8_t>() & 1) != 0;
    service::path p{points, speed, distracted_speed, loop, threshold};
    if (!p.initialize()) {
        check(!p.initialized() && p.total_duration_us() == 0);
        return 0;
    }
    glm::vec3 lo = points.front(), hi = points.front();
    for (const auto& q : points) {
        lo = glm::min(lo, q);
        hi = glm::max(hi, q);
    }
    float scale = 1.f;
    for (int i = 0; i < 3; ++i) scale = std::max({scale, std::abs(lo[i]), std::abs(hi[i])});
    // A distracted step is the unit vector toward the path times the speed,
    // and the unit vector's float components may exceed 1 by an ulp.
    const float grow = distracted_speed * (1.f + 1e-6f) + 1e-5f * scale;
    while (in.size > 0) {
        using tp = service::path::time_point;
        const tp start{std::chrono::nanoseconds(in.take<std::int64_t>() >> 2)};
        const tp now{std::chrono::nanoseconds(in.take<std::int64_t>() >> 2)};
        glm::vec3 current;
        for (int i = 0; i < 3; ++i)
            current[i] = static_cast<float>(
                lo[i] + (static_cast<double>(hi[i]) - lo[i]) * (in.take<std::uint8_t>() / 255.0));
        glm::vec3 out;
        bool distracted = false, finished = false;
        check(p.get_current_position(start, now, current, out, distracted, finished));
        for (int i = 0; i < 3; ++i) {
            check(std::isfinite(out[i]));
            check(out[i] >= lo[i] - grow && out[i] <= hi[i] + grow);
        }
    }
    return 0;
}
