#pragma once

// Field tables and the one reader and writer that serve every record: keys
// matched exactly, unknown keys skipped, a repeated key refused, missing
// required fields named in declared order.

#include <array>
#include <bitset>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "framework/ordered_json.hpp"

#include "service/json_text.hpp"

namespace device_manager::json {

enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object };

inline std::string_view kind_text(Kind k) {
    switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "a boolean";
    case Kind::Int:
    case Kind::Uint: return "an integer";
    case Kind::Float: return "a number with fraction or exponent";
    case Kind::String: return "a string";
    case Kind::Array: return "an array";
    case Kind::Object: return "an object";
    }
    return "a value";
}

// A value inside a token document.
struct TokSrc {
    const TokenDoc* doc;
    std::size_t i;

    const Token& t() const { return doc->at(i); }
    Kind kind() const {
        switch (t().type) {
        case Tok::Null: return Kind::Null;
        case Tok::True:
        case Tok::False: return Kind::Bool;
        case Tok::Int: return Kind::Int;
        case Tok::Uint: return Kind::Uint;
        case Tok::Float: return Kind::Float;
        case Tok::String: return Kind::String;
        case Tok::BeginArray: return Kind::Array;
        default: return Kind::Object;
        }
    }
    bool boolean() const { return t().type == Tok::True; }
    std::int64_t i64() const { return t().i; }
    std::uint64_t u64() const { return t().u; }
    double f64() const { return t().d; }
    std::string_view str() const { return doc->text(t()); }
    template <class F>
    bool members(F&& f) const {
        for (std::size_t j = i + 1; j < t().end; j = doc->next(j + 1))
            if (!f(doc->text(doc->at(j)), TokSrc{doc, j + 1})) return false;
        return true;
    }
    template <class F>
    bool elements(F&& f) const {
        for (std::size_t j = i + 1; j < t().end; j = doc->next(j))
            if (!f(TokSrc{doc, j})) return false;
        return true;
    }
    device_manager::ordered_json value() const { return doc->to_value(i); }
};

// A parsed JSON value.
struct ValSrc {
    const device_manager::ordered_json* v;

    Kind kind() const {
        using t = device_manager::ordered_json::value_t;
        switch (v->type()) {
        case t::null: return Kind::Null;
        case t::boolean: return Kind::Bool;
        case t::number_integer: return v->get<std::int64_t>() < 0 ? Kind::Int : Kind::Uint;
        case t::number_unsigned: return Kind::Uint;
        case t::number_float: return Kind::Float;
        case t::string: return Kind::String;
        case t::array: return Kind::Array;
        case t::object: return Kind::Object;
        default: return Kind::Null;
        }
    }
    bool boolean() const { return v->get<bool>(); }
    std::int64_t i64() const { return v->get<std::int64_t>(); }
    std::uint64_t u64() const { return v->get<std::uint64_t>(); }
    double f64() const { return v->get<double>(); }
    std::string_view str() const { return v->get_ref<const std::string&>(); }
    template <class F>
    bool members(F&& f) const {
        for (const auto& [k, val] : v->items())
            if (!f(std::string_view(k), ValSrc{&val})) return false;
        return true;
    }
    template <class F>
    bool elements(F&& f) const {
        for (const auto& e : *v)
            if (!f(ValSrc{&e})) return false;
        return true;
    }
    device_manager::ordered_json value() const { return *v; }
};

// The reader's state: the first error, and the keys that lead to the value read.
struct Ctx {
    std::string error;
    std::vector<std::string_view> path;
    // Refuse a number beyond the 32-bit range for a float, which would
    // otherwise become infinite and be written back as null.
    bool finite_floats = false;
    // Free-form values with their objects' members in key order, whatever
    // the order of the source.
    bool key_ordered_values = false;

    bool fail(std::string what) {
        error = std::move(what);
        if (!path.empty()) {
            error += " at `";
            for (std::size_t k = 0; k < path.size(); ++k) {
                if (k) error += '.';
                error += path[k];
            }
            error += '`';
        }
        return false;
    }
    template <class S>
    bool wrong(const S& s, std::string_view expected) {
        return fail("invalid type: found " + std::string(kind_text(s.kind())) + ", expected " +
                    std::string(expected));
    }
};

enum class Presence { Required, Optional, Defaulted, RequiredNullable };

template <class R, class T>
struct Field {
    std::string_view key;
    T R::*member;
    Presence presence;
    std::array<std::string_view, 2> aliases{};

