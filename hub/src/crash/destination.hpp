#pragma once

// Where crash reports go: "https://KEY@HOST[:PORT]/PROJECT", KEY being 32
// lowercase hex digits and PROJECT a number. Empty means nowhere.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/expected.hpp"

namespace device_manager::crash {

struct Destination {
    std::string key;
    std::string host;
    std::uint16_t port = 443;
    std::uint64_t project = 0;

    std::string envelope_target() const;  // "/api/PROJECT/envelope/"
};

inline constexpr std::string_view key_header = "X-Korva-Crash-Key";

// Nothing for the empty text; an error naming the fault for a malformed one.
Expected<std::optional<Destination>> parse_destination(std::string_view text);

}  // namespace device_manager::crash
