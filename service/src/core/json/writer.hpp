#pragma once

// Writing values as JSON text, appended to the caller's buffer.
//
//   std::string out;                      // reuse it: writing allocates only to grow it
//   json::write(rec, out);                // compact: {"a":1,"b":[true]}
//   json::write_pretty(rec, out);         // three-space indent, ": " after keys
//
// Members come in declaration order; an empty optional member is left out
// (null is never written for it); enums by name, a value outside the names as
// a bare number; floats in the shortest text that reads back the same
// (0.1f -> 0.1, 1.0f -> 1), non-finite numbers as null; raw_json verbatim; a
// std::variant as the alternative it holds, with no tag.
//
// A custom writer (json::meta<T>::write) uses the structural calls so that the
// prettified form stays right:
//
//   static void write(json::writer& w, const angle_pair& v) {
//       auto o = w.object();        // "{" now, "}" when o goes out of scope
//       o.member("a", v.a);
//       o.member("b", v.b);         // an empty optional would be left out
//   }

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/json/error.hpp"
#include "core/json/meta.hpp"
#include "core/json/raw_json.hpp"
#include "core/utils.hpp"

namespace korva::core::json {

class writer {
public:
    explicit writer(std::string& out, bool pretty = false);
    // Trims the buffer to what was written.
    ~writer();

    writer(const writer&) = delete;
    writer& operator=(const writer&) = delete;

    template <class T>
    void write(const T& value);

    void null();
    void boolean(bool value);
    void number(float value);
    void number(double value);
    void integer(std::int64_t value);
    void integer(std::uint64_t value);
    // Quoted and escaped; each ill-formed UTF-8 sequence becomes U+FFFD, so
    // the output is valid UTF-8 whatever the input.
    void string(std::string_view text);
    void raw(std::string_view text);  // verbatim
    // JSON text taken from elsewhere (raw_json): verbatim, but ill-formed
    // UTF-8 replaced as in string().
    void json_text(std::string_view text);

    // Marks the write as failed (the facade then replaces the text by "{}").
    void fail(error_code code) noexcept;
    bool ok() const noexcept { return _code == error_code::none; }
    json::error error() const noexcept { return {_code, 0}; }
    bool pretty() const noexcept { return _pretty; }

    class object_scope;
    class array_scope;
    [[nodiscard]] object_scope object();
    [[nodiscard]] array_scope array();

private:
    char* reserve(std::size_t n) {
        if (_out.size() - _pos < n) grow(n);
        return _out.data() + _pos;
    }
    void commit(const char* end) noexcept { _pos = static_cast<std::size_t>(end - _out.data()); }
    void grow(std::size_t n);
    // Copies `text` to p, well-formed UTF-8 as it is and each ill-formed
    // sequence as U+FFFD; returns the end of what it wrote.
    static char* copy_utf8(char* p, std::string_view text) noexcept;
    void put(char c) { *reserve(1) = c, ++_pos; }
    void open(char c);
    void close(char c, bool empty);
    // Separator, line break and indent before a member or element.
    void next_item(bool first);
    // A key that needs no escaping (declared field names), then the colon.
    void key_verbatim(std::string_view key);
    void key_escaped(std::string_view key);

    std::string& _out;
    std::size_t _pos;
    std::uint32_t _indent = 0;
    bool _pretty;
    error_code _code = error_code::none;
};

class writer::object_scope {
public:
    explicit object_scope(writer& w) : _w(w) { _w.open('{'); }
    ~object_scope() { _w.close('}', _first); }
    object_scope(const object_scope&) = delete;
    object_scope& operator=(const object_scope&) = delete;

