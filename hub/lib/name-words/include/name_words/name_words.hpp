#pragma once

// Readable device names made from a serial (a UUID): the MD5 digest of the
// UUID's 16 bytes picks three words, so a serial always gives the same name,
// on every machine, with no state kept. Pure and thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace name_words {

// The one way a conversion fails: the serial is not a UUID.
inline constexpr std::string_view invalid_uuid_error = "Invalid UUID format";

using Uuid = std::array<std::uint8_t, 16>;
using Digest = std::array<std::uint8_t, 16>;
using Sizes = std::array<std::size_t, 3>;
using Indexes = std::array<std::size_t, 3>;

extern const std::array<std::string_view, 423> arm_first_words;
extern const std::array<std::string_view, 26> initials;
extern const std::array<std::string_view, 192> arm_third_words;
extern const std::array<std::string_view, 1346> small_first_words;
extern const std::array<std::string_view, 206> small_third_words;

inline constexpr Sizes arm_sizes{arm_first_words.size(), initials.size(), arm_third_words.size()};
inline constexpr Sizes small_sizes{small_first_words.size(), initials.size(), small_third_words.size()};

// The hyphenated 8-4-4-4-12 form (either case), the 32 digits alone, the
// hyphenated form in braces, or "urn:uuid:" and the hyphenated form; bytes in
// text order.
std::optional<Uuid> parse_uuid(std::string_view text) noexcept;

Digest md5(const Uuid& bytes);

// Three indexes, each below its size: per segment (digest bytes 0-4, 5-9,
// 10-15) the sums of chunks of ceil(size / 256) bytes, combined by xor.
Indexes compress(const Digest& digest, const Sizes& sizes) noexcept;

// The arm name's indexes of a serial; none when it is not a UUID.
std::optional<Indexes> hex_digest(std::string_view serial);
std::optional<Indexes> name_indexes(std::string_view serial, const Sizes& sizes);

// First word, initial, third word; written "First-K.-Third".
struct AnimalName {
    std::string_view first, initial, third;
    static std::optional<AnimalName> from_text(std::string_view serial);
    std::string to_string() const;
};

// The name kind of the small arm.
struct PellanName {
    std::string_view first, initial, third;
    static std::optional<PellanName> from_text(std::string_view serial);
    std::string to_string() const;
};

std::optional<AnimalName> str_to_animal_name(std::string_view serial);
std::optional<PellanName> str_to_pellan_ks_name(std::string_view serial);

}  // namespace name_words
