#include "smp_client/cbor.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace smp_client::cbor {

Value Value::undefined() {
    Value v;
    v._kind = Kind::Undefined;
    return v;
}
Value Value::boolean(bool b) {
    Value v;
    v._kind = Kind::Bool;
    v._boolean = b;
    return v;
}
Value Value::unsigned_integer(std::uint64_t n) {
    Value v;
    v._kind = Kind::Unsigned;
    v._number = n;
    return v;
}
Value Value::negative(std::uint64_t n) {
    Value v;
    v._kind = Kind::Negative;
    v._number = n;
    return v;
}
Value Value::integer(std::int64_t n) {
    return n >= 0 ? unsigned_integer(static_cast<std::uint64_t>(n)) : negative(static_cast<std::uint64_t>(-(n + 1)));
}
Value Value::bytes(Bytes b) {
    Value v;
    v._kind = Kind::Bytes;
    v._bytes = std::move(b);
    return v;
}
Value Value::text(std::string s) {
    Value v;
    v._kind = Kind::Text;
    v._text = std::move(s);
    return v;
}
Value Value::array(std::vector<Value> items) {
    Value v;
    v._kind = Kind::Array;
    v._items = std::move(items);
    return v;
}
Value Value::map(std::vector<std::pair<Value, Value>> entries) {
    Value v;
    v._kind = Kind::Map;
    v._entries = std::move(entries);
    return v;
}
Value Value::tag(std::uint64_t tag, Value item) {
    Value v;
    v._kind = Kind::Tag;
    v._number = tag;
    v._items.push_back(std::move(item));
    return v;
}
Value Value::simple(std::uint8_t n) {
    Value v;
    v._kind = Kind::Simple;
    v._number = n;
    return v;
}
Value Value::floating(double d) {
    Value v;
    v._kind = Kind::Float;
    v._real = d;
    return v;
}

const Value& Value::untagged() const noexcept {
    const Value* v = this;
    while (v->_kind == Kind::Tag) v = &v->_items.front();
    return *v;
}

const char* kind_name(Value::Kind kind) noexcept {
    switch (kind) {
        case Value::Kind::Unsigned: return "unsigned integer";
        case Value::Kind::Negative: return "negative integer";
        case Value::Kind::Bytes: return "byte string";
        case Value::Kind::Text: return "text string";
        case Value::Kind::Array: return "array";
        case Value::Kind::Map: return "map";
        case Value::Kind::Tag: return "tag";
        case Value::Kind::Bool: return "boolean";
        case Value::Kind::Null: return "null";
        case Value::Kind::Undefined: return "undefined";
        case Value::Kind::Simple: return "simple value";
        case Value::Kind::Float: return "floating-point number";
    }
    return "unknown";
}