    bool matches(std::string_view k) const {
        return k == key || (!aliases[0].empty() && k == aliases[0]) || (!aliases[1].empty() && k == aliases[1]);
    }
};
template <class R, class T>
Field(std::string_view, T R::*, Presence) -> Field<R, T>;
template <class R, class T>
Field(std::string_view, T R::*, Presence, std::array<std::string_view, 2>) -> Field<R, T>;

// Specialised per record: name, fields (a tuple of Field), absent_as_null,
// and optionally `expecting`, what a value that is not an object is told.
template <class R>
struct Record;

template <class R, class = void>
struct is_record : std::false_type {};
template <class R>
struct is_record<R, std::void_t<decltype(Record<R>::fields)>> : std::true_type {};

template <class R, class = void>
struct names_expectation : std::false_type {};
template <class R>
struct names_expectation<R, std::void_t<decltype(Record<R>::expecting)>> : std::true_type {};

template <class R>
std::string expectation_of() {
    if constexpr (names_expectation<R>::value) return std::string(Record<R>::expecting);
    else return std::string("an object (") + Record<R>::name + ")";
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
template <class Words>
std::string expected_words(const Words& words) {
    std::string out;
    std::size_t n = 0;
    for (const auto& w : words) {
        (void)w;
        ++n;
    }
    if (n > 2) out = "one of ";
    std::size_t k = 0;
    for (const auto& w : words) {
        if (k) out += n == 2 ? " or " : ", ";
        // Piece by piece: gcc's release build warns of an overlapping copy in the concatenation.
        out += '`';
        out += w;
        out += '`';
        ++k;
    }
    return out;
}

// Specialised per enumeration: words (an array of pairs).
template <class E>
struct Words;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class Src, class T>
bool read(const Src& s, T& out, Ctx& ctx);

// A type whose reading differs from the generic rules specialises this with
// `template <class Src> static bool read(const Src&, T&, Ctx&)`.
template <class T>
struct CustomRead : std::false_type {};

// A type whose writing differs specialises this with
// `static void write(std::string&, const T&)` and `static device_manager::ordered_json value(const T&)`.
template <class T>
struct CustomWrite : std::false_type {};
template <class T>
inline constexpr bool custom_write_v = !std::is_base_of_v<std::false_type, CustomWrite<T>>;

template <class Src, class I>
bool read_integer(const Src& s, I& out, Ctx& ctx, std::string_view expected) {
    const auto k = s.kind();
    if (k == Kind::Int) {
        const auto v = s.i64();
        if (v < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
            (std::is_signed_v<I> && v > static_cast<std::int64_t>(std::numeric_limits<I>::max())))
            return ctx.fail("invalid value: " + std::to_string(v) + ", expected " + std::string(expected));
        out = static_cast<I>(v);
        return true;
    }
    if (k == Kind::Uint) {
        const auto v = s.u64();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
            return ctx.fail("invalid value: " + std::to_string(v) + ", expected " + std::string(expected));
        out = static_cast<I>(v);
        return true;
    }
    return ctx.wrong(s, expected);
}

template <class Src>
bool read_number(const Src& s, double& out, Ctx& ctx) {
    switch (s.kind()) {
    case Kind::Int: out = static_cast<double>(s.i64()); return true;
    case Kind::Uint: out = static_cast<double>(s.u64()); return true;
    case Kind::Float: out = s.f64(); return true;
    default: return ctx.wrong(s, "a number");
    }
}

template <class R, class F>
void for_each_field(F&& f) {
    std::apply([&](const auto&... field) { (f(field), ...); }, Record<R>::fields);
}

template <class Src, class R>
bool read_object(const Src& s, R& out, Ctx& ctx, std::string_view skip_key = {}) {
    if (s.kind() != Kind::Object) return ctx.wrong(s, expectation_of<R>());
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(Record<R>::fields)>>;
    std::bitset<n> seen;
    const bool ok = s.members([&](std::string_view key, const Src& v) {
        if (!skip_key.empty() && key == skip_key) return true;
        bool matched = false, good = true;
        std::size_t idx = 0;
        for_each_field<R>([&](const auto& f) {
            const auto here = idx++;
            if (matched || !f.matches(key)) return;
            matched = true;
            if (seen[here]) {
                good = ctx.fail("duplicate field `" + std::string(f.key) + "`");
                return;
            }
            seen[here] = true;
            ctx.path.push_back(f.key);
            good = read(v, out.*(f.member), ctx);
            if (good) ctx.path.pop_back();
        });
        return good;
    });
    if (!ok) return false;
    bool complete = true;
    std::size_t idx = 0;
    for_each_field<R>([&](const auto& f) {
        const auto here = idx++;
        if (complete && !seen[here] && (f.presence == Presence::Required || f.presence == Presence::RequiredNullable))
            complete = ctx.fail("missing field `" + std::string(f.key) + "`");
    });
    return complete;
}

// A record whose Record<R> sets `positional` is also read from an array of
// its fields in declared order: missing trailing fields take their defaults
// (a required one is an error), surplus elements are an error.
template <class R, class = void>
struct is_positional : std::false_type {};
template <class R>
struct is_positional<R, std::void_t<decltype(Record<R>::positional)>> : std::bool_constant<Record<R>::positional> {};

template <class Src, class R>
bool read_positional(const Src& s, R& out, Ctx& ctx) {
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(Record<R>::fields)>>;
    std::vector<Src> elements;
    s.elements([&](const Src& e) {
        elements.push_back(e);
        return true;
    });
    if (elements.size() > n)
        return ctx.fail("invalid length " + std::to_string(elements.size()) + ", expected at most " + std::to_string(n) +
                        " elements (" + Record<R>::name + ")");
    bool good = true;
    std::size_t idx = 0;
    for_each_field<R>([&](const auto& f) {
        const auto here = idx++;
        if (!good) return;
        if (here >= elements.size()) {
            if (f.presence == Presence::Required || f.presence == Presence::RequiredNullable)
                good = ctx.fail("invalid length " + std::to_string(elements.size()) + ", missing field `" +
                                std::string(f.key) + "` (" + Record<R>::name + ")");
            return;
        }
        ctx.path.push_back(f.key);
        good = read(elements[here], out.*(f.member), ctx);
        if (good) ctx.path.pop_back();
    });
    return good;
}

template <class Src, class T>
bool read(const Src& s, T& out, Ctx& ctx) {
    if constexpr (!std::is_base_of_v<std::false_type, CustomRead<T>>) {
        return CustomRead<T>::read(s, out, ctx);
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (s.kind() != Kind::String) return ctx.wrong(s, "a string");
        out.assign(s.str());
        return true;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (s.kind() != Kind::Bool) return ctx.wrong(s, "a boolean");
        out = s.boolean();
        return true;
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        return read_integer(s, out, ctx, "an unsigned 8-bit integer");
    } else if constexpr (std::is_same_v<T, std::int16_t>) {
        return read_integer(s, out, ctx, "a signed 16-bit integer");
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return read_integer(s, out, ctx, "an unsigned 32-bit integer");
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return read_integer(s, out, ctx, "a signed 32-bit integer");
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return read_integer(s, out, ctx, "a signed 64-bit integer");
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return read_integer(s, out, ctx, "an unsigned 64-bit integer");
    } else if constexpr (std::is_same_v<T, double>) {
        return read_number(s, out, ctx);
    } else if constexpr (std::is_same_v<T, float>) {
        double d = 0;
        if (!read_number(s, d, ctx)) return false;
        out = to_float(d);
        if (ctx.finite_floats && !std::isfinite(out)) return ctx.fail("number out of range for a 32-bit float");
        return true;
    } else if constexpr (std::is_same_v<T, device_manager::ordered_json>) {
        out = ctx.key_ordered_values ? key_ordered(s.value()) : s.value();
        return true;
    } else if constexpr (is_optional<T>::value) {
        if (s.kind() == Kind::Null) {
            out.reset();
            return true;
        }
        typename T::value_type v{};
        if (!read(s, v, ctx)) return false;
        out = std::move(v);
        return true;
    } else if constexpr (is_vector<T>::value) {
        if (s.kind() != Kind::Array) return ctx.wrong(s, "an array");
        out.clear();
        return s.elements([&](const Src& e) {
            typename T::value_type v{};
            if (!read(e, v, ctx)) return false;
            out.push_back(std::move(v));
            return true;
        });
    } else if constexpr (std::is_enum_v<T>) {
        if (s.kind() != Kind::String) return ctx.wrong(s, "a string");
        const auto word = s.str();
        for (const auto& [e, w] : Words<T>::words)
            if (w == word) {
                out = e;
                return true;
            }
        std::vector<std::string_view> names;
        for (const auto& [e, w] : Words<T>::words) names.push_back(w);
        return ctx.fail("unknown variant `" + std::string(word) + "`, expected " + expected_words(names));
    } else {
        static_assert(is_record<T>::value, "no reader for this type");
        if constexpr (is_positional<T>::value)
            if (s.kind() == Kind::Array) return read_positional(s, out, ctx);
        return read_object(s, out, ctx);
    }
}

// ---- writers ---------------------------------------------------------------

template <class T>
void write(std::string& out, const T& v);

template <class R>
void write_object(std::string& out, const R& r, std::string_view first_key = {}, std::string_view first_word = {}) {
    out.push_back('{');
    bool first = true;
    if (!first_key.empty()) {
        write_string(out, first_key);
        out.push_back(':');
        write_string(out, first_word);
        first = false;
    }
    for_each_field<R>([&](const auto& f) {
        const auto& v = r.*(f.member);
        using T = std::remove_cvref_t<decltype(v)>;
        if constexpr (is_optional<T>::value) {
            if (!v && !Record<R>::absent_as_null) return;
        }
        if (!first) out.push_back(',');
        first = false;
        write_string(out, f.key);
        out.push_back(':');
        write(out, v);
    });
    out.push_back('}');
}

template <class T>
void write(std::string& out, const T& v) {
    if constexpr (custom_write_v<T>) {
        CustomWrite<T>::write(out, v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        write_string(out, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        out.append(v ? "true" : "false");
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint64_t>(v));
        out.append(buf, r.ptr);
    } else if constexpr (std::is_integral_v<T>) {
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v));
        out.append(buf, r.ptr);
    } else if constexpr (std::is_same_v<T, float>) {
        write_float(out, v);
    } else if constexpr (std::is_same_v<T, double>) {
        write_double(out, v);
    } else if constexpr (std::is_same_v<T, device_manager::ordered_json>) {
        write_value(out, v);
    } else if constexpr (is_optional<T>::value) {
        if (v) write(out, *v);
        else out.append("null");
    } else if constexpr (is_vector<T>::value) {
        out.push_back('[');
        for (std::size_t k = 0; k < v.size(); ++k) {
            if (k) out.push_back(',');
            write(out, v[k]);
        }
        out.push_back(']');
    } else if constexpr (std::is_enum_v<T>) {
        for (const auto& [e, w] : Words<T>::words)
            if (e == v) {
                write_string(out, w);
                return;
            }
        out.append("null");
    } else {
        write_object(out, v);
    }
}