    // The key (escaped) and the value; an empty optional writes nothing.
    template <class T>
    void member(std::string_view key, const T& value) {
        member_with<false>(key, value);
    }
    // As member(), for keys known to need no escaping.
    template <class T>
    void member_verbatim(std::string_view key, const T& value) {
        member_with<true>(key, value);
    }
    // Only the key: the value follows through the writer.
    void key(std::string_view key) {
        _w.next_item(_first);
        _first = false;
        _w.key_escaped(key);
    }
    // As key(), for keys known to need no escaping.
    void key_verbatim(std::string_view key) {
        _w.next_item(_first);
        _first = false;
        _w.key_verbatim(key);
    }
    writer& out() noexcept { return _w; }

private:
    template <bool Verbatim, class T>
    void member_with(std::string_view key, const T& value) {
        if constexpr (detail::optional_like<T>) {
            if (value) member_with<Verbatim>(key, *value);
        } else {
            if constexpr (Verbatim)
                key_verbatim(key);
            else
                this->key(key);
            _w.write(value);
        }
    }

    writer& _w;
    bool _first = true;
};

class writer::array_scope {
public:
    explicit array_scope(writer& w) : _w(w) { _w.open('['); }
    ~array_scope() { _w.close(']', _first); }
    array_scope(const array_scope&) = delete;
    array_scope& operator=(const array_scope&) = delete;

