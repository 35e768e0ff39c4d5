#include "demos/gel_sim.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace device_manager::demos::gel_sim {

namespace {

// A zero vector stays zero rather than turning into NaN.
Vec3 normalise(Vec3 a) {
    const double l = length(a);
    return l > 0 ? a / l : Vec3{};
}

Vec3 operator*(const Mat3& m, Vec3 v) { return m.x * v.x + m.y * v.y + m.z * v.z; }
Vec3 transpose_times(const Mat3& m, Vec3 v) { return {dot(m.x, v), dot(m.y, v), dot(m.z, v)}; }
Mat3 operator*(const Mat3& a, const Mat3& b) { return {a * b.x, a * b.y, a * b.z}; }

Mat3 rotation(Quat q) {
    const double x = q.x, y = q.y, z = q.z, w = q.w;
    return {{1 - 2 * (y * y + z * z), 2 * (x * y + w * z), 2 * (x * z - w * y)},
            {2 * (x * y - w * z), 1 - 2 * (x * x + z * z), 2 * (y * z + w * x)},
            {2 * (x * z + w * y), 2 * (y * z - w * x), 1 - 2 * (x * x + y * y)}};
}

// `lb` is |b|, known to the caller.
double angle_between(Vec3 a, Vec3 b, double lb) {
    const double la = length(a);
    if (la < 1e-10 || lb < 1e-10) return 0;
    return std::acos(std::clamp(dot(a, b) / (la * lb), -1.0, 1.0));
}

// Normalised, or zero where the reciprocal of the length is not usable.
Vec3 unit_or_zero(Vec3 a) {
    const double inv = 1.0 / length(a);
    return std::isfinite(inv) && inv > 0 ? a * inv : Vec3{};
}

// A link's push reads only the positions and orientations of the step's start.
LinkPush push_of(const GelSim& sim, const Link& l) {
    LinkPush p;
    const Node& A = sim.nodes[l.a];
    const Node& B = sim.nodes[l.b];
    const Vec3 d = B.position - A.position;
    const double len = length(d);
    if (len < 1e-6) return p;
    p.acts = true;
    p.stretch = d * ((len - l.rest_length) * sim.stiffness / len);
    if (!l.bends) return p;
    p.bends = true;

    const Vec3 wA = A.orientation * l.rest_dir_a;
    const Vec3 wB = B.orientation * l.rest_dir_b;
    // |-d| is |d| to the bit: the link's length serves both angles.
    const double tauA = angle_between(wA, d, len) * sim.bend_stiffness;
    if (tauA > 1e-4) {
        p.bend_a = true;
        p.torque_a = normalise(cross(wA, d)) * tauA;
        p.force_a = normalise(cross(d, p.torque_a)) * tauA / len;
    }
    const double tauB = angle_between(wB, -d, len) * sim.bend_stiffness;
    if (tauB > 1e-4) {
        p.bend_b = true;
        p.torque_b = normalise(cross(wB, -d)) * tauB;
        p.force_b = normalise(cross(-d, p.torque_b)) * tauB / len;
    }

    const Vec3 qA = unit_or_zero(cross(A.orientation * l.ref_a, d));
    const Vec3 qB = unit_or_zero(cross(B.orientation * l.ref_b, d));
    p.twist = cross(qA, qB) * sim.twist_stiffness;
    return p;
}

void add_push(GelSim& sim, const Link& l, const LinkPush& p) {
    if (!p.acts) return;
    Node& A = sim.nodes[l.a];
    Node& B = sim.nodes[l.b];
    A.force += p.stretch;
    B.force -= p.stretch;
    if (!p.bends) return;
    if (p.bend_a) {
        A.torque += p.torque_a;
        B.force += p.force_a;
        A.force -= p.force_a;
    }
    if (p.bend_b) {
        B.torque += p.torque_b;
        A.force += p.force_b;
        B.force -= p.force_b;
    }
    A.torque += p.twist;
    B.torque -= p.twist;
}

bool same(Vec3 a, Vec3 b) noexcept { return a.x == b.x && a.y == b.y && a.z == b.z; }

// Two links that push their nodes alike from any start of a step.
bool twins(const Link& a, const Link& b) noexcept {
    return a.a == b.a && a.b == b.b && a.bends == b.bends && a.rest_length == b.rest_length &&
           same(a.rest_dir_a, b.rest_dir_a) && same(a.rest_dir_b, b.rest_dir_b) && same(a.ref_a, b.ref_a) &&
           same(a.ref_b, b.ref_b);
}

void integrate(Node& n, double dt) {
    if (!n.pinned) {
        n.force += n.external_force - n.velocity * (n.linear_damping * n.mass);
        n.acceleration = n.force / n.mass;
        n.velocity += n.acceleration * dt;
        n.next_position = n.position + n.velocity * dt;
    } else {
        n.next_position = n.position;
    }
    n.torque -= n.angular_velocity * (n.angular_damping * n.mass);
    if (n.inertia > 1e-12) n.angular_acceleration = n.torque / n.inertia;
    n.angular_velocity += n.angular_acceleration * dt;

    const double w = length(n.angular_velocity);
    if (w < 1e-6 || dt * w < 1e-12) {
        n.next_orientation = n.orientation;
        return;
    }
    const double half = dt * w / 2;
    const Vec3 axis = n.angular_velocity / w * std::sin(half);
    n.next_orientation = rotation({axis.x, axis.y, axis.z, std::cos(half)}) * n.orientation;
}

}  // namespace

