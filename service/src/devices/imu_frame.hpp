#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include <glm/ext/quaternion_float.hpp>

#include "devices/types.hpp"
#include "protocol/firmware/torvik3/protocol.hpp"

namespace korva::devices {

// 0 unknown, 1 left, 2 right.
enum class torvik_handedness : std::uint32_t { unknown = 0, left = 1, right = 2 };
// "unknown", "left", "right", or the number of any other value.
std::string to_string(torvik_handedness h);

// The orientation sensor's frame differs from the host's on protocol-1 arms;
// these undo each other exactly for each handedness.
glm::quat imu_sensor_to_host(const glm::quat& sensor, torvik_handedness handedness) noexcept;
glm::quat imu_host_to_sensor(const glm::quat& host, torvik_handedness handedness) noexcept;

// All zeros and the identity are what an arm without data sends; a
// non-finite component is no orientation either.
bool imu_orientation_valid(const protocol::quat_wxyz& wxyz) noexcept;

// Whether the remap applies, for the compensation mode (0 auto, 1 on, 2 off).
bool imu_frame_compensation_applies(std::uint8_t mode, device_type type,
                                    std::uint8_t imu_orientation_protocol) noexcept;

}  // namespace korva::devices

template <>
struct fmt::formatter<korva::devices::torvik_handedness> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(korva::devices::torvik_handedness h, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(korva::devices::to_string(h), ctx);
    }
};
