#pragma once
// The snapshots recorded from the built service with a simulated arm and
// wireless grip (record_snapshots.cpp makes them again), a text a line.

#include <fstream>
#include <string>
#include <vector>

#ifndef KORVA_HUB_TEST_DIR
#error "KORVA_HUB_TEST_DIR names the hub's test sources"
#endif

namespace hub_test {

inline std::vector<std::string> recorded_snapshots(const std::string& name) {
    std::ifstream in(std::string(KORVA_HUB_TEST_DIR) + "/hid/manager/snapshots/" + name, std::ios::binary);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// The stroke's lines: 1 mm above the floor, 2 mm into it, ten steps of 1 mm
// along x at 5 cm/s, 5 mm above it.
inline constexpr std::size_t stroke_above = 0, stroke_into = 1, stroke_along = 2, stroke_lifted = 12;

}  // namespace hub_test
