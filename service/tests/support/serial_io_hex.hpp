#pragma once

#include <cstddef>
#include <set>
#include <string>

#include "sim/scripted_device.hpp"

namespace korva::test {

// The messages a simulated device received, each as the serial I/O log shows
// what it sent: its first 64 bytes in lower-case hex.
inline std::set<std::string> received_hex(const sim::scripted_device& device) {
    static constexpr char digits[] = "0123456789abcdef";
    std::set<std::string> out;
    for (const auto& message : device.received()) {
        std::string hex;
        for (std::size_t i = 0; i < message.size() && i < 64; ++i) {
            hex += digits[message[i] >> 4];
            hex += digits[message[i] & 0x0F];
        }
        out.insert(std::move(hex));
    }
    return out;
}

}  // namespace korva::test
