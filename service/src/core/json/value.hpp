#pragma once

// A free JSON value, for text whose shape no record describes (a settings
// object of slash keys, a member to look at before choosing its type).
// A number without fraction or exponent that fits 64 bits is held exactly as
// an integer (signed, or unsigned above the signed range); any other number is
// a double. Objects keep their members in the order read.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/meta.hpp"

namespace korva::core::json {

class value {
public:
    struct member;
    using array_t = std::vector<value>;
    using object_t = std::vector<member>;

    enum class kind : unsigned char { null, boolean, number, string, array, object };

    value() noexcept;
    value(std::nullptr_t) noexcept;
    value(bool b) noexcept;
    value(double d) noexcept;
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    value(I i) noexcept;
    value(std::string s);
    value(const char* s);
    value(array_t a);
    value(object_t o);

    kind type() const noexcept;
    bool is_null() const noexcept { return type() == kind::null; }
    bool is_bool() const noexcept { return type() == kind::boolean; }
    bool is_number() const noexcept { return type() == kind::number; }
    bool is_string() const noexcept { return type() == kind::string; }
    bool is_array() const noexcept { return type() == kind::array; }
    bool is_object() const noexcept { return type() == kind::object; }

    // A number held exactly as an integer.
    bool is_integer() const noexcept;

    // Preconditions: the value is of that kind.
    bool get_bool() const;
    // Any number, integers converted (rounded beyond 2^53).
    double get_number() const;
    // The number as that integer type when it is one exactly; empty otherwise
    // (not a number, a fraction, out of range).
    std::optional<std::int64_t> get_int64() const noexcept;
    std::optional<std::uint64_t> get_uint64() const noexcept;
    const std::string& get_string() const;
    const array_t& get_array() const;
    array_t& get_array();
    const object_t& get_object() const;
    object_t& get_object();

    // The member of an object by key; nullptr when absent or not an object.
    const value* find(std::string_view key) const noexcept;
    value* find(std::string_view key) noexcept;
    // The member of an object by key, appended as null when absent; a value
    // that is not an object becomes an empty object first.
    value& operator[](std::string_view key);

    // Numbers compare by their exact value, whatever they are held as.
    friend bool operator==(const value& a, const value& b);

private:
    friend struct meta<value>;
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, array_t,
                 object_t>
        _data;
};

struct value::member {
    std::string key;
    json::value value;

    friend bool operator==(const member&, const member&) = default;
};

// Defined here, where member is complete.
inline value::value() noexcept = default;
inline value::value(std::nullptr_t) noexcept {}
inline value::value(bool b) noexcept : _data(b) {}
inline value::value(double d) noexcept : _data(d) {}
template <std::integral I>
    requires(!std::same_as<I, bool>)
inline value::value(I i) noexcept {
    if constexpr (std::is_signed_v<I>)
        _data = static_cast<std::int64_t>(i);
    else
        _data = static_cast<std::uint64_t>(i);
}
inline value::value(std::string s) : _data(std::move(s)) {}
inline value::value(const char* s) : _data(std::string(s)) {}
inline value::value(array_t a) : _data(std::move(a)) {}
inline value::value(object_t o) : _data(std::move(o)) {}

inline value::kind value::type() const noexcept {
    switch (_data.index()) {
        case 0: return kind::null;
        case 1: return kind::boolean;
        case 2:
        case 3:
        case 4: return kind::number;
        case 5: return kind::string;
        case 6: return kind::array;
        default: return kind::object;
    }
}
inline bool value::is_integer() const noexcept {
    return _data.index() == 2 || _data.index() == 3;
}
inline bool value::get_bool() const {
    return std::get<bool>(_data);
}
inline const std::string& value::get_string() const {
    return std::get<std::string>(_data);
}
inline const value::array_t& value::get_array() const {
    return std::get<array_t>(_data);
}
inline value::array_t& value::get_array() {
    return std::get<array_t>(_data);
}
inline const value::object_t& value::get_object() const {
    return std::get<object_t>(_data);
}
inline value::object_t& value::get_object() {
    return std::get<object_t>(_data);
}

template <>
struct meta<value> {
    // Read over the value in place: an object read over an object merges into
    // it (a key read again is read over its member), anything else replaces.
    static void read(reader& r, value& v);
    static void write(writer& w, const value& v);
};

}  // namespace korva::core::json
