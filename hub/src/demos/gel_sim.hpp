#pragma once

// The gel sheet's physics: beads that carry a position and an orientation,
// joined by links that resist stretching, bending and twisting, advanced by
// semi-implicit Euler steps (velocities first, then positions).

#include <cstddef>
#include <vector>

#include "demos/vec3.hpp"

namespace device_manager::demos::gel_sim {

using demos::Vec3;

// A rotation as its three columns: the local axes in the scene frame.
struct Mat3 {
    Vec3 x{1, 0, 0};
    Vec3 y{0, 1, 0};
    Vec3 z{0, 0, 1};
};

struct Node {
    Vec3 position;
    Vec3 velocity;
    Vec3 force;           // accumulated during a step
    Vec3 external_force;  // written by the caller before a step, never cleared by it
    Vec3 acceleration;
    Vec3 angular_acceleration;
    Vec3 angular_velocity;  // rad/s, scene frame
    Vec3 torque;
    Mat3 orientation;
    Mat3 next_orientation;
    Vec3 next_position;
    double mass = 0.002;
    double radius = 0.05;
    double linear_damping = 2.5;
    double angular_damping = 0.6;
    double inertia = 0.4 * 0.002 * 0.05 * 0.05;  // solid sphere of the defaults
    bool pinned = false;
    bool gravity_enabled = true;
};

struct Link {
    std::size_t a = 0, b = 0;
    double rest_length = 0;
    Vec3 rest_dir_a;  // b's offset from a at rest, in a's frame
    Vec3 rest_dir_b;  // a's offset from b at rest, in b's frame
    Vec3 ref_a;       // a unit perpendicular of the link at rest, in a's frame
    Vec3 ref_b;
    bool bends = true;
};

// What one link adds to its nodes in a step, in the order it adds them.
struct LinkPush {
    Vec3 stretch, torque_a, force_a, torque_b, force_b, twist;
    bool acts = false, bends = false, bend_a = false, bend_b = false;
};

struct GelSim {
    std::vector<Node> nodes;
    std::vector<Link> links;
    Vec3 gravity;
    double stiffness = 0;
    double bend_stiffness = 0;
    double twist_stiffness = 0;
    // The step's own: for each link the earlier one create_grid made the same
    // (an edge two cells share), or no_twin; and every link's last push.
    static constexpr std::size_t no_twin = static_cast<std::size_t>(-1);
    std::vector<std::size_t> link_twins;
    std::vector<LinkPush> link_pushes;
};

// Node (i, j) is nodes[i * cols + j]; rows advance along x, columns along z.
// Every cell adds its four edges, so interior edges are stored twice.
void create_grid(GelSim& sim, std::size_t rows, std::size_t cols, Vec3 origin, double spacing);
void step(GelSim& sim, double dt);

// The orientation as a quaternion x, y, z, w.
using demos::Quat;
Quat to_quaternion(const Mat3& m) noexcept;

}  // namespace device_manager::demos::gel_sim
