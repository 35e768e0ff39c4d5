#pragma once

#include <array>
#include <string_view>

namespace korva::protocol {

// USB vendor IDs of the product family, upper-case hexadecimal. Constant, so
// the detection settings can take their default from them at load.
inline constexpr std::array<std::string_view, 4> k_vendor_ids{"1A86", "10C4", "16C0", "2FE3"};
inline constexpr std::array<std::string_view, 1> k_torvik3_vendor_ids{"16C0"};
inline constexpr std::array<std::string_view, 2> k_sarn_grip_vendor_ids{"1A86", "10C4"};
inline constexpr std::array<std::string_view, 1> k_wireless_sarn_grip_vendor_ids{"2FE3"};

}  // namespace korva::protocol