    template <class T>
    void element(const T& value) {
        next();
        _w.write(value);
    }
    // Only the separator: the element follows through the writer.
    void next() {
        _w.next_item(_first);
        _first = false;
    }
    writer& out() noexcept { return _w; }

private:
    writer& _w;
    bool _first = true;
};

inline writer::object_scope writer::object() {
    return object_scope(*this);
}

inline writer::array_scope writer::array() {
    return array_scope(*this);
}

// Appends `value` as compact JSON to `out`.
template <class T>
json::error write(const T& value, std::string& out) {
    writer w(out);
    w.write(value);
    return w.error();
}

// Appends `value` as indented JSON (three spaces a level) to `out`.
template <class T>
json::error write_pretty(const T& value, std::string& out) {
    writer w(out, true);
    w.write(value);
    return w.error();
}

// Writes a record followed by the entries of `extra` (a map from key to a
// writable value, e.g. raw_json) as further members of the same object.
template <class T, class Map>
void write_with_extra(writer& w, const T& value, const Map& extra);

namespace detail {

template <class T>
void write_value(writer& w, const T& value);

struct no_extra {};

// Logs, once per record type and key in the process, that an extra member
// stands in for a declared one.
void warn_extra_replaces_member(const std::string& type_name, std::string_view key);

// The value under `key` in the extra maps of a record, or nullptr.
template <class Map>
const typename Map::mapped_type* find_extra(const Map& extra, std::string_view key) {
    for (const auto& [k, v] : extra)
        if (k == key) return &v;
    return nullptr;
}

template <class T>
constexpr bool declares_written_key(std::string_view key) {
    return std::apply(
        [&](const auto&... f) {
            return ((!is_extra<std::remove_cvref_t<decltype(f.access)>> && f.name == key) || ...);
        },
        fields_of<T>);
}

// Calls fn with each map of extra members of a record: those it declares with
// json::extra_members and the one written with it.
template <class T, class Map, class F>
void for_each_extra_map(const T& value, const Map* extra, F&& fn) {
    std::apply(
        [&](const auto&... f) {
            const auto one = [&](const auto& field) {
                if constexpr (is_extra<std::remove_cvref_t<decltype(field.access)>>)
                    fn(value.*(field.access.member));
            };
            (one(f), ...);
        },
        fields_of<T>);
    if constexpr (!std::is_same_v<Map, no_extra>) fn(*extra);
}

template <class T, class Access>
void write_declared(writer::object_scope& o, const T& value, const field<Access>& f) {
    if constexpr (is_custom<Access>) {
        using write_t = decltype(Access::write);
        if constexpr (std::is_null_pointer_v<write_t>) {
        } else if constexpr (std::is_member_object_pointer_v<write_t>) {
            o.member_verbatim(f.name, value.*(f.access.write));
        } else if constexpr (std::is_member_function_pointer_v<write_t>) {
            o.member_verbatim(f.name, (value.*(f.access.write))());
        } else {
            o.key_verbatim(f.name);
            f.access.write(o.out(), value);
        }
    } else {
        o.member_verbatim(f.name, value.*(f.access));
    }
}

// A key is written once: an extra member whose key a declared member has
// takes that member's place (readers keep the last of repeated keys, so the
// extra is what they would have seen).
template <class T, class Map>
void write_members(writer::object_scope& o, const T& value, const Map* extra) {
    bool any_extra = false;
    for_each_extra_map(value, extra, [&](const auto& m) { any_extra = any_extra || !m.empty(); });
    const auto write_one = [&](const auto& f) {
        using access_t = std::remove_cvref_t<decltype(f.access)>;
        if constexpr (is_extra<access_t>) {
            for (const auto& [k, v] : value.*(f.access.member))
                if (!declares_written_key<T>(k)) o.member(k, v);
        } else {
            if (any_extra) {
                bool replaced = false;
                for_each_extra_map(value, extra, [&](const auto& m) {
                    if (replaced) return;
                    if (const auto* v = find_extra(m, f.name)) {
                        replaced = true;
                        warn_extra_replaces_member(core::human_readable_name<T>(), f.name);
                        o.member_verbatim(f.name, *v);
                    }
                });
                if (replaced) return;
            }
            write_declared(o, value, f);
        }
    };
    std::apply([&](const auto&... f) { (write_one(f), ...); }, fields_of<T>);
    if constexpr (!std::is_same_v<Map, no_extra>)
        for (const auto& [k, v] : *extra)
            if (!declares_written_key<T>(k)) o.member(k, v);
}

template <class E>
void write_enum(writer& w, E value) {
    constexpr auto& names = enumerators_of<E>;
    constexpr bool dense = [] {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (static_cast<std::size_t>(names[i].value) != i) return false;
        return true;
    }();
    std::string_view name;
    if constexpr (dense) {
        const auto index = static_cast<std::size_t>(value);
        if (index < names.size()) name = names[index].name;
    } else {
        name = enum_name(value);
    }
    if (!name.empty()) {
        w.string(name);
        return;
    }
    using U = std::underlying_type_t<E>;
    if constexpr (std::is_signed_v<U>)
        w.integer(static_cast<std::int64_t>(value));
    else
        w.integer(static_cast<std::uint64_t>(value));
}

template <class T>
void write_value(writer& w, const T& value) {
    if constexpr (custom_write<T>) {
        meta<T>::write(w, value);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.boolean(value);
    } else if constexpr (integer<T>) {
        if constexpr (std::is_signed_v<T>)
            w.integer(static_cast<std::int64_t>(value));
        else
            w.integer(static_cast<std::uint64_t>(value));
    } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
        w.number(value);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        w.string(value);
    } else if constexpr (std::is_same_v<T, raw_json>) {
        if (value.str.empty())
            w.null();
        else
            w.json_text(value.str);
    } else if constexpr (named_enum<T>) {
        write_enum(w, value);
    } else if constexpr (optional_like<T>) {
        if (value)
            w.write(*value);
        else
            w.null();
    } else if constexpr (variant_like<T>) {
        // The held alternative as itself: nothing marks which one it is.
        if (value.valueless_by_exception())
            w.fail(error_code::no_matching_variant_type);
        else
            std::visit([&](const auto& held) { w.write(held); }, value);
    } else if constexpr (string_keyed_map<T>) {
        auto o = w.object();
        for (const auto& [k, v] : value) o.member(k, v);
    } else if constexpr (is_std_array<T> || set_like<T> || vector_like<T>) {
        auto a = w.array();
        for (const auto& e : value) a.element(e);
    } else if constexpr (record<T>) {
        auto o = w.object();
        write_members(o, value, static_cast<const no_extra*>(nullptr));
    } else {
        static_assert(dependent_false<T>,
                      "no JSON writer for this type: describe it or specialise json::meta");
    }
}

}  // namespace detail

template <class T>
void writer::write(const T& value) {
    if (!ok()) return;
    detail::write_value(*this, value);
}

template <class T, class Map>
void write_with_extra(writer& w, const T& value, const Map& extra) {
    auto o = w.object();
    detail::write_members(o, value, &extra);
}

}  // namespace korva::core::json