template <class T>
device_manager::ordered_json value_of(const T& v) {
    if constexpr (custom_write_v<T>) {
        return CustomWrite<T>::value(v);
    } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
        if (!std::isfinite(v)) return nullptr;
        return static_cast<double>(v);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T> || std::is_same_v<T, device_manager::ordered_json>) {
        return v;
    } else if constexpr (is_optional<T>::value) {
        return v ? value_of(*v) : device_manager::ordered_json(nullptr);
    } else if constexpr (is_vector<T>::value) {
        auto a = device_manager::ordered_json::array();
        for (const auto& e : v) a.push_back(value_of(e));
        return a;
    } else if constexpr (std::is_enum_v<T>) {
        for (const auto& [e, w] : Words<T>::words)
            if (e == v) return std::string(w);
        return nullptr;
    } else {
        auto o = device_manager::ordered_json::object();
        for_each_field<T>([&](const auto& f) {
            const auto& m = v.*(f.member);
            using M = std::remove_cvref_t<decltype(m)>;
            if constexpr (is_optional<M>::value) {
                if (!m && !Record<T>::absent_as_null) return;
            }
            o[std::string(f.key)] = value_of(m);
        });
        return o;
    }
}

template <class T>
void debug(std::string& out, const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        write_string(out, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        out.append(v ? "true" : "false");
    } else if constexpr (std::is_arithmetic_v<T>) {
        write(out, v);
    } else if constexpr (std::is_same_v<T, device_manager::ordered_json>) {
        write_value(out, v);
    } else if constexpr (is_optional<T>::value) {
        if (v) {
            out.append("Some(");
            debug(out, *v);
            out.push_back(')');
        } else {
            out.append("None");
        }
    } else if constexpr (is_vector<T>::value) {
        out.push_back('[');
        for (std::size_t k = 0; k < v.size(); ++k) {
            if (k) out.append(", ");
            debug(out, v[k]);
        }
        out.push_back(']');
    } else if constexpr (std::is_enum_v<T>) {
        out.append(Words<T>::debug_name(v));
    } else {
        out.append(Record<T>::name);
        out.append(" { ");
        bool first = true;
        for_each_field<T>([&](const auto& f) {
            if (!first) out.append(", ");
            first = false;
            out.append(f.key);
            out.append(": ");
            debug(out, v.*(f.member));
        });
        out.append(" }");
    }
}

