#pragma once

// How a type is read and written. Three ways, tried in this order:
//
// 1. A specialisation of json::meta<T> with a reader and/or a writer of its own:
//
//      template <> struct korva::core::json::meta<angle_pair> {
//          static void read(json::reader& r, angle_pair& v);         // see reader.hpp
//          static void write(json::writer& w, const angle_pair& v);  // see writer.hpp
//      };
//
//    Either function may be left out; the other direction then uses 2 or 3.
//
// 2. A specialisation of json::meta<T> listing the members (keys in write order):
//
//      template <> struct korva::core::json::meta<command_data> {
//          static constexpr auto fields = json::fields(
//              json::base<command_data_base>,          // the base's fields first
//              "gain", &command_data::gain,
//              "permutation", json::custom(&command_data::read_permutation,  // gets raw_json
//                                          &command_data::permutation),
//              "label", json::custom(nullptr, &command_data::label),       // written only
//              json::extra_members(&command_data::extra));                 // map, flattened
//      };
//
//    The read side of json::custom takes a data member, a member function taking
//    `const json::raw_json&` (the value's exact text), a callable
//    `(json::reader&, T&)`, or nullptr (the key is accepted and its value skipped).
//    The write side takes a data member, a const member function returning the
//    value, a callable `(json::writer&, const T&)` that writes the value, or
//    nullptr (never written). json::extra_members names a map whose entries are
//    written as further members of the object (ignored on reading).
//
// 3. Boost.Describe: BOOST_DESCRIBE_STRUCT(T, (bases...), (members...)) next to
//    the struct, BOOST_DESCRIBE_ENUM(E, names...) next to an enum. Keys are the
//    member and enumerator names.
//
// Enums may instead list their names, which need not be identifiers:
//
//      template <> struct korva::core::json::meta<streaming_mode> {
//          static constexpr json::enumerator<streaming_mode> enumerators[] = {
//              {streaming_mode::usb, "USB"}, {streaming_mode::radio, "Radio"}};
//      };
//
// Specialisations of meta must be visible wherever the type is read or written:
// put them in the type's own header.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <type_traits>
#include <variant>

#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>