namespace {

bool valid_utf8(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (s.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        constexpr std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

double half_to_double(std::uint16_t h) {
    const int exponent = (h >> 10) & 0x1F;
    const int mantissa = h & 0x3FF;
    double v;
    if (exponent == 0)
        v = std::ldexp(mantissa, -24);
    else if (exponent != 31)
        v = std::ldexp(mantissa + 1024, exponent - 25);
    else
        v = mantissa == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    return (h & 0x8000) ? -v : v;
}

class Decoder {
public:
    explicit Decoder(std::span<const std::uint8_t> in) : _in(in) {}

    Result<Value> item(std::size_t depth) {
        if (_pos >= _in.size()) return fail("unexpected end of input");
        const std::size_t start = _pos;
        const std::uint8_t initial = _in[_pos++];
        const std::uint8_t major = initial >> 5;
        const std::uint8_t info = initial & 0x1F;
        if (major == 7) return simple(info, start);
        if (info == 31) {
            if (major == 0 || major == 1 || major == 6) return fail_at("invalid indefinite length", start);
            return indefinite(major, depth, start);
        }
        std::uint64_t n = 0;
        if (auto r = argument(info, start, n); !r) return unexpected(std::move(r).error());
        switch (major) {
            case 0: return Value::unsigned_integer(n);
            case 1: return Value::negative(n);
            case 2: {
                Bytes b;
                if (auto r = chunk(n, b); !r) return unexpected(std::move(r).error());
                return Value::bytes(std::move(b));
            }
            case 3: {
                Bytes b;
                if (auto r = chunk(n, b); !r) return unexpected(std::move(r).error());
                if (!valid_utf8(b)) return fail_at("invalid UTF-8 in a text string", start);
                return Value::text(std::string(b.begin(), b.end()));
            }
            case 4: {
                if (depth >= max_nesting) return fail_at("nesting too deep", start);
                if (n > _in.size() - _pos) return fail("unexpected end of input");
                std::vector<Value> items;
                items.reserve(static_cast<std::size_t>(n));
                for (std::uint64_t k = 0; k < n; ++k) {
                    auto v = item(depth + 1);
                    if (!v) return v;
                    items.push_back(std::move(v).value());
                }
                return Value::array(std::move(items));
            }
            case 5: {
                if (depth >= max_nesting) return fail_at("nesting too deep", start);
                if (n > (_in.size() - _pos) / 2) return fail("unexpected end of input");
                std::vector<std::pair<Value, Value>> entries;
                entries.reserve(static_cast<std::size_t>(n));
                for (std::uint64_t k = 0; k < n; ++k) {
                    auto key = item(depth + 1);
                    if (!key) return key;
                    auto value = item(depth + 1);
                    if (!value) return value;
                    entries.emplace_back(std::move(key).value(), std::move(value).value());
                }
                return Value::map(std::move(entries));
            }
            default: {  // 6, a tag
                if (depth >= max_nesting) return fail_at("nesting too deep", start);
                auto v = item(depth + 1);
                if (!v) return v;
                return Value::tag(n, std::move(v).value());
            }
        }
    }

    std::size_t position() const noexcept { return _pos; }

private:
    Result<Value> fail(const char* what) { return fail_at(what, _pos); }
    Result<Value> fail_at(const char* what, std::size_t at) {
        return unexpected(error(std::string("CBOR: ") + what + " at offset " + std::to_string(at)));
    }

    Result<> argument(std::uint8_t info, std::size_t start, std::uint64_t& n) {
        if (info < 24) {
            n = info;
            return {};
        }
        if (info > 27) return unexpected(fail_at("reserved additional information", start).error());
        const std::size_t size = std::size_t{1} << (info - 24);
        if (_in.size() - _pos < size) return unexpected(fail("unexpected end of input").error());
        n = 0;
        for (std::size_t k = 0; k < size; ++k) n = (n << 8) | _in[_pos++];
        return {};
    }

    Result<> chunk(std::uint64_t n, Bytes& out) {
        if (n > _in.size() - _pos) return unexpected(fail("unexpected end of input").error());
        out.insert(out.end(), _in.begin() + static_cast<std::ptrdiff_t>(_pos),
                   _in.begin() + static_cast<std::ptrdiff_t>(_pos + n));
        _pos += static_cast<std::size_t>(n);
        return {};
    }

    bool at_break() {
        if (_pos < _in.size() && _in[_pos] == 0xFF) {
            ++_pos;
            return true;
        }
        return false;
    }

    Result<Value> indefinite(std::uint8_t major, std::size_t depth, std::size_t start) {
        if (major == 2 || major == 3) {
            Bytes all;
            while (!at_break()) {
                if (_pos >= _in.size()) return fail("unexpected end of input");
                const std::size_t at = _pos;
                const std::uint8_t initial = _in[_pos++];
                if ((initial >> 5) != major || (initial & 0x1F) == 31)
                    return fail_at("indefinite string chunk of another kind", at);
                std::uint64_t n = 0;
                if (auto r = argument(initial & 0x1F, at, n); !r) return unexpected(std::move(r).error());
                const std::size_t before = all.size();
                if (auto r = chunk(n, all); !r) return unexpected(std::move(r).error());
                if (major == 3 && !valid_utf8(std::span(all).subspan(before)))
                    return fail_at("invalid UTF-8 in a text string", at);
            }
            if (major == 2) return Value::bytes(std::move(all));
            return Value::text(std::string(all.begin(), all.end()));
        }
        if (depth >= max_nesting) return fail_at("nesting too deep", start);
        if (major == 4) {
            std::vector<Value> items;
            while (!at_break()) {
                auto v = item(depth + 1);
                if (!v) return v;
                items.push_back(std::move(v).value());
            }
            return Value::array(std::move(items));
        }
        std::vector<std::pair<Value, Value>> entries;
        while (!at_break()) {
            auto key = item(depth + 1);
            if (!key) return key;
            if (_pos < _in.size() && _in[_pos] == 0xFF) return fail("map without a value for its last key");
            auto value = item(depth + 1);
            if (!value) return value;
            entries.emplace_back(std::move(key).value(), std::move(value).value());
        }
        return Value::map(std::move(entries));
    }

    Result<Value> simple(std::uint8_t info, std::size_t start) {
        switch (info) {
            case 20: return Value::boolean(false);
            case 21: return Value::boolean(true);
            case 22: return Value::null();
            case 23: return Value::undefined();
            case 24: {
                if (_pos >= _in.size()) return fail("unexpected end of input");
                const std::uint8_t n = _in[_pos++];
                if (n < 32) return fail_at("invalid simple value", start);
                return Value::simple(n);
            }
            case 25:
            case 26:
            case 27: {
                std::uint64_t n = 0;
                if (auto r = argument(info, start, n); !r) return unexpected(std::move(r).error());
                if (info == 25) return Value::floating(half_to_double(static_cast<std::uint16_t>(n)));
                if (info == 26) return Value::floating(std::bit_cast<float>(static_cast<std::uint32_t>(n)));
                return Value::floating(std::bit_cast<double>(n));
            }
            case 31: return fail_at("unexpected break", start);
            default:
                if (info < 20) return Value::simple(info);
                return fail_at("reserved additional information", start);
        }
    }

    std::span<const std::uint8_t> _in;
    std::size_t _pos = 0;
};

void json_string(std::string_view s, std::string& out) {
    out += '"';
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            static const char digits[] = "0123456789abcdef";
            out += "\\u00";
            out += digits[u >> 4];
            out += digits[u & 15];
        } else {
            out += c;
        }
    }
    out += '"';
}

// `in_key`: v is written inside the text of a key that is not text, which
// the outermost such key escapes once. Escaping at every level of keys
// nested in keys would double the text per level.
void json(const Value& v, bool indent, int level, std::string& out, bool in_key = false) {
    const auto newline = [&](int l) {
        if (!indent) return;
        out += '\n';
        out.append(static_cast<std::size_t>(l) * 2, ' ');
    };
    switch (v.kind()) {
        case Value::Kind::Unsigned: out += std::to_string(v.raw()); break;
        case Value::Kind::Negative:
            out += '-';
            out += v.raw() == std::numeric_limits<std::uint64_t>::max() ? "18446744073709551616"
                                                                        : std::to_string(v.raw() + 1);
            break;
        case Value::Kind::Bytes:
        case Value::Kind::Array: {
            const std::size_t n = v.kind() == Value::Kind::Bytes ? v.as_bytes().size() : v.items().size();
            out += '[';
            for (std::size_t k = 0; k < n; ++k) {
                if (k) out += ',';
                newline(level + 1);
                if (v.kind() == Value::Kind::Bytes)
                    out += std::to_string(v.as_bytes()[k]);
                else
                    json(v.items()[k], indent, level + 1, out, in_key);
            }
            if (n) newline(level);
            out += ']';
            break;
        }
        case Value::Kind::Text: json_string(v.as_text(), out); break;
        case Value::Kind::Map: {
            out += '{';
            bool first = true;
            for (const auto& [key, value] : v.entries()) {
                if (!first) out += ',';
                first = false;
                newline(level + 1);
                if (key.untagged().kind() == Value::Kind::Text) {
                    json_string(key.untagged().as_text(), out);
                } else if (in_key) {
                    out += '"';
                    json(key, false, 0, out, true);
                    out += '"';
                } else {
                    std::string k;
                    json(key, false, 0, k, true);
                    json_string(k, out);
                }
                out += indent ? ": " : ":";
                json(value, indent, level + 1, out, in_key);
            }
            if (!first) newline(level);
            out += '}';
            break;
        }
        case Value::Kind::Tag: json(v.items().front(), indent, level, out, in_key); break;
        case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
        case Value::Kind::Null:
        case Value::Kind::Undefined: out += "null"; break;
        case Value::Kind::Simple: out += std::to_string(v.raw()); break;
        case Value::Kind::Float:
            if (std::isfinite(v.as_float())) {
                char buf[32];
                std::snprintf(buf, sizeof buf, "%.17g", v.as_float());
                out += buf;
            } else {
                out += "null";
            }
            break;
    }
}

}  // namespace