void create_grid(GelSim& sim, std::size_t rows, std::size_t cols, Vec3 origin, double spacing) {
    sim.nodes.resize(rows * cols);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j)
            sim.nodes[i * cols + j].position = {origin.x + static_cast<double>(i) * spacing, origin.y,
                                                origin.z + static_cast<double>(j) * spacing};
    for (const std::size_t corner : {std::size_t{0}, cols - 1, (rows - 1) * cols, rows * cols - 1})
        sim.nodes[corner].pinned = true;
    sim.links.clear();
    sim.link_twins.clear();
    if (rows == 1 || cols == 1) return;

    sim.links.reserve((rows - 1) * (cols - 1) * 4);
    for (std::size_t i = 0; i + 1 < rows; ++i)
        for (std::size_t j = 0; j + 1 < cols; ++j) {
            const std::size_t p = i * cols + j, q = p + 1, r = p + cols, s = r + 1;
            for (const auto& [a, b] : {std::pair{p, q}, std::pair{r, s}, std::pair{p, r}, std::pair{q, s}}) {
                Link l;
                l.a = a;
                l.b = b;
                sim.links.push_back(l);
            }
        }
    for (Link& l : sim.links) {
        const Node& A = sim.nodes[l.a];
        const Node& B = sim.nodes[l.b];
        const Vec3 d = B.position - A.position;
        const double len = length(d);
        if (len < 1e-7) {
            l.bends = false;
            continue;
        }
        l.rest_length = len;
        l.rest_dir_a = transpose_times(A.orientation, d);
        l.rest_dir_b = transpose_times(B.orientation, -d);
        const double theta = std::acos(std::clamp(d.x / len, -1.0, 1.0));
        const bool along_x = theta < 0.01 || theta > std::numbers::pi - 0.01;
        const Vec3 perp = normalise(cross(d, along_x ? Vec3{0, 1, 0} : Vec3{1, 0, 0}));
        l.ref_a = transpose_times(A.orientation, perp);
        l.ref_b = transpose_times(B.orientation, perp);
    }
    // An edge two cells share is the same link twice: its second push is its first.
    sim.link_twins.assign(sim.links.size(), GelSim::no_twin);
    sim.link_pushes.resize(sim.links.size());
    for (std::size_t i = 0; i < sim.links.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (sim.link_twins[j] == GelSim::no_twin && twins(sim.links[j], sim.links[i])) {
                sim.link_twins[i] = j;
                break;
            }
}

void step(GelSim& sim, double dt) {
    for (Node& n : sim.nodes) {
        n.force = n.gravity_enabled ? sim.gravity * n.mass : Vec3{};
        n.torque = {};
    }
    // Each twin adds, in its own place in the order, what its first added.
    sim.link_pushes.resize(sim.links.size());
    const bool paired = sim.link_twins.size() == sim.links.size();
    for (std::size_t i = 0; i < sim.links.size(); ++i) {
        const Link& l = sim.links[i];
        const std::size_t t = paired ? sim.link_twins[i] : GelSim::no_twin;
        if (t != GelSim::no_twin && t < i && twins(sim.links[t], l)) {
            add_push(sim, l, sim.link_pushes[t]);
            continue;
        }
        sim.link_pushes[i] = push_of(sim, l);
        add_push(sim, l, sim.link_pushes[i]);
    }
    for (Node& n : sim.nodes) integrate(n, dt);
    for (Node& n : sim.nodes) {
        n.position = n.next_position;
        n.orientation = n.next_orientation;
    }
}

Quat to_quaternion(const Mat3& m) noexcept {
    const Vec3 X = m.x, Y = m.y, Z = m.z;
    double s = 0;
    Quat q;
    if (Z.z <= 0) {
        if (Y.y - X.x <= 0) {
            s = 1 + X.x - Y.y - Z.z;
            q = {s, X.y + Y.x, X.z + Z.x, Y.z - Z.y};
        } else {
            s = 1 - X.x + Y.y - Z.z;
            q = {X.y + Y.x, s, Y.z + Z.y, Z.x - X.z};
        }
    } else if (X.x + Y.y <= 0) {
        s = 1 - X.x - Y.y + Z.z;
        q = {X.z + Z.x, Y.z + Z.y, s, X.y - Y.x};
    } else {
        s = 1 + X.x + Y.y + Z.z;
        q = {Y.z - Z.y, Z.x - X.z, X.y - Y.x, s};
    }
    const double k = 0.5 / std::sqrt(s);
    return {q.x * k, q.y * k, q.z * k, q.w * k};
}

}  // namespace device_manager::demos::gel_sim
