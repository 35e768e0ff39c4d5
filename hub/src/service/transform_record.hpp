#pragma once

// The hub's record of a service transform (a session's mount or workspace):
// rotation, translation and per-axis scale, read from and written to the
// service's transform JSON.

#include <array>

#include "framework/ordered_json.hpp"

namespace device_manager::service::mount_bake {

using Vec = std::array<double, 3>;
using Quaternion = std::array<double, 4>;  // x, y, z, w

// A vector turned by a quaternion, used as given (not normalised).
Vec rotate(const Quaternion& q, const Vec& v) noexcept;

struct Trs {
    Quaternion rotation{0, 0, 0, 1};  // unit
    Vec translation{};                // m
    Vec scale{1, 1, 1};

    // Missing or non-number parts take their defaults; a zero or non-finite
    // rotation is the identity, any other is normalised. Never fails.
    static Trs from_wire(const device_manager::ordered_json& value);
    // A mount transform with position, rotation and scale present.
    device_manager::ordered_json to_wire() const;
    // translation + rotation (scale * p).
    Vec apply(const Vec& p) const noexcept;
};

}  // namespace device_manager::service::mount_bake
