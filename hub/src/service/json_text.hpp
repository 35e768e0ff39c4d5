#pragma once

// Reading JSON text into a flat token list (keeping repeated keys, so that
// readers can refuse them) and the small writers every record shares.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ordered_json.hpp"

#include "framework/expected.hpp"

namespace device_manager::json {

inline constexpr std::size_t max_depth = 256;

enum class Tok : std::uint8_t { Null, True, False, Int, Uint, Float, String, BeginObject, EndObject, BeginArray, EndArray, Key };

struct TextSpan {
    std::uint32_t off, len;
};

struct Token {
    Tok type;
    std::uint32_t end = 0;  // Begin*: index of the matching End*
    union {
        std::int64_t i;
        std::uint64_t u;
        double d;
        TextSpan s;
    };
};

// One parsed text. Reusing a document keeps its buffers.
class TokenDoc {
public:
    // Exactly one JSON value with only whitespace around it. Plain texts are
    // read here without allocating once the buffers are warm; any other
    // (Unicode escapes, a byte-order mark, numbers past a double, errors) goes
    // to nlohmann's reader, whose verdict and words hold.
    bool parse(std::string_view text);
    // nlohmann's reader alone: what parse gives for every text.
    bool parse_general(std::string_view text);
    const std::string& error() const noexcept { return _error; }

    const Token& at(std::size_t i) const noexcept { return _tokens[i]; }
    std::size_t size() const noexcept { return _tokens.size(); }
    std::string_view text(const Token& t) const noexcept { return {_strings.data() + t.s.off, t.s.len}; }
    // Index of the token after the value starting at i.
    std::size_t next(std::size_t i) const noexcept {
        const auto& t = _tokens[i];
        return (t.type == Tok::BeginObject || t.type == Tok::BeginArray) ? t.end + 1 : i + 1;
    }
    device_manager::ordered_json to_value(std::size_t i) const;

private:
    friend struct TokenSax;
    friend struct PlainScan;
    bool reset(std::string_view text);
    std::vector<Token> _tokens;
    std::string _strings;
    std::vector<std::uint32_t> _open;
    std::string _error;
};

// Parses into a JSON value under the same rules (depth, whole text);
// objects keep the text's member order.
Expected<device_manager::ordered_json> parse_value(std::string_view text);

// The value with the members of every object, at any depth, in ascending
// byte order of the key: the form of values that carry no order of their own.
device_manager::ordered_json key_ordered(device_manager::ordered_json v);

// Writers: never fail. Strings replace bytes that are not UTF-8 with U+FFFD.
void write_string(std::string& out, std::string_view s);
void write_float(std::string& out, float v);    // shortest 32-bit form, null when not finite
void write_double(std::string& out, double v);  // shortest 64-bit form, null when not finite
void write_value(std::string& out, const device_manager::ordered_json& v);
// The text with every byte that is not UTF-8 replaced by U+FFFD.
std::string valid_utf8(std::string_view s);

// Nearest 32-bit float without undefined behaviour beyond its range.
float to_float(double d) noexcept;

std::string_view kind_name(const device_manager::ordered_json& v) noexcept;

}  // namespace device_manager::json