// ---- internally tagged unions -------------------------------------------------

// Specialised per std::variant: tag_key, expecting (for a value that is not an
// object) and names (the tag words in alternative order). Each alternative
// is a record of its own fields; `KORVA_TAGGED(V)` makes V read and write so.
template <class V>
struct Tagged;

template <class Src, class V, std::size_t I = 0>
bool read_alternative(const Src& s, std::size_t index, V& out, Ctx& ctx) {
    if constexpr (I < std::variant_size_v<V>) {
        if (index != I) return read_alternative<Src, V, I + 1>(s, index, out, ctx);
        std::variant_alternative_t<I, V> alt{};
        if (!read_object(s, alt, ctx, Tagged<V>::tag_key)) return false;
        out.template emplace<I>(std::move(alt));
        return true;
    } else {
        return false;
    }
}

template <class Src, class V>
bool read_tagged(const Src& s, V& out, Ctx& ctx) {
    using T = Tagged<V>;
    if (s.kind() != Kind::Object) return ctx.wrong(s, T::expecting);
    std::optional<std::size_t> tag;
    const bool ok = s.members([&](std::string_view key, const Src& v) {
        if (key != T::tag_key) return true;
        if (tag) return ctx.fail("duplicate field `" + std::string(T::tag_key) + "`");
        if (v.kind() != Kind::String) return ctx.wrong(v, "variant identifier");
        for (std::size_t k = 0; k < T::names.size(); ++k)
            if (T::names[k] == v.str()) {
                tag = k;
                return true;
            }
        return ctx.fail("unknown variant `" + std::string(v.str()) + "`, expected " + expected_words(T::names));
    });
    if (!ok) return false;
    if (!tag) return ctx.fail("missing field `" + std::string(T::tag_key) + "`");
    return read_alternative(s, *tag, out, ctx);
}

