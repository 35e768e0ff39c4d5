#pragma once

#include <cstdint>

namespace korva::serialization {

// The wire version of a session port. Other values can reach the interface
// and are refused where they do.
enum class version : std::uint32_t { v3_0 = 0, v3_1 = 1 };

}  // namespace korva::serialization