namespace korva::core::json {

class reader;
class writer;

template <class T>
struct meta {};

template <class Access>
struct field {
    std::string_view name;
    Access access;
};

template <class Read, class Write>
struct custom_t {
    Read read;
    Write write;
};

template <class Read, class Write>
constexpr custom_t<Read, Write> custom(Read read, Write write) {
    return {read, write};
}

template <class Member>
struct extra_t {
    Member member;
};

template <class Member>
constexpr extra_t<Member> extra_members(Member member) {
    return {member};
}

template <class Base>
struct base_t {};

template <class Base>
inline constexpr base_t<Base> base{};

template <class E>
struct enumerator {
    E value;
    std::string_view name;
};

template <class T>
concept custom_read = requires(reader& r, T& v) { meta<T>::read(r, v); };

template <class T>
concept custom_write = requires(writer& w, const T& v) { meta<T>::write(w, v); };

template <class T>
concept listed_record = requires { meta<T>::fields; };

template <class T>
concept described_record = std::is_class_v<T> && boost::describe::has_describe_members<T>::value;

template <class T>
concept record = listed_record<T> || described_record<T>;

template <class E>
concept listed_enum = std::is_enum_v<E> && requires { meta<E>::enumerators; };

template <class E>
concept described_enum = std::is_enum_v<E> && boost::describe::has_describe_enumerators<E>::value;

template <class E>
concept named_enum = listed_enum<E> || described_enum<E>;

namespace detail {

template <class T, template <class...> class Template>
inline constexpr bool is_specialization = false;
template <template <class...> class Template, class... Args>
inline constexpr bool is_specialization<Template<Args...>, Template> = true;

template <class T>
inline constexpr bool is_std_array = false;
template <class T, std::size_t N>
inline constexpr bool is_std_array<std::array<T, N>> = true;

template <class T>
concept optional_like = is_specialization<T, std::optional>;

template <class T>
concept variant_like = is_specialization<T, std::variant>;

template <class T>
concept integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                  !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> &&
                  !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;

template <class T>
concept string_keyed_map = requires {
    typename T::key_type;
    typename T::mapped_type;
} && std::is_same_v<typename T::key_type, std::string>;

template <class T>
concept set_like = requires(T& t, typename T::value_type&& e) {
    typename T::key_type;
    t.insert(std::move(e));
    t.clear();
} && std::is_same_v<typename T::key_type, typename T::value_type>;

template <class T>
concept vector_like = !std::is_same_v<T, std::string> && requires(T& t) {
    typename T::value_type;
    t.emplace_back();
    t.size();
    t[0];
    t.erase(t.begin(), t.end());
};

template <class T>
inline constexpr bool dependent_false = false;

template <class A>
inline constexpr bool is_custom = false;
template <class R, class W>
inline constexpr bool is_custom<custom_t<R, W>> = true;

template <class A>
inline constexpr bool is_extra = false;
template <class M>
inline constexpr bool is_extra<extra_t<M>> = true;

template <class T>
constexpr auto fields_of_impl();

constexpr std::tuple<> make_fields() {
    return {};
}

template <class Access, class... Rest>
constexpr auto make_fields(std::string_view name, Access access, Rest... rest);

template <class Member, class... Rest>
constexpr auto make_fields(extra_t<Member> extra, Rest... rest) {
    return std::tuple_cat(std::tuple<field<extra_t<Member>>>{{{}, extra}}, make_fields(rest...));
}

template <class Base, class... Rest>
constexpr auto make_fields(base_t<Base>, Rest... rest) {
    return std::tuple_cat(fields_of_impl<Base>(), make_fields(rest...));
}

template <class Access, class... Rest>
constexpr auto make_fields(std::string_view name, Access access, Rest... rest) {
    return std::tuple_cat(std::tuple<field<Access>>{{name, access}}, make_fields(rest...));
}

template <class T>
constexpr auto described_fields() {
    using namespace boost::describe;
    using list = describe_members<T, mod_any_access | mod_inherited>;
    return []<template <class...> class L, class... D>(L<D...>) {
        return std::tuple<field<decltype(D::pointer)>...>{{D::name, D::pointer}...};
    }(list{});
}

// Field names are written without escaping.
constexpr bool plain_name(std::string_view name) {
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') return false;
    return true;
}

template <class Tuple>
constexpr bool plain_names(const Tuple& t) {
    return std::apply([](const auto&... f) { return (plain_name(f.name) && ...); }, t);
}

template <class T>
constexpr auto fields_of_impl() {
    static_assert(record<T>, "not a record: describe it or list its fields in json::meta");
    if constexpr (listed_record<T>) {
        static_assert(plain_names(meta<T>::fields), "a field name needs escaping");
        return meta<T>::fields;
    } else {
        return described_fields<T>();
    }
}

template <class E>
constexpr auto enumerators_of_impl() {
    if constexpr (listed_enum<E>) {
        if constexpr (std::is_array_v<std::remove_cvref_t<decltype(meta<E>::enumerators)>>)
            return std::to_array(meta<E>::enumerators);
        else
            return meta<E>::enumerators;
    } else {
        using list = boost::describe::describe_enumerators<E>;
        return []<template <class...> class L, class... D>(L<D...>) {
            return std::array<enumerator<E>, sizeof...(D)>{enumerator<E>{D::value, D::name}...};
        }(list{});
    }
}

}  // namespace detail

// The fields of a record in write order, as a tuple of json::field.
template <class T>
inline constexpr auto fields_of = detail::fields_of_impl<T>();

// The names of an enum, as a std::array of json::enumerator.
template <class E>
inline constexpr auto enumerators_of = detail::enumerators_of_impl<E>();

// Declares the fields of a record: pairs of key and accessor, json::base<B> and
// json::extra_members(...) in any order.
template <class... Args>
constexpr auto fields(Args... args) {
    return detail::make_fields(args...);
}

// The name of an enum value; empty when the value has none.
template <named_enum E>
constexpr std::string_view enum_name(E value) noexcept {
    constexpr auto& names = enumerators_of<E>;
    for (const auto& e : names)
        if (e.value == value) return e.name;
    return {};
}

}  // namespace korva::core::json
