#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/enum.hpp>
#include <fmt/format.h>

namespace korva::devices {

enum class device_type : std::uint32_t {
    none = 0,
    torvik3 = 1,
    torvik3x = 2,
    pellan = 3,
    sarn_grip = 4,
    wireless_sarn_grip = 5,
    tamo = 6,    // wireless grip handle variant; no name maps to it
    ossery = 7,  // wireless grip handle variant; no name maps to it
    custom_sarn_grip = 8,
};

enum class device_family : std::uint32_t { none = 0, torvik = 1, sarn_grip = 2 };
// Written in JSON by name.
BOOST_DESCRIBE_ENUM(device_family, none, torvik, sarn_grip)

// The wire name; a value outside the enumeration gives its decimal number.
std::string to_string(device_type type);
std::string to_string(device_family family);

// The family of a type; tamo and ossery have none.
device_family family_of(device_type type) noexcept;

namespace types_utils {

enum class parse_mode : std::uint32_t {
    strict = 0,   // exact wire names only
    lenient = 1,  // case, '_', '-' and blanks ignored; short aliases accepted
};

device_type normalize_device_type(std::string_view text, parse_mode mode);
device_family normalize_device_family(std::string_view text, parse_mode mode);

}  // namespace types_utils

inline constexpr std::array<std::string_view, 5> valid_classes{"left", "right", "connected",
                                                               "wireless", "custom"};

// A parsed selector such as "torvik3:left", "*sarn_grip" or "wsg#1234".
// Test `error` first: fields set before a failure keep their values.
struct device_selector {
    device_type type = device_type::none;
    device_family family = device_family::none;
    bool family_wildcard = false;
    bool all = false;
    bool ambiguous = true;  // neither an id nor an index was given
    std::string id;
    std::int64_t index = -1;  // one digit after ':'; -1 when absent
    std::vector<std::string> classes;
    std::string error;
    std::string text;  // the input without surrounding blanks
};

// Never throws; failures are reported in `error`.
device_selector parse_selector(std::string_view text);

}  // namespace korva::devices

template <>
struct fmt::formatter<korva::devices::device_type> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(korva::devices::device_type v, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(korva::devices::to_string(v), ctx);
    }
};

template <>
struct fmt::formatter<korva::devices::device_family> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(korva::devices::device_family v, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(korva::devices::to_string(v), ctx);
    }
};
