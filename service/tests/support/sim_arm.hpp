#pragma once

// Simulated arms that report what a test needs from their first answer on.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sim/torvik3.hpp"

namespace korva::test {

// The id a simulated arm answers with unless told otherwise, as routes name it.
inline std::string arm_id() {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", sim::torvik3::info{}.id);
    return text;
}

// The first byte of each force message the arm receives (end-effector force).
inline constexpr std::uint8_t k_cursor_force = 42;

// The cursor forces the arm has been sent, in order, read as they come: each
// read copies only the messages since the last one. A test that polls the
// whole log instead copies it, under the simulator's lock, at every poll.
class cursor_force_log {
public:
    explicit cursor_force_log(sim::torvik3& arm) : _arm(&arm) {}
    const std::vector<std::array<float, 3>>& read() {
        _messages.clear();
        _at.clear();
        _arm->device().received_since(_seen, _messages, _at);
        _seen += _messages.size();
        for (const auto& m : _messages) {
            if (m.size() < 13 || m[0] != k_cursor_force) continue;
            std::array<float, 3> f{};
            std::memcpy(f.data(), m.data() + 1, sizeof f);
            _forces.push_back(f);
        }
        return _forces;
    }

private:
    sim::torvik3* _arm;
    std::size_t _seen = 0;
    std::vector<std::vector<std::uint8_t>> _messages;
    std::vector<std::chrono::steady_clock::time_point> _at;
    std::vector<std::array<float, 3>> _forces;
};

// The cursor forces of each arm a test drives, in doubles; each read of an
// arm copies only what it was sent since the last.
class arm_force_logs {
public:
    const std::vector<std::array<double, 3>>& of(sim::torvik3& arm) {
        auto& [log, out] = _logs.try_emplace(&arm, cursor_force_log(arm), std::vector<std::array<double, 3>>{})
                               .first->second;
        const auto& all = log.read();
        for (std::size_t i = out.size(); i < all.size(); ++i) out.push_back({all[i][0], all[i][1], all[i][2]});
        return out;
    }

private:
    std::map<const sim::torvik3*, std::pair<cursor_force_log, std::vector<std::array<double, 3>>>> _logs;
};

// The cursor forces the arm has been sent so far, in order.
inline std::vector<std::array<float, 3>> cursor_forces(sim::torvik3& arm) { return cursor_force_log(arm).read(); }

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
