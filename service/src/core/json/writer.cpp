// Its byte classes share a name with the reader's.
// build: own translation unit

#include "core/json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "core/lasting.hpp"
#include "core/log.hpp"

namespace korva::core::json {
namespace {

constexpr std::size_t indent_width = 3;
// Longest shortest-round-trip text of a double, with sign and exponent.
constexpr std::size_t max_number_chars = 32;

// The escape of each byte below 0x20, '"' and '\\'; 0 for bytes copied as they are.
constexpr char short_escape(unsigned char c) noexcept {
    switch (c) {
        case '"': return '"';
        case '\\': return '\\';
        case '\b': return 'b';
        case '\f': return 'f';
        case '\n': return 'n';
        case '\r': return 'r';
        case '\t': return 't';
        default: return 0;
    }
}

// Per byte of a string: copied as it is (0), escaped (1), or the first byte
// of a multi-byte sequence to check (2).
constexpr auto byte_classes = [] {
    std::array<unsigned char, 256> t{};
    for (std::size_t c = 0; c < 256; ++c)
        t[c] = c < 0x20 || c == '"' || c == '\\' ? 1 : c >= 0x80 ? 2 : 0;
    return t;
}();

// The length of the well-formed UTF-8 sequence at p, or 0 when it is not
// one; `bad` is then the length of its maximal ill-formed subpart (at least
// 1), the bytes that one U+FFFD stands for.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end,
                          std::size_t& bad) noexcept {
    const unsigned char lead = *p;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const bool fits = p + i != end && (i == 1 ? p[i] >= low && p[i] <= high
                                                  : p[i] >= 0x80 && p[i] <= 0xBF);
        if (!fits) {
            bad = i;
            return 0;
        }
    }
    return length;
}

constexpr char replacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Copies the sequence starting at s to p when it is well formed, else writes
// one U+FFFD for its ill-formed subpart; moves both past what they took.
void copy_sequence(char*& p, const unsigned char*& s, const unsigned char* end) noexcept {
    std::size_t bad = 0;
    if (const std::size_t n = utf8_sequence(s, end, bad)) {
        std::memcpy(p, s, n);
        p += n, s += n;
    } else {
        std::memcpy(p, replacement, 3);
        p += 3, s += bad;
    }
}

// Granted beyond a request that fits the capacity, so that runs of small
// writes resize rarely; bounded, so a large reused buffer costs nothing.
constexpr std::size_t growth_slack = 64;

}  // namespace

writer::writer(std::string& out, bool pretty) : _out(out), _pos(out.size()), _pretty(pretty) {}

writer::~writer() {
    _out.resize(_pos);
}

void writer::grow(std::size_t n) {
    std::size_t target = _pos + n;
    if (target <= _out.capacity()) target = std::min(_out.capacity(), target + growth_slack);
    _out.resize(target);
}

char* writer::copy_utf8(char* p, std::string_view text) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = s + text.size();
    while (s != end) {
        const auto* run = s;
        while (s != end && *s < 0x80) ++s;
        std::memcpy(p, run, static_cast<std::size_t>(s - run));
        p += s - run;
        if (s == end) break;
        copy_sequence(p, s, end);
    }
    return p;
}

void writer::json_text(std::string_view text) {
    // Three bytes of U+FFFD at most for each byte replaced.
    char* p = reserve(text.size() * 3);
    commit(copy_utf8(p, text));
}

namespace detail {

void warn_extra_replaces_member(const std::string& type_name, std::string_view key) {
    static std::mutex mutex;
    static lasting<std::set<std::pair<std::string, std::string>, std::less<>>> warned;
    {
        std::lock_guard lock(mutex);
        if (!warned->emplace(type_name, std::string(key)).second) return;
    }
    KORVA_WARNING("extra member `{}` of `{}` replaces the declared member of that key", key,
                  type_name);
}

}  // namespace detail

void writer::fail(error_code code) noexcept {
    if (_code == error_code::none) _code = code;
}

