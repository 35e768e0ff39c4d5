#pragma once

// The cube demo's parameter record.

#include <array>

namespace device_manager::demos::cube_sim {

struct CubeParams {
    double stiffness = 0;
    double inertia = 0;
    double friction = 0;
    bool haptics_disabled = false;
    std::array<double, 3> target_position{};
    double friction_min_mult = 0;
    double friction_max_mult = 0;
    double mortar_depth = 0;
    double slope_bias = 0;
};

}  // namespace device_manager::demos::cube_sim