Result<Value> decode_item(std::span<const std::uint8_t> input, std::size_t& used) {
    Decoder d(input);
    auto v = d.item(0);
    used = d.position();
    return v;
}

Result<Value> decode(std::span<const std::uint8_t> input) {
    std::size_t used = 0;
    auto v = decode_item(input, used);
    if (v && used != input.size())
        return unexpected(error("CBOR: trailing data at offset " + std::to_string(used)));
    return v;
}

void write_head(std::uint8_t major, std::uint64_t n, Bytes& out) {
    const auto m = static_cast<std::uint8_t>(major << 5);
    if (n < 24) {
        out.push_back(static_cast<std::uint8_t>(m | n));
        return;
    }
    int size = n <= 0xFF ? 1 : n <= 0xFFFF ? 2 : n <= 0xFFFFFFFF ? 4 : 8;
    out.push_back(static_cast<std::uint8_t>(m | (size == 1 ? 24 : size == 2 ? 25 : size == 4 ? 26 : 27)));
    for (int k = size - 1; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
}

void write_text(std::string_view s, Bytes& out) {
    write_head(3, s.size(), out);
    out.insert(out.end(), s.begin(), s.end());
}

void write_bytes(std::span<const std::uint8_t> b, Bytes& out) {
    write_head(2, b.size(), out);
    out.insert(out.end(), b.begin(), b.end());
}

void write_bool(bool b, Bytes& out) { out.push_back(b ? 0xF5 : 0xF4); }

void encode(const Value& v, Bytes& out) {
    switch (v.kind()) {
        case Value::Kind::Unsigned: write_head(0, v.raw(), out); break;
        case Value::Kind::Negative: write_head(1, v.raw(), out); break;
        case Value::Kind::Bytes: write_bytes(v.as_bytes(), out); break;
        case Value::Kind::Text: write_text(v.as_text(), out); break;
        case Value::Kind::Array:
            write_head(4, v.items().size(), out);
            for (const Value& item : v.items()) encode(item, out);
            break;
        case Value::Kind::Map:
            write_head(5, v.entries().size(), out);
            for (const auto& [key, value] : v.entries()) {
                encode(key, out);
                encode(value, out);
            }
            break;
        case Value::Kind::Tag:
            write_head(6, v.raw(), out);
            encode(v.items().front(), out);
            break;
        case Value::Kind::Bool: write_bool(v.as_bool(), out); break;
        case Value::Kind::Null: out.push_back(0xF6); break;
        case Value::Kind::Undefined: out.push_back(0xF7); break;
        case Value::Kind::Simple:
            if (v.raw() < 24) {
                out.push_back(static_cast<std::uint8_t>(0xE0 | v.raw()));
            } else {
                out.push_back(0xF8);
                out.push_back(static_cast<std::uint8_t>(v.raw()));
            }
            break;
        case Value::Kind::Float: {
            out.push_back(0xFB);
            const auto bits = std::bit_cast<std::uint64_t>(v.as_float());
            for (int k = 7; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
            break;
        }
    }
}

Bytes encode(const Value& value) {
    Bytes out;
    encode(value, out);
    return out;
}

std::string to_json(const Value& value, bool indent) {
    std::string out;
    json(value, indent, 0, out);
    return out;
}

}  // namespace smp_client::cbor