void writer::raw(std::string_view text) {
    char* p = reserve(text.size());
    std::memcpy(p, text.data(), text.size());
    commit(p + text.size());
}

void writer::null() {
    raw("null");
}

void writer::boolean(bool value) {
    if (value)
        raw("true");
    else
        raw("false");
}

namespace {

// A whole number of magnitude below 10^5 is its own shortest form: no
// exponent form is shorter (a tie goes to the plain one). Replies are full of
// zeros, which this spares the shortest-form search.
template <class F>
bool small_whole(F value, std::int32_t& whole) noexcept {
    if (!(value > F(-1e5) && value < F(1e5))) return false;
    whole = static_cast<std::int32_t>(value);
    return static_cast<F>(whole) == value;
}

}  // namespace

void writer::number(float value) {
    if (!std::isfinite(value)) return null();
    char* p = reserve(max_number_chars);
    char* const end = p + max_number_chars;
    if (std::int32_t whole = 0; small_whole(value, whole)) {
        if (std::signbit(value)) *p++ = '-';  // -0 keeps its sign
        return commit(std::to_chars(p, end, whole < 0 ? -whole : whole).ptr);
    }
    commit(std::to_chars(p, end, value).ptr);
}

void writer::number(double value) {
    if (!std::isfinite(value)) return null();
    char* p = reserve(max_number_chars);
    char* const end = p + max_number_chars;
    if (std::int32_t whole = 0; small_whole(value, whole)) {
        if (std::signbit(value)) *p++ = '-';
        return commit(std::to_chars(p, end, whole < 0 ? -whole : whole).ptr);
    }
    commit(std::to_chars(p, end, value).ptr);
}

void writer::integer(std::int64_t value) {
    char* p = reserve(max_number_chars);
    commit(std::to_chars(p, p + max_number_chars, value).ptr);
}

void writer::integer(std::uint64_t value) {
    char* p = reserve(max_number_chars);
    commit(std::to_chars(p, p + max_number_chars, value).ptr);
}

void writer::string(std::string_view text) {
    // Worst case: every byte becomes \\u00XX.
    char* p = reserve(text.size() * 6 + 2);
    *p++ = '"';
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = s + text.size();
    while (s != end) {
        const auto* run = s;
        while (s != end && byte_classes[*s] == 0) ++s;
        std::memcpy(p, run, static_cast<std::size_t>(s - run));
        p += s - run;
        if (s == end) break;
        if (byte_classes[*s] == 2) {
            copy_sequence(p, s, end);
            continue;
        }
        const auto c = *s++;
        *p++ = '\\';
        if (const char e = short_escape(c)) {
            *p++ = e;
        } else {
            static constexpr char hex[] = "0123456789abcdef";
            *p++ = 'u';
            *p++ = '0';
            *p++ = '0';
            *p++ = hex[c >> 4];
            *p++ = hex[c & 0xF];
        }
    }
    *p++ = '"';
    commit(p);
}

void writer::open(char c) {
    put(c);
    ++_indent;
}

void writer::close(char c, bool empty) {
    --_indent;
    if (_pretty && !empty) {
        char* p = reserve(1 + _indent * indent_width);
        *p++ = '\n';
        p = std::fill_n(p, _indent * indent_width, ' ');
        commit(p);
    }
    put(c);
}

void writer::next_item(bool first) {
    if (!_pretty) {
        if (!first) put(',');
        return;
    }
    char* p = reserve(2 + _indent * indent_width);
    if (!first) *p++ = ',';
    *p++ = '\n';
    p = std::fill_n(p, _indent * indent_width, ' ');
    commit(p);
}

void writer::key_verbatim(std::string_view key) {
    char* p = reserve(key.size() + 4);
    *p++ = '"';
    std::memcpy(p, key.data(), key.size());
    p += key.size();
    *p++ = '"';
    *p++ = ':';
    if (_pretty) *p++ = ' ';
    commit(p);
}

void writer::key_escaped(std::string_view key) {
    string(key);
    if (_pretty)
        raw(": ");
    else
        put(':');
}

}  // namespace korva::core::json
