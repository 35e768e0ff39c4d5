#pragma once

// The cube demo's physics: a cube that turns about its fixed centre, a cursor
// sphere kept out of it by a proxy on its brick-textured surface, sliding
// friction that grips harder in the mortar joints, and the cube's spin.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "demos/vec3.hpp"
#include "framework/ordered_json.hpp"

#include "framework/expected.hpp"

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

// The record from the page's JSON; the error names the key.
Expected<CubeParams> read_cube_params(const device_manager::ordered_json& v);
Expected<CubeParams> read_cube_params_text(std::string_view text);
Expected<CubeParams> json_arg(const device_manager::ordered_json& v, std::type_identity<CubeParams>);

struct Face {
    int axis = 0;       // 0 = X, 1 = Y, 2 = Z
    double sign = 1.0;  // +1 or -1
};

struct CubeSim {
    std::optional<Face> contact;
    Quat orientation;
    Vec3 angular_velocity;
    double half_size = 0.375;
    Vec3 proxy;  // cube frame; meaningful while in contact
};

inline constexpr double CUBE_EDGE = 0.75;
inline constexpr double CURSOR_RADIUS = 0.05;
inline constexpr double START_TARGET_RADIUS = 0.06;

// Three bytes a texel, R G B, rows one after another from row 0.
struct TextureMap {
    std::vector<std::uint8_t> texels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// A PNG decoded into a map; what cannot be read is logged at Warn and gives
// the empty map.
TextureMap decode_normal_map(std::span<const std::uint8_t> png);

// The embedded brick map, decoded on first use by whichever thread asks first.
class LazyNormalMap {
public:
    const TextureMap& get() const;
};
inline constexpr LazyNormalMap NORMAL_MAP{};

// Force on the cursor and the point to draw it at, both in the scene frame.
struct Contact {
    Vec3 force;
    Vec3 display;
};

// (u, v) of a cube-local point on a face of the axis: (y, z), (x, z), (x, y).
std::pair<double, double> face_coordinates(Vec3 p, int axis) noexcept;
// The cube-local point `along` out on the axis, at (u, v) on its faces.
Vec3 face_point(int axis, double along, double u, double v) noexcept;

Contact collide(CubeSim& sim, Vec3 cursor, const CubeParams& params, double radius);
void step(CubeSim& sim, Vec3 contact_point, Vec3 force, const CubeParams& params, double dt);
// In [0, 1]; `map` is the normal map unless a test hands in its own.
double sample_edginess(Vec3 point, int axis, double half_size, double c1, double c2);
double sample_edginess(const TextureMap& map, Vec3 point, int axis, double half_size, double c1, double c2);

}  // namespace device_manager::demos::cube_sim
