#pragma once

// The gel demo's grid at rest.

#include <array>
#include <cstddef>
#include <vector>

namespace device_manager::demos::gel_runner {

struct RestGrid {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<std::array<double, 3>> nodes;  // row by row
};

// 10 by 10 nodes 0.1 apart, centred on the origin in the x-z plane.
RestGrid rest_grid();

}  // namespace device_manager::demos::gel_runner
