#include "util/strings.hpp"

#include <charconv>
#include <limits>

namespace device_manager::util::strings {

namespace {

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

__extension__ typedef unsigned __int128 u128;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// All digits and within 64 bits.
std::optional<std::uint64_t> decimal(std::string_view digits) noexcept {
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return v;
}

}  // namespace

std::uint64_t leading_number(std::string_view text) noexcept {
    std::size_t n = 0;
    while (n < text.size() && is_digit(text[n])) ++n;
    return decimal(text.substr(0, n)).value_or(0);
}

Triple semver_triple(std::string_view version) noexcept {
    Triple t{};
    const auto parts = split(version, '.');
    for (std::size_t i = 0; i < 3 && i < parts.size(); ++i) t[i] = leading_number(parts[i]);
    return t;
}

std::optional<Triple> release_triple(std::string_view version) noexcept {
    const auto core = version.substr(0, version.find_first_of("-+"));
    const auto parts = split(core, '.');
    if (parts.size() != 3) return std::nullopt;
    Triple t{};
    for (std::size_t i = 0; i < 3; ++i) {
        for (const char c : parts[i])
            if (!is_digit(c)) return std::nullopt;
        const auto v = decimal(parts[i]);
        if (!v) return std::nullopt;
        t[i] = *v;
    }
    return t;
}

bool is_newer_version(std::string_view candidate, std::string_view reference) noexcept {
    const auto strict = [](std::string_view piece) -> std::uint64_t {
        if (piece.starts_with('+')) piece.remove_prefix(1);
        for (const char c : piece)
            if (!is_digit(c)) return 0;
        return decimal(piece).value_or(0);
    };
    const auto a = split(candidate, '.');
    const auto b = split(reference, '.');
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const auto x = strict(a[i]), y = strict(b[i]);
        if (x != y) return x > y;
    }
    return false;
}

SemVer semver_parse(std::string_view version) {
    version = version.substr(0, version.find('+'));
    SemVer v;
    auto core = version;
    if (const auto dash = version.find('-'); dash != std::string_view::npos) {
        core = version.substr(0, dash);
        auto pre = version.substr(dash + 1);
        pre = pre.substr(0, pre.find('-'));
        std::vector<SemVer::Identifier> ids;
        for (const auto id : split(pre, '.')) {
            const bool plain = !id.empty() && (id == "0" || id[0] != '0');
            const auto n = plain ? decimal(id) : std::nullopt;
            if (n) ids.emplace_back(*n);
            else ids.emplace_back(std::string(id));
        }
        v.pre = std::move(ids);
    }
    const auto t = semver_triple(core);
    v.major = t[0];
    v.minor = t[1];
    v.patch = t[2];
    return v;
}

std::strong_ordering semver_compare(std::string_view a, std::string_view b) {
    const auto x = semver_parse(a), y = semver_parse(b);
    if (const auto c = std::tie(x.major, x.minor, x.patch) <=> std::tie(y.major, y.minor, y.patch); c != 0) return c;
    if (!x.pre && !y.pre) return std::strong_ordering::equal;
    if (!x.pre) return std::strong_ordering::greater;
    if (!y.pre) return std::strong_ordering::less;
    const auto& p = *x.pre;
    const auto& q = *y.pre;
    for (std::size_t i = 0; i < p.size() && i < q.size(); ++i) {
        // A number ranks below a text; variant order gives exactly that.
        if (const auto c = p[i] <=> q[i]; c != 0) return c;
    }
    return p.size() <=> q.size();
}

std::string_view describe(HexError e) noexcept {
    switch (e) {
    case HexError::empty: return "cannot parse integer from empty string";
    case HexError::invalid_digit: return "invalid digit found in string";
    default: return "number too large to fit in target type";
    }
}

std::variant<bool, HexError> is_hexid_lower_than(std::string_view id, std::string_view bound) {
    const auto read = [](std::string_view t) -> std::variant<u128, HexError> {
        while (t.starts_with("0x")) t.remove_prefix(2);
        if (t.empty()) return HexError::empty;
        if (t.starts_with('+')) t.remove_prefix(1);
        if (t.empty()) return HexError::invalid_digit;
        u128 v = 0;
        for (const char c : t) {
            unsigned d;
            if (is_digit(c)) d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
            else return HexError::invalid_digit;
            if (v >> 124) return HexError::too_large;
            v = (v << 4) | d;
        }
        return v;
    };
    const auto x = read(id);
    if (const auto* e = std::get_if<HexError>(&x)) return *e;
    const auto y = read(bound);
    if (const auto* e = std::get_if<HexError>(&y)) return *e;
    return std::get<0>(x) < std::get<0>(y);
}

std::string interpolate(std::string text, const std::map<std::string, std::string>& variables) {
    for (const auto& [name, value] : variables) {
        const auto placeholder = "{{" + name + "}}";
        std::string out;
        std::size_t from = 0;
        for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, from)) {
            out.append(text, from, at - from).append(value);
            from = at + placeholder.size();
        }
        out.append(text, from);
        text = std::move(out);
    }
    return text;
}

std::string percent_encode(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(ch) || c == '-' ||
                                c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string log_excerpt(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t cut = limit;
    // Back over continuation bytes to the start of the character at the cut.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string out(text.substr(0, cut));
    out += "\u2026";
    return out;
}

}  // namespace device_manager::util::strings
