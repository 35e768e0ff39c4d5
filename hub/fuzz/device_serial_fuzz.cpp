// Any text is a serial or not; every accepted form of one UUID, in any case,
// gives the same indexes, each below its list's size.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "name_words/name_words.hpp"

namespace {

namespace nw = name_words;

// The bytes as digits; bit i of `upper` puts digit i in upper case.
std::string digits(const nw::Uuid& u, std::uint32_t upper, bool hyphens) {
    constexpr char lower_digits[] = "0123456789abcdef", upper_digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < 32; ++i) {
        if (hyphens && (i == 8 || i == 12 || i == 16 || i == 20)) s += '-';
        const unsigned v = (i % 2 == 0 ? u[i / 2] >> 4 : u[i / 2]) & 0xF;
        s += (upper >> (i % 32) & 1) ? upper_digits[v] : lower_digits[v];
    }
    return s;
}

void same_everywhere(const nw::Uuid& u, std::uint32_t upper) {
    const auto digest = nw::md5(u);
    const auto arm = nw::compress(digest, nw::arm_sizes);
    const auto small = nw::compress(digest, nw::small_sizes);
    for (std::size_t k = 0; k < 3; ++k)
        if (arm[k] >= nw::arm_sizes[k] || small[k] >= nw::small_sizes[k]) std::abort();
    const std::string forms[] = {digits(u, 0, true),          digits(u, upper, true),
                                 digits(u, ~upper, false),    "{" + digits(u, upper, true) + "}",
                                 "urn:uuid:" + digits(u, upper, true)};
    for (const auto& f : forms) {
        if (nw::parse_uuid(f) != u) std::abort();
        if (nw::hex_digest(f) != arm || nw::name_indexes(f, nw::small_sizes) != small) std::abort();
        if (nw::AnimalName::from_text(f)->to_string() != nw::AnimalName::from_text(forms[0])->to_string()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto u = nw::parse_uuid(text)) {
        same_everywhere(*u, 0x5A5A5A5Au);
        if (nw::hex_digest(text) != nw::compress(nw::md5(*u), nw::arm_sizes)) std::abort();
    } else if (nw::AnimalName::from_text(text) || nw::PellanName::from_text(text)) {
        std::abort();
    }
    if (size >= 20) {
        nw::Uuid u{};
        for (std::size_t i = 0; i < 16; ++i) u[i] = data[i];
        same_everywhere(u, std::uint32_t(data[16]) | std::uint32_t(data[17]) << 8 | std::uint32_t(data[18]) << 16 |
                               std::uint32_t(data[19]) << 24);
    }
    return 0;
}
