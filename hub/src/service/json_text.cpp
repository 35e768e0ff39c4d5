#include "service/json_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

namespace device_manager::json {

struct TokenSax {
    using json = device_manager::ordered_json;
    TokenDoc& doc;

    void push(Tok t) {
        Token tok{};
        tok.type = t;
        doc._tokens.push_back(tok);
    }
    void push_string(Tok t, const std::string& s) {
        Token tok{};
        tok.type = t;
        tok.s.off = static_cast<std::uint32_t>(doc._strings.size());
        tok.s.len = static_cast<std::uint32_t>(s.size());
        doc._strings.append(s);
        doc._tokens.push_back(tok);
    }
    bool open(Tok t) {
        if (doc._open.size() >= max_depth) {
            doc._error = "nesting deeper than 256 levels";
            return false;
        }
        doc._open.push_back(static_cast<std::uint32_t>(doc._tokens.size()));
        push(t);
        return true;
    }
    bool close(Tok t) {
        const auto begin = doc._open.back();
        doc._open.pop_back();
        doc._tokens[begin].end = static_cast<std::uint32_t>(doc._tokens.size());
        push(t);
        return true;
    }

    bool null() { push(Tok::Null); return true; }
    bool boolean(bool v) { push(v ? Tok::True : Tok::False); return true; }
    bool number_integer(json::number_integer_t v) { push(Tok::Int); doc._tokens.back().i = v; return true; }
    bool number_unsigned(json::number_unsigned_t v) { push(Tok::Uint); doc._tokens.back().u = v; return true; }
    bool number_float(json::number_float_t v, const std::string&) { push(Tok::Float); doc._tokens.back().d = v; return true; }
    bool string(std::string& s) { push_string(Tok::String, s); return true; }
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Tok::BeginObject); }
    bool key(std::string& s) { push_string(Tok::Key, s); return true; }
    bool end_object() { return close(Tok::EndObject); }
    bool start_array(std::size_t) { return open(Tok::BeginArray); }
    bool end_array() { return close(Tok::EndArray); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        doc._error = ex.what();
        return false;
    }
};

device_manager::ordered_json TokenDoc::to_value(std::size_t i) const {
    const auto& t = _tokens[i];
    switch (t.type) {
    case Tok::Null: return nullptr;
    case Tok::True: return true;
    case Tok::False: return false;
    case Tok::Int: return t.i;
    case Tok::Uint: return t.u;
    case Tok::Float: return t.d;
    case Tok::String: return std::string(text(t));
    case Tok::BeginArray: {
        auto a = device_manager::ordered_json::array();
        for (std::size_t j = i + 1; j < t.end; j = next(j)) a.push_back(to_value(j));
        return a;
    }
    case Tok::BeginObject: {
        auto o = device_manager::ordered_json::object();
        auto& members = o.get_ref<device_manager::ordered_json::object_t&>();
        for (std::size_t j = i + 1; j < t.end; j = next(j + 1))
            members[text(_tokens[j])] = to_value(j + 1);  // a repeated key keeps its first place and last value
        return o;
    }
    default: return nullptr;
    }
}

device_manager::ordered_json key_ordered(device_manager::ordered_json v) {
    if (v.is_array()) {
        for (auto& e : v) e = key_ordered(std::move(e));
    } else if (v.is_object()) {
        auto& members = v.get_ref<device_manager::ordered_json::object_t&>();
        for (auto& m : members) m.second = key_ordered(std::move(m.second));
        const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
        if (std::is_sorted(members.begin(), members.end(), by_key)) return v;
        // The keys are const in place: sort moved-out members and put them back.
        std::vector<std::pair<std::string, device_manager::ordered_json>> sorted;
        sorted.reserve(members.size());
        for (auto& m : members) sorted.emplace_back(m.first, std::move(m.second));
        std::sort(sorted.begin(), sorted.end(), by_key);
        members.clear();
        for (auto& m : sorted) members.emplace(std::move(m.first), std::move(m.second));
    }
    return v;
}

