#pragma once

// CBOR items: a generic value, a decoder of one well-formed item and an
// encoder with definite lengths in shortest form. Maps keep their entries as
// ordered pairs of any kind of key, so a key a device repeats reaches the
// record readers.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "smp_client/error.hpp"

namespace smp_client::cbor {

using Bytes = std::vector<std::uint8_t>;

// Arrays, maps and tags nested in one another, at most.
inline constexpr std::size_t max_nesting = 127;

class Value {
public:
    enum class Kind : std::uint8_t { Unsigned, Negative, Bytes, Text, Array, Map, Tag, Bool, Null, Undefined, Simple, Float };

    Value() = default;
    static Value null() { return Value(); }
    static Value undefined();
    static Value boolean(bool b);
    static Value unsigned_integer(std::uint64_t n);
    // -1 - n
    static Value negative(std::uint64_t n);
    static Value integer(std::int64_t n);
    static Value bytes(Bytes b);
    static Value text(std::string s);
    static Value array(std::vector<Value> items);
    static Value map(std::vector<std::pair<Value, Value>> entries);
    static Value tag(std::uint64_t tag, Value item);
    static Value simple(std::uint8_t n);
    static Value floating(double d);

    Kind kind() const noexcept { return _kind; }
    bool is_integer() const noexcept { return _kind == Kind::Unsigned || _kind == Kind::Negative; }
    // Unsigned: the value; Negative: n of -1 - n; Tag: the tag; Simple: its number.
    std::uint64_t raw() const noexcept { return _number; }
    bool as_bool() const noexcept { return _boolean; }
    double as_float() const noexcept { return _real; }
    const Bytes& as_bytes() const noexcept { return _bytes; }
    const std::string& as_text() const noexcept { return _text; }
    // Array items; a tag's one item.
    const std::vector<Value>& items() const noexcept { return _items; }
    const std::vector<std::pair<Value, Value>>& entries() const noexcept { return _entries; }
    // The item under any tags.
    const Value& untagged() const noexcept;

    bool operator==(const Value&) const = default;

private:
    Kind _kind = Kind::Null;
    bool _boolean = false;
    std::uint64_t _number = 0;
    double _real = 0;
    Bytes _bytes;
    std::string _text;
    std::vector<Value> _items;
    std::vector<std::pair<Value, Value>> _entries;
};

const char* kind_name(Value::Kind kind) noexcept;

// One item from the front of `input`; `used` receives its size.
Result<Value> decode_item(std::span<const std::uint8_t> input, std::size_t& used);
// Exactly one item: bytes after it fail.
Result<Value> decode(std::span<const std::uint8_t> input);

void encode(const Value& value, Bytes& out);
Bytes encode(const Value& value);

// The pieces of the encoder, for the record writers.
void write_head(std::uint8_t major, std::uint64_t n, Bytes& out);
void write_text(std::string_view s, Bytes& out);
void write_bytes(std::span<const std::uint8_t> b, Bytes& out);
void write_bool(bool b, Bytes& out);

// Indented JSON, for logs: byte strings as arrays of numbers, keys that are
// not text written as their JSON text (keys inside such a key are quoted but
// not escaped again, so the text stays in proportion to the item).
std::string to_json(const Value& value, bool indent = true);

}  // namespace smp_client::cbor
