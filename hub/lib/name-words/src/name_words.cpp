#include "name_words/name_words.hpp"

#include <openssl/evp.h>

namespace name_words {

namespace {

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly 32 digits, with hyphens at 8, 13, 18 and 23 when `hyphenated`.
std::optional<Uuid> read_digits(std::string_view text, bool hyphenated) noexcept {
    if (text.size() != (hyphenated ? 36u : 32u)) return std::nullopt;
    Uuid out{};
    std::size_t digit = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int v = hex_value(text[i]);
        if (v < 0) return std::nullopt;
        out[digit / 2] = static_cast<std::uint8_t>(out[digit / 2] << 4 | v);
        ++digit;
    }
    return out;
}

std::size_t segment_index(const std::uint8_t* bytes, std::size_t length, std::size_t size) noexcept {
    const std::size_t chunk = (size + 255) / 256;
    std::size_t folded = 0;
    for (std::size_t at = 0; at < length; at += chunk) {
        std::size_t sum = 0;
        for (std::size_t i = at; i < at + chunk && i < length; ++i) sum += bytes[i];
        folded ^= sum;
    }
    return folded % size;
}

template <class Name, std::size_t N0, std::size_t N2>
std::optional<Name> make_name(std::string_view serial, const std::array<std::string_view, N0>& first,
                              const std::array<std::string_view, N2>& third) {
    const auto at = name_indexes(serial, {N0, initials.size(), N2});
    if (!at) return std::nullopt;
    return Name{first[(*at)[0]], initials[(*at)[1]], third[(*at)[2]]};
}

std::string joined(std::string_view a, std::string_view b, std::string_view c) {
    std::string s;
    s.reserve(a.size() + b.size() + c.size() + 2);
    s.append(a).append(1, '-').append(b).append(1, '-').append(c);
    return s;
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) noexcept {
    constexpr std::string_view urn = "urn:uuid:";
    if (text.starts_with(urn)) return read_digits(text.substr(urn.size()), true);
    if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        return read_digits(text.substr(1, 36), true);
    return read_digits(text, text.size() == 36);
}

Digest md5(const Uuid& bytes) {
    Digest out{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_md5(), nullptr);
    return out;
}

Indexes compress(const Digest& d, const Sizes& sizes) noexcept {
    return {segment_index(d.data(), 5, sizes[0]), segment_index(d.data() + 5, 5, sizes[1]),
            segment_index(d.data() + 10, 6, sizes[2])};
}

std::optional<Indexes> name_indexes(std::string_view serial, const Sizes& sizes) {
    const auto uuid = parse_uuid(serial);
    if (!uuid) return std::nullopt;
    return compress(md5(*uuid), sizes);
}

std::optional<Indexes> hex_digest(std::string_view serial) { return name_indexes(serial, arm_sizes); }

std::optional<AnimalName> str_to_animal_name(std::string_view serial) {
    return make_name<AnimalName>(serial, arm_first_words, arm_third_words);
}

std::optional<PellanName> str_to_pellan_ks_name(std::string_view serial) {
    return make_name<PellanName>(serial, small_first_words, small_third_words);
}

std::optional<AnimalName> AnimalName::from_text(std::string_view serial) { return str_to_animal_name(serial); }
std::optional<PellanName> PellanName::from_text(std::string_view serial) { return str_to_pellan_ks_name(serial); }

std::string AnimalName::to_string() const { return joined(first, initial, third); }
std::string PellanName::to_string() const { return joined(first, initial, third); }

}  // namespace name_words