Expected<device_manager::ordered_json> parse_value(std::string_view text) {
    TokenDoc doc;
    if (!doc.parse(text)) return Expected<device_manager::ordered_json>::failure(doc.error());
    return doc.to_value(0);
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
    else return 0;
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::array<std::uint32_t, 5> min{0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// Appends the sequence at s[i] (U+FFFD when it is not UTF-8); the bytes used.
std::size_t append_utf8(std::string& out, std::string_view s, std::size_t i) {
    const auto n = utf8_length(s, i);
    if (n == 0) {
        out.append("\xEF\xBF\xBD");
        return 1;
    }
    out.append(s.substr(i, n));
    return n;
}

}  // namespace

// Plain texts straight into the token list, with the tokens nlohmann's
// reader would give. It reads only what it is sure of and says false for
// anything else, which then goes to that reader.
struct PlainScan {
    TokenDoc& doc;
    std::string_view text;
    std::size_t at = 0;

    bool more() const noexcept { return at < text.size(); }
    unsigned char peek() const noexcept { return static_cast<unsigned char>(text[at]); }
    void space() noexcept {
        while (more() && (peek() == ' ' || peek() == '\n' || peek() == '\r' || peek() == '\t')) ++at;
    }
    Token& push(Tok t) {
        Token tok{};
        tok.type = t;
        doc._tokens.push_back(tok);
        return doc._tokens.back();
    }

    bool run() {
        // A byte-order mark is the general reader's to skip or refuse.
        if (more() && peek() == 0xEF) return false;
        space();
        if (!value()) return false;
        space();
        return !more();
    }

    bool value() {
        if (!more()) return false;
        switch (peek()) {
        case '{': return container(Tok::BeginObject, Tok::EndObject, '}');
        case '[': return container(Tok::BeginArray, Tok::EndArray, ']');
        case '"': return string(Tok::String);
        case 't': return literal("true", Tok::True);
        case 'f': return literal("false", Tok::False);
        case 'n': return literal("null", Tok::Null);
        default: return number();
        }
    }

    bool literal(std::string_view word, Tok t) {
        if (text.substr(at, word.size()) != word) return false;
        at += word.size();
        push(t);
        return true;
    }

    bool container(Tok open, Tok close, char closer) {
        if (doc._open.size() >= max_depth) return false;
        const auto begin = static_cast<std::uint32_t>(doc._tokens.size());
        doc._open.push_back(begin);
        push(open);
        ++at;
        space();
        if (more() && peek() == static_cast<unsigned char>(closer)) {
            ++at;
        } else {
            for (;;) {
                if (open == Tok::BeginObject) {
                    if (!more() || peek() != '"' || !string(Tok::Key)) return false;
                    space();
                    if (!more() || peek() != ':') return false;
                    ++at;
                    space();
                }
                if (!value()) return false;
                space();
                if (!more()) return false;
                if (peek() == ',') {
                    ++at;
                    space();
                    continue;
                }
                if (peek() != static_cast<unsigned char>(closer)) return false;
                ++at;
                break;
            }
        }
        doc._open.pop_back();
        doc._tokens[begin].end = static_cast<std::uint32_t>(doc._tokens.size());
        push(close);
        return true;
    }

    bool string(Tok t) {
        ++at;
        const auto off = doc._strings.size();
        std::size_t run = at;  // start of the bytes not yet copied
        for (;;) {
            if (!more()) return false;
            const auto c = peek();
            if (c == '"') break;
            if (c < 0x20) return false;
            if (c >= 0x80) {
                const auto n = utf8_length(text, at);
                if (n == 0) return false;
                at += n;
                continue;
            }
            if (c != '\\') {
                ++at;
                continue;
            }
            doc._strings.append(text.substr(run, at - run));
            if (at + 1 >= text.size()) return false;
            switch (text[at + 1]) {
            case '"': doc._strings.push_back('"'); break;
            case '\\': doc._strings.push_back('\\'); break;
            case '/': doc._strings.push_back('/'); break;
            case 'b': doc._strings.push_back('\b'); break;
            case 'f': doc._strings.push_back('\f'); break;
            case 'n': doc._strings.push_back('\n'); break;
            case 'r': doc._strings.push_back('\r'); break;
            case 't': doc._strings.push_back('\t'); break;
            default: return false;  // Unicode escapes and errors
            }
            at += 2;
            run = at;
        }
        doc._strings.append(text.substr(run, at - run));
        ++at;
        auto& tok = push(t);
        tok.s.off = static_cast<std::uint32_t>(off);
        tok.s.len = static_cast<std::uint32_t>(doc._strings.size() - off);
        return true;
    }

    bool digits() noexcept {
        const auto from = at;
        while (more() && peek() >= '0' && peek() <= '9') ++at;
        return at > from;
    }

    bool number() {
        const auto from = at;
        const bool negative = peek() == '-';
        if (negative) ++at;
        if (!more()) return false;
        if (peek() == '0') ++at;
        else if (!digits()) return false;
        bool integer = true;
        if (more() && peek() == '.') {
            ++at;
            if (!digits()) return false;
            integer = false;
        }
        if (more() && (peek() == 'e' || peek() == 'E')) {
            ++at;
            if (more() && (peek() == '+' || peek() == '-')) ++at;
            if (!digits()) return false;
            integer = false;
        }
        const char* first = text.data() + from;
        const char* last = text.data() + at;
        // Integers too large for their type are read as doubles, as nlohmann does.
        if (integer && negative) {
            std::int64_t v;
            if (const auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
                push(Tok::Int).i = v;
                return true;
            }
        } else if (integer) {
            std::uint64_t v;
            if (const auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
                push(Tok::Uint).u = v;
                return true;
            }
        }
        double d;
        const auto r = std::from_chars(first, last, d);
        if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d)) return false;
        push(Tok::Float).d = d;
        return true;
    }
};

