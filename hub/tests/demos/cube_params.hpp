#pragma once
// The cube demo's parameters as the panel starts it.

#include "demos/cube_sim.hpp"

namespace hub_test {

inline device_manager::demos::cube_sim::CubeParams panel_cube_params() {
    device_manager::demos::cube_sim::CubeParams p;
    p.stiffness = 100;
    p.inertia = 0.02;
    p.friction = 0.4;
    p.target_position = {0.55, 0, 0};
    p.friction_min_mult = 0.5;
    p.friction_max_mult = 2;
    p.mortar_depth = 0.01;
    return p;
}

}  // namespace hub_test
