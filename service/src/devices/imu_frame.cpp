#include "devices/imu_frame.hpp"

#include <algorithm>
#include <cmath>

namespace korva::devices {
namespace {
constexpr float c = 0.70710677f;  // the float nearest sqrt(1/2)
}

std::string to_string(torvik_handedness h) {
    switch (h) {
        case torvik_handedness::unknown: return "unknown";
        case torvik_handedness::left: return "left";
        case torvik_handedness::right: return "right";
    }
    return std::to_string(static_cast<std::uint32_t>(h));
}

glm::quat imu_sensor_to_host(const glm::quat& s, torvik_handedness handedness) noexcept {
    const float w = s.w, x = s.x, y = s.y, z = s.z;
    if (handedness == torvik_handedness::left)
        return glm::quat(c * (w + y), -c * (x + z), c * (w - y), c * (z - x));
    return glm::quat(c * (w + y), c * (x + z), c * (y - w), c * (z - x));
}

glm::quat imu_host_to_sensor(const glm::quat& h, torvik_handedness handedness) noexcept {
    const float W = h.w, X = h.x, Y = h.y, Z = h.z;
    if (handedness == torvik_handedness::left)
        return glm::quat(c * (W + Y), -c * (X + Z), c * (W - Y), c * (Z - X));
    return glm::quat(c * (W - Y), c * (X - Z), c * (Y + W), c * (X + Z));
}

bool imu_orientation_valid(const protocol::quat_wxyz& q) noexcept {
    return std::all_of(q.begin(), q.end(), [](float f) { return std::isfinite(f); }) &&
           protocol::is_body_orientation_quaternion_valid(q);
}

bool imu_frame_compensation_applies(std::uint8_t mode, device_type type,
                                    std::uint8_t imu_orientation_protocol) noexcept {
    if (mode == 1) return true;
    if (mode == 2) return false;
    return type != device_type::pellan && imu_orientation_protocol <= 1;
}

}  // namespace korva::devices
