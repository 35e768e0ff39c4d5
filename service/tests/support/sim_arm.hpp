#pragma once

// Simulated arms that report what a test needs from their first answer on.

#include <cstdint>

#include "sim/torvik3.hpp"

namespace korva::test {

// The first byte of each force message the arm receives (end-effector force).
inline constexpr std::uint8_t k_cursor_force = 42;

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