bool TokenDoc::reset(std::string_view text) {
    _tokens.clear();
    _strings.clear();
    _open.clear();
    _error.clear();
    // The reader takes a NUL byte for the end of the text; JSON has none outside escapes.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        _error = "syntax error: NUL byte at offset " + std::to_string(nul);
        return false;
    }
    return true;
}

bool TokenDoc::parse(std::string_view text) {
    if (!reset(text)) return false;
    if (PlainScan{*this, text}.run()) return true;
    return parse_general(text);
}

bool TokenDoc::parse_general(std::string_view text) {
    if (!reset(text)) return false;
    TokenSax sax{*this};
    const bool ok = device_manager::ordered_json::sax_parse(text.begin(), text.end(), &sax,
                                              device_manager::ordered_json::input_format_t::json, true);
    if (!ok && _error.empty()) _error = "invalid JSON text";
    return ok;
}

std::string valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) i += append_utf8(out, s, i);
    return out;
}

void write_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            i += append_utf8(out, s, i);
            continue;
        }
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
            if (c < 0x20) {
                out.append("\\u00");
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
        ++i;
    }
    out.push_back('"');
}

namespace {

template <class F>
void write_floating(std::string& out, F v) {
    if (!std::isfinite(v)) {
        out.append("null");
        return;
    }
    // "-0" would read back as the integer 0 and lose its sign.
    if (v == 0 && std::signbit(v)) {
        out.append("-0.0");
        return;
    }
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

void write_float(std::string& out, float v) { write_floating(out, v); }

void write_double(std::string& out, double v) { write_floating(out, v); }

void write_value(std::string& out, const device_manager::ordered_json& v) {
    out.append(v.dump(-1, ' ', false, device_manager::ordered_json::error_handler_t::replace));
}

float to_float(double d) noexcept {
    constexpr double max = std::numeric_limits<float>::max();
    // Half a unit in the last place above the largest float still rounds down to it.
    constexpr double limit = max + 0x1p103;
    if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
    if (d >= limit) return std::numeric_limits<float>::infinity();
    if (d <= -limit) return -std::numeric_limits<float>::infinity();
    if (d > max) return std::numeric_limits<float>::max();
    if (d < -max) return -std::numeric_limits<float>::max();
    return static_cast<float>(d);
}

std::string_view kind_name(const device_manager::ordered_json& v) noexcept {
    switch (v.type()) {
    case device_manager::ordered_json::value_t::null: return "null";
    case device_manager::ordered_json::value_t::boolean: return "a boolean";
    case device_manager::ordered_json::value_t::number_integer:
    case device_manager::ordered_json::value_t::number_unsigned: return "an integer";
    case device_manager::ordered_json::value_t::number_float: return "a number";
    case device_manager::ordered_json::value_t::string: return "a string";
    case device_manager::ordered_json::value_t::array: return "an array";
    case device_manager::ordered_json::value_t::object: return "an object";
    default: return "a value";
    }
}

}  // namespace device_manager::json
