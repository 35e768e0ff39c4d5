#pragma once

#include <array>
#include <string_view>

namespace korva::protocol {

// USB vendor IDs of the product family, upper-case hexadecimal. Constant, so
// the detection settings can take their default from them at load.
inline constexpr std::array<std::string_view, 4> vendor_id_all_korva{"1A86", "10C4", "16C0",
                                                                     "2FE3"};
inline constexpr std::array<std::string_view, 1> vendor_id_torvik{"16C0"};
inline constexpr std::array<std::string_view, 2> vendor_id_wired_sarn_gip{"1A86", "10C4"};
inline constexpr std::array<std::string_view, 1> vendor_id_wireless_sarn_gip{"2FE3"};

}  // namespace korva::protocol
