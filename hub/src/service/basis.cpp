#include "service/basis.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace device_manager::service::basis {

namespace {

constexpr Axes identity{{{0, false}, {1, false}, {2, false}}};

// One UTF-8 character at `at`: its code point and length; a malformed byte
// reads as itself, never as white space.
std::pair<std::uint32_t, std::size_t> decode(std::string_view s, std::size_t at) {
    const auto b = static_cast<unsigned char>(s[at]);
    const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || at + n > s.size()) return {0xFFFFFFFF, 1};
    std::uint32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        const auto c = static_cast<unsigned char>(s[at + i]);
        if ((c >> 6) != 0x2) return {0xFFFFFFFF, 1};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, n};
}

bool white_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::optional<std::size_t> start;
    for (std::size_t at = 0; at < s.size();) {
        const auto [cp, n] = decode(s, at);
        if (white_space(cp)) {
            if (start) out.push_back(s.substr(*start, at - *start));
            start.reset();
        } else if (!start) {
            start = at;
        }
        at += n;
    }
    if (start) out.push_back(s.substr(*start));
    return out;
}

std::string canonical(const Axes& axes) {
    std::string out;
    for (const auto& a : axes) {
        if (a.negated) out += '-';
        out += static_cast<char>('X' + a.axis);
    }
    return out;
}

}  // namespace

Axes parse_axes(std::string_view text) {
    Axes out{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        if (at >= text.size()) return identity;
        char c = text[at];
        bool negated = false;
        if (c == '+' || c == '-' || c == '_') {
            negated = c != '+';
            if (++at >= text.size()) return identity;
            c = text[at];
        }
        const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        if (upper < 'X' || upper > 'Z') return identity;
        out[i] = {upper - 'X', negated};
        ++at;
        if (i < 2 && at >= text.size()) return identity;
    }
    return out;
}

std::string normalize_basis_permutation(std::string_view text) {
    const auto w = words(text);
    if (w.empty()) return canonical(identity);
    const Axes parsed = parse_axes(w.front());
    if (w.size() < 2 || w.back() != "deprecated") return canonical(parsed);
    Axes inverse = identity;
    for (std::size_t i = 0; i < 3; ++i)
        inverse[static_cast<std::size_t>(parsed[i].axis)] = {static_cast<int>(i), parsed[i].negated};
    return canonical(inverse);
}

Vector apply_basis(const Vector& v, std::string_view permutation) {
    const Axes axes = parse_axes(normalize_basis_permutation(permutation));
    Vector out{};
    for (std::size_t k = 0; k < 3; ++k) {
        const double c = v[static_cast<std::size_t>(axes[k].axis)];
        out[k] = axes[k].negated ? -c : c;
    }
    return out;
}

}  // namespace device_manager::service::basis