template <class V>
void write_tagged(std::string& out, const V& v) {
    std::visit([&](const auto& alt) { write_object(out, alt, Tagged<V>::tag_key, Tagged<V>::names[v.index()]); }, v);
}

template <class V>
device_manager::ordered_json value_of_tagged(const V& v) {
    return std::visit(
        [&](const auto& alt) {
            // The tag first, as the text writer puts it.
            auto o = device_manager::ordered_json::object();
            o[std::string(Tagged<V>::tag_key)] = std::string(Tagged<V>::names[v.index()]);
            auto fields = value_of(alt);
            for (auto it = fields.begin(); it != fields.end(); ++it) o[it.key()] = std::move(it.value());
            return o;
        },
        v);
}

#define KORVA_TAGGED(V)                                                                          \
    template <>                                                                                  \
    struct CustomRead<V> : std::true_type {                                                      \
        template <class Src>                                                                     \
        static bool read(const Src& s, V& out, Ctx& ctx) {                                       \
            return read_tagged(s, out, ctx);                                                     \
        }                                                                                        \
    };                                                                                           \
    template <>                                                                                  \
    struct CustomWrite<V> : std::true_type {                                                     \
        static void write(std::string& out, const V& v) { write_tagged(out, v); }                \
        static device_manager::ordered_json value(const V& v) { return value_of_tagged(v); }                   \
    };

// ---- whole records ------------------------------------------------------------

template <class R>
Expected<R> read_text_as(std::string_view text) {
    TokenDoc doc;
    if (!doc.parse(text)) return Expected<R>::failure(doc.error());
    R r{};
    Ctx ctx;
    if (!read(TokSrc{&doc, 0}, r, ctx)) return Expected<R>::failure(ctx.error);
    return r;
}

template <class R>
Expected<R> read_value_as(const device_manager::ordered_json& value) {
    R r{};
    Ctx ctx;
    if (!read(ValSrc{&value}, r, ctx)) return Expected<R>::failure(ctx.error);
    return r;
}

// The record under `key` of a JSON object's text (its last occurrence, the
// one a parsed value keeps); none when the text is not such an object.
template <class R>
std::optional<Expected<R>> read_member_as(std::string_view text, std::string_view key) {
    TokenDoc doc;
    if (!doc.parse(text)) return std::nullopt;
    const TokSrc root{&doc, 0};
    if (root.kind() != Kind::Object) return std::nullopt;
    std::optional<TokSrc> at;
    root.members([&](std::string_view k, const TokSrc& v) {
        if (k == key) at = v;
        return true;
    });
    if (!at) return std::nullopt;
    R r{};
    Ctx ctx;
    if (!read(*at, r, ctx)) return Expected<R>::failure(ctx.error);
    return Expected<R>(std::move(r));
}

template <class R>
std::string text_of(const R& r) {
    std::string s;
    write(s, r);
    return s;
}

}  // namespace device_manager::json
