#pragma once

// A free JSON value, for text whose shape no record describes (a settings
// object of slash keys, a member to look at before choosing its type).
// Numbers are doubles; objects keep their members in the order read.

#include <cstddef>
#include <string>
#include <string_view>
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

    value() noexcept = default;
    value(std::nullptr_t) noexcept {}
    value(bool b) noexcept : _data(b) {}
    value(double d) noexcept : _data(d) {}
    value(int i) noexcept : _data(static_cast<double>(i)) {}
    value(std::string s) : _data(std::move(s)) {}
    value(const char* s) : _data(std::string(s)) {}
    value(array_t a) : _data(std::move(a)) {}
    value(object_t o) : _data(std::move(o)) {}

    kind type() const noexcept { return static_cast<kind>(_data.index()); }
    bool is_null() const noexcept { return type() == kind::null; }
    bool is_bool() const noexcept { return type() == kind::boolean; }
    bool is_number() const noexcept { return type() == kind::number; }
    bool is_string() const noexcept { return type() == kind::string; }
    bool is_array() const noexcept { return type() == kind::array; }
    bool is_object() const noexcept { return type() == kind::object; }

    // Preconditions: the value is of that kind.
    bool get_bool() const { return std::get<bool>(_data); }
    double get_number() const { return std::get<double>(_data); }
    const std::string& get_string() const { return std::get<std::string>(_data); }
    const array_t& get_array() const { return std::get<array_t>(_data); }
    array_t& get_array() { return std::get<array_t>(_data); }
    const object_t& get_object() const { return std::get<object_t>(_data); }
    object_t& get_object() { return std::get<object_t>(_data); }

    // The member of an object by key; nullptr when absent or not an object.
    const value* find(std::string_view key) const noexcept;
    value* find(std::string_view key) noexcept;
    // The member of an object by key, appended as null when absent; a value
    // that is not an object becomes an empty object first.
    value& operator[](std::string_view key);

    friend bool operator==(const value& a, const value& b);

private:
    std::variant<std::nullptr_t, bool, double, std::string, array_t, object_t> _data;
};

struct value::member {
    std::string key;
    json::value value;

    friend bool operator==(const member&, const member&) = default;
};

inline bool operator==(const value& a, const value& b) {
    return a._data == b._data;
}

template <>
struct meta<value> {
    // Read over the value in place: an object read over an object merges into
    // it (a key read again is read over its member), anything else replaces.
    static void read(reader& r, value& v);
    static void write(writer& w, const value& v);
};

}  // namespace korva::core::json
