#pragma once

// Small pure functions on version texts, hexadecimal ids and translated
// templates. Each version reading has its own rules for malformed input;
// callers rely on the exact one they use.

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/expected.hpp"

namespace device_manager::util::strings {

using Triple = std::array<std::uint64_t, 3>;

// The leading decimal digits; none, or more than 64 bits, give 0.
std::uint64_t leading_number(std::string_view text) noexcept;
// Never fails: missing or malformed pieces read as 0.
Triple semver_triple(std::string_view version) noexcept;
// Exactly three runs of digits before any "-" or "+", else none.
std::optional<Triple> release_triple(std::string_view version) noexcept;
// Dotted numeric comparison over the shorter length; true only when strictly newer.
bool is_newer_version(std::string_view candidate, std::string_view reference) noexcept;

struct SemVer {
    using Identifier = std::variant<std::uint64_t, std::string>;
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::optional<std::vector<Identifier>> pre;
};
SemVer semver_parse(std::string_view version);
// Semantic Versioning 2.0.0 precedence of a against b.
std::strong_ordering semver_compare(std::string_view a, std::string_view b);

enum class HexError { empty, invalid_digit, too_large };
std::string_view describe(HexError) noexcept;
// Leading "0x" (lower case, repeatedly) stripped; the id is read first.
std::variant<bool, HexError> is_hexid_lower_than(std::string_view id, std::string_view bound);

// Every "{{name}}" replaced by its value, variable by variable.
std::string interpolate(std::string text, const std::map<std::string, std::string>& variables);

// Percent-encoding of one URL path segment or query value: unreserved bytes
// (letters, digits, "-", ".", "_", "~") stay, every other byte becomes %XX.
std::string percent_encode(std::string_view value);

// A reply body for a log line: at most `limit` bytes, cut on a character
// boundary and ended with "…" when longer, so one large body cannot fill
// the log file.
inline constexpr std::size_t log_excerpt_limit = 1024;
std::string log_excerpt(std::string_view text, std::size_t limit = log_excerpt_limit);

}  // namespace device_manager::util::strings
