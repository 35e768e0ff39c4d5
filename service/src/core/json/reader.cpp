#include "core/json/reader.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <system_error>

namespace korva::core::json {
namespace {

constexpr bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// The parts of a number written by the JSON grammar.
struct number_text {
    const char* end = nullptr;
    bool negative = false;
    const char* int_begin = nullptr;
    const char* int_end = nullptr;
    const char* frac_begin = nullptr;
    const char* frac_end = nullptr;
    const char* exp_begin = nullptr;
    const char* exp_end = nullptr;
    bool exp_negative = false;

    bool has_fraction() const noexcept { return frac_begin != frac_end; }
    bool has_exponent() const noexcept { return exp_begin != exp_end; }
};

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool scan_number(const char* p, const char* end, number_text& n) noexcept {
    n.negative = p != end && *p == '-';
    if (n.negative) ++p;
    if (p == end || !is_digit(*p)) return false;
    n.int_begin = p;
    if (*p == '0') {
        ++p;
        if (p != end && is_digit(*p)) return false;
    } else {
        while (p != end && is_digit(*p)) ++p;
    }
    n.int_end = p;
    if (p != end && *p == '.') {
        ++p;
        n.frac_begin = p;
        while (p != end && is_digit(*p)) ++p;
        n.frac_end = p;
        if (!n.has_fraction()) return false;
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p != end && (*p == '+' || *p == '-')) n.exp_negative = *p++ == '-';
        n.exp_begin = p;
        while (p != end && is_digit(*p)) ++p;
        n.exp_end = p;
        if (!n.has_exponent()) return false;
    }
    n.end = p;
    return true;
}

// Saturates at `cap`, so absurd exponents stay comparable.
std::uint64_t saturating_digits(const char* p, const char* end, std::uint64_t cap) noexcept {
    std::uint64_t v = 0;
    for (; p != end; ++p) {
        v = v * 10 + static_cast<std::uint64_t>(*p - '0');
        if (v >= cap) return cap;
    }
    return v;
}

// The integer a number stands for: no fraction, no negative exponent, in range.
bool integer_magnitude(const number_text& n, std::uint64_t& out) noexcept {
    if (n.has_fraction() || n.exp_negative) return false;
    std::uint64_t m = 0;
    for (const char* p = n.int_begin; p != n.int_end; ++p) {
        const auto d = static_cast<std::uint64_t>(*p - '0');
        if (m > (UINT64_MAX - d) / 10) return false;
        m = m * 10 + d;
    }
    if (n.has_exponent() && m != 0) {
        const auto e = saturating_digits(n.exp_begin, n.exp_end, 100);
        for (std::uint64_t i = 0; i < e; ++i) {
            if (m > UINT64_MAX / 10) return false;
            m *= 10;
        }
    }
    out = m;
    return true;
}

// Whether a number too large or too small for from_chars is too small: the
// decimal exponent of its first significant digit is negative.
bool underflows(const number_text& n) noexcept {
    std::int64_t magnitude = 0;
    if (!(n.int_end - n.int_begin == 1 && *n.int_begin == '0')) {
        magnitude = (n.int_end - n.int_begin) - 1;
    } else {
        const char* p = n.frac_begin;
        while (p != n.frac_end && *p == '0') ++p;
        if (p == n.frac_end) return true;  // zero
        magnitude = -((p - n.frac_begin) + 1);
    }
    if (n.has_exponent()) {
        const auto e =
            static_cast<std::int64_t>(saturating_digits(n.exp_begin, n.exp_end, 1'000'000'000));
        magnitude += n.exp_negative ? -e : e;
    }
    return magnitude < 0;
}

template <class F>
bool parse_float(const char* begin, const number_text& n, F& out) noexcept {
    F v{};
    const auto [ptr, ec] = std::from_chars(begin, n.end, v);
    if (ec == std::errc{} && ptr == n.end) {
        out = v;
        return true;
    }
    if (ec == std::errc::result_out_of_range && underflows(n)) {
        out = n.negative ? -F(0) : F(0);
        return true;
    }
    return false;
}

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool read_hex4(const char* p, const char* end, std::uint32_t& out) noexcept {
    if (end - p < 4) return false;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const int h = hex_value(p[i]);
        if (h < 0) return false;
        v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    out = v;
    return true;
}

void append_utf8(std::uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes the escape whose backslash is at `p`; returns the byte after it, or
// nullptr when it is malformed or cut off by the end.
const char* decode_escape(const char* p, const char* end, std::string& out) {
    ++p;
    if (p == end) return nullptr;
    switch (*p) {
        case '"': out.push_back('"'); return p + 1;
        case '\\': out.push_back('\\'); return p + 1;
        case '/': out.push_back('/'); return p + 1;
        case 'b': out.push_back('\b'); return p + 1;
        case 'f': out.push_back('\f'); return p + 1;
        case 'n': out.push_back('\n'); return p + 1;
        case 'r': out.push_back('\r'); return p + 1;
        case 't': out.push_back('\t'); return p + 1;
        case 'u': break;
        default: return nullptr;
    }
    std::uint32_t cp = 0;
    if (!read_hex4(p + 1, end, cp)) return nullptr;
    p += 5;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return nullptr;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        std::uint32_t low = 0;
        if (end - p < 6 || p[0] != '\\' || p[1] != 'u' || !read_hex4(p + 2, end, low) ||
            low < 0xDC00 || low > 0xDFFF)
            return nullptr;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        p += 6;
    }
    append_utf8(cp, out);
    return p;
}

// Byte classes of the scans below: one table look-up per byte.
enum : unsigned char {
    quote_byte = 1,
    escape_byte = 2,
    slash_byte = 4,
    open_byte = 8,
    close_byte = 16,
};

constexpr std::array<unsigned char, 256> byte_classes = [] {
    std::array<unsigned char, 256> t{};
    t['"'] = quote_byte;
    t['\\'] = escape_byte;
    t['/'] = slash_byte;
    t['{'] = t['['] = open_byte;
    t['}'] = t[']'] = close_byte;
    return t;
}();

constexpr unsigned char byte_class(char c) noexcept {
    return byte_classes[static_cast<unsigned char>(c)];
}

// The first byte from `p` that is '"' or '\\', or `end`.
const char* find_quote_or_escape(const char* p, const char* end) noexcept {
    while (p != end && (byte_class(*p) & (quote_byte | escape_byte)) == 0) ++p;
    return p;
}

// The first byte from `p` that a container skip must look at: a quote, a '/'
// or a bracket; or `end`.
const char* find_structural(const char* p, const char* end) noexcept {
    constexpr unsigned char stops = quote_byte | slash_byte | open_byte | close_byte;
    while (p != end && (byte_class(*p) & stops) == 0) ++p;
    return p;
}

// The closing quote of a string whose content starts at `p`, or nullptr.
const char* find_closing_quote(const char* p, const char* end) noexcept {
    while (true) {
        p = find_quote_or_escape(p, end);
        if (p == end) return nullptr;
        if (*p == '"') return p;
        // An escape: the byte after the backslash is never the closing quote.
        if (end - p < 2) return nullptr;
        p += 2;
    }
}

}  // namespace

void reader::fail(error_code code, const char* at) noexcept {
    if (_code != error_code::none) return;
    _code = code;
    _fail_offset = static_cast<std::size_t>(at - _begin);
}

bool reader::enter() noexcept {
    if (_depth >= _options.max_depth) {
        fail(error_code::exceeded_max_recursive_depth);
        return false;
    }
    ++_depth;
    return true;
}

bool reader::try_null() {
    if (!ok()) return true;
    skip_ws();
    if (peek() != 'n') return false;
    if (_end - _cur >= 4 && std::memcmp(_cur, "null", 4) == 0)
        _cur += 4;
    else
        fail(error_code::syntax_error);
    return true;
}

bool reader::skip_string() noexcept {
    const char* close = find_closing_quote(_cur + 1, _end);
    if (!close) {
        _cur = _end;
        fail(error_code::expected_quote);
        return false;
    }
    _cur = close + 1;
    return true;
}

bool reader::skip_comment() noexcept {
    const char* p = _cur + 1;
    if (p != _end && *p == '/') {
        while (p != _end && *p != '\n') ++p;
        _cur = p;
        return true;
    }
    if (p != _end && *p == '*') {
        for (++p; p != _end && p + 1 != _end; ++p) {
            if (p[0] == '*' && p[1] == '/') {
                _cur = p + 2;
                return true;
            }
        }
    }
    fail(error_code::expected_end_comment);
    return false;
}

void reader::skip_value() {
    if (!ok()) return;
    skip_ws();
    if (at_end()) return fail(error_code::unexpected_end);
    const char c = *_cur;
    if (c == '"') {
        skip_string();
        return;
    }
    if (c == '{' || c == '[') {
        std::size_t level = 0;
        while ((_cur = find_structural(_cur, _end)) != _end) {
            const char d = *_cur;
            if (d == '"') {
                if (!skip_string()) return;
                continue;
            }
            if (d == '/') {
                if (!skip_comment()) return;
                continue;
            }
            if (d == '{' || d == '[') {
                ++level;
            } else if (--level == 0) {
                ++_cur;
                return;
            }
            ++_cur;
        }
        return fail(error_code::unexpected_end);
    }
    const char* start = _cur;
    while (_cur != _end) {
        const char d = *_cur;
        if (is_ws(d) || d == ',' || d == '}' || d == ']' || d == '{' || d == '[' || d == '"' ||
            d == ':')
            break;
        ++_cur;
    }
    if (_cur == start) return fail(error_code::syntax_error);
    // Inside a container the value must be followed by its delimiter.
    if (_cur == _end && _depth > 0) fail(error_code::unexpected_end);
}

std::string_view reader::capture_value() {
    if (!ok()) return {};
    skip_ws();
    const char* start = _cur;
    skip_value();
    if (!ok()) return {};
    const std::string_view text(start, static_cast<std::size_t>(_cur - start));
    if (text.front() == 'n' && text != "null") {
        fail(error_code::syntax_error, start);
        return {};
    }
    return text;
}

void reader::read_bool(bool& value) {
    if (!ok()) return;
    skip_ws();
    const auto remaining = _end - _cur;
    if (remaining >= 4 && std::memcmp(_cur, "true", 4) == 0) {
        value = true;
        _cur += 4;
    } else if (remaining >= 5 && std::memcmp(_cur, "false", 5) == 0) {
        value = false;
        _cur += 5;
    } else if (remaining == 4 && std::memcmp(_cur, "fals", 4) == 0) {
        // The text ends inside false.
        fail(error_code::unexpected_end);
    } else {
        fail(error_code::expected_true_or_false);
    }
}

bool reader::read_raw_string(std::string_view& content) {
    if (!ok()) return false;
    skip_ws();
    if (peek() != '"') {
        fail(error_code::expected_quote);
        return false;
    }
    const char* close = find_closing_quote(_cur + 1, _end);
    if (!close) {
        _cur = _end;
        fail(error_code::expected_quote);
        return false;
    }
    content = {_cur + 1, static_cast<std::size_t>(close - _cur - 1)};
    _cur = close + 1;
    return true;
}

bool reader::read_member_key(std::string_view& key) {
    if (!read_raw_string(key)) return false;
    skip_ws();
    if (peek() != ':') {
        fail(error_code::expected_colon);
        return false;
    }
    ++_cur;
    return true;
}

void reader::read_string(std::string& value) {
    if (!ok()) return;
    skip_ws();
    if (peek() != '"') return fail(error_code::expected_quote);
    ++_cur;
    value.clear();
    while (true) {
        const char* run = _cur;
        while (_cur != _end && *_cur != '"' && *_cur != '\\' &&
               static_cast<unsigned char>(*_cur) >= 0x20)
            ++_cur;
        value.append(run, _cur);
        if (_cur == _end) return fail(error_code::unexpected_end);
        if (*_cur == '"') {
            ++_cur;
            return;
        }
        if (*_cur != '\\') return fail(error_code::syntax_error);  // raw control character
        const char* next = decode_escape(_cur, _end, value);
        if (!next) return fail(error_code::syntax_error);
        _cur = next;
    }
}

bool reader::unescape_key(std::string_view raw, std::string& out) {
    out.clear();
    const char* p = raw.data();
    const char* end = p + raw.size();
    while (p != end) {
        const char* run = p;
        while (p != end && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
        out.append(run, p);
        if (p == end) break;
        if (*p != '\\') {
            fail(error_code::syntax_error, p);
            return false;
        }
        const char* next = decode_escape(p, end, out);
        if (!next) {
            fail(error_code::invalid_escape, p);
            return false;
        }
        p = next;
    }
    return true;
}

void reader::read_unsigned(std::uint64_t& value, std::uint64_t max) {
    if (!ok()) return;
    skip_ws();
    number_text n;
    std::uint64_t m = 0;
    if (!scan_number(_cur, _end, n) || n.negative || !integer_magnitude(n, m) || m > max)
        return fail(error_code::parse_number_failure);
    value = m;
    _cur = n.end;
}

void reader::read_signed(std::int64_t& value, std::int64_t min, std::int64_t max) {
    if (!ok()) return;
    skip_ws();
    number_text n;
    std::uint64_t m = 0;
    if (!scan_number(_cur, _end, n) || !integer_magnitude(n, m))
        return fail(error_code::parse_number_failure);
    if (n.negative) {
        // -(min + 1) + 1 is |min| without overflowing.
        const auto limit = static_cast<std::uint64_t>(-(min + 1)) + 1;
        if (m > limit) return fail(error_code::parse_number_failure);
        value = m == limit ? min : -static_cast<std::int64_t>(m);
    } else {
        if (m > static_cast<std::uint64_t>(max)) return fail(error_code::parse_number_failure);
        value = static_cast<std::int64_t>(m);
    }
    _cur = n.end;
}

template <class F>
void reader::read_floating(F& value) {
    if (!ok()) return;
    skip_ws();
    number_text n;
    if (!scan_number(_cur, _end, n) || !parse_float(_cur, n, value))
        return fail(error_code::parse_number_failure);
    _cur = n.end;
}

void reader::read_number(float& value) {
    read_floating(value);
}

void reader::read_number(double& value) {
    read_floating(value);
}

void reader::read_number(any_number& value) {
    if (!ok()) return;
    skip_ws();
    number_text n;
    if (!scan_number(_cur, _end, n)) return fail(error_code::parse_number_failure);
    // -0 stays a double: an integer would lose its sign.
    const bool negative_zero = n.negative && n.int_end - n.int_begin == 1 && *n.int_begin == '0';
    if (!n.has_fraction() && !n.has_exponent() && !negative_zero) {
        constexpr auto signed_max = static_cast<std::uint64_t>(INT64_MAX);
        std::uint64_t m = 0;
        if (integer_magnitude(n, m) && (!n.negative || m <= signed_max + 1)) {
            if (!n.negative && m > signed_max)
                value = m;
            else if (!n.negative)
                value = static_cast<std::int64_t>(m);
            else
                value = m == signed_max + 1 ? INT64_MIN : -static_cast<std::int64_t>(m);
            _cur = n.end;
            return;
        }
    }
    double d = 0;
    if (!parse_float(_cur, n, d)) return fail(error_code::parse_number_failure);
    value = d;
    _cur = n.end;
}

}  // namespace korva::core::json
