#pragma once

// Signed axis permutations written like "XZ_Y": what a session's basis says
// about how the application's axes relate to the arm's.

#include <array>
#include <string>
#include <string_view>

namespace device_manager::service::basis {

struct SignedAxis {
    int axis = 0;  // 0 X, 1 Y, 2 Z
    bool negated = false;
};
using Axes = std::array<SignedAxis, 3>;  // per output component x, y, z
using Vector = std::array<double, 3>;

// Three components, each an optional sign ("+"; "-" or "_") and a letter in
// either case; anything malformed is the identity. Trailing text is ignored.
Axes parse_axes(std::string_view text);
// The canonical text ("XZ-Y"); a permutation followed by the last word
// "deprecated" is the inverse of the one it spells.
std::string normalize_basis_permutation(std::string_view text);
Vector apply_basis(const Vector& v, std::string_view permutation);

}  // namespace device_manager::service::basis
