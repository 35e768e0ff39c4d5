#include "core/json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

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

constexpr bool needs_escape(unsigned char c) noexcept {
    return c < 0x20 || c == '"' || c == '\\';
}

}  // namespace

writer::writer(std::string& out, bool pretty) : _out(out), _pos(out.size()), _pretty(pretty) {
    // Writing goes into the buffer's existing capacity first.
    _out.resize(_out.capacity());
}

writer::~writer() {
    _out.resize(_pos);
}

void writer::grow(std::size_t n) {
    _out.resize(std::max(_out.size() * 2, _pos + n));
}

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

void writer::number(float value) {
    if (!std::isfinite(value)) return null();
    char* p = reserve(max_number_chars);
    commit(std::to_chars(p, p + max_number_chars, value).ptr);
}

void writer::number(double value) {
    if (!std::isfinite(value)) return null();
    char* p = reserve(max_number_chars);
    commit(std::to_chars(p, p + max_number_chars, value).ptr);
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
    // Worst case: every byte becomes \u00XX.
    char* p = reserve(text.size() * 6 + 2);
    *p++ = '"';
    const char* s = text.data();
    const char* end = s + text.size();
    while (s != end) {
        const char* run = s;
        while (s != end && !needs_escape(static_cast<unsigned char>(*s))) ++s;
        std::memcpy(p, run, static_cast<std::size_t>(s - run));
        p += s - run;
        if (s == end) break;
        const auto c = static_cast<unsigned char>(*s++);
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
