#pragma once

// Simulated arms that report what a test needs from their first answer on.

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sim/torvik3.hpp"

namespace korva::test {

// The first byte of each force message the arm receives (end-effector force).
inline constexpr std::uint8_t k_cursor_force = 42;

// The cursor forces the arm has been sent, in order.
inline std::vector<std::array<float, 3>> cursor_forces(sim::torvik3& arm) {
    std::vector<std::array<float, 3>> out;
    for (const auto& m : arm.device().received()) {
        if (m.size() < 13 || m[0] != k_cursor_force) continue;
        std::array<float, 3> f{};
        std::memcpy(f.data(), m.data() + 1, sizeof f);
        out.push_back(f);
    }
    return out;
}

// A Torvik3 (model 1; the simulator's default model is a Torvik3X) with this firmware.
inline sim::torvik3::info torvik3_info(std::uint8_t fw_major, std::uint8_t fw_minor) {
    sim::torvik3::info info;
    info.model = 1;
    info.fw_major = fw_major;
    info.fw_minor = fw_minor;
    return info;
}

// That arm, set up before whatever is declared after it starts.
struct torvik3_with_firmware : sim::torvik3 {
    torvik3_with_firmware(std::uint8_t fw_major, std::uint8_t fw_minor) {
        set_info(torvik3_info(fw_major, fw_minor));
    }
};

}  // namespace korva::test
