#pragma once

// Reading JSON text straight into a value, without a document tree.
//
//   my_record rec;                                   // read over what it holds
//   json::error e = json::read(text, rec);           // e.code, e.offset
//   json::read(text, shape_params, json::strict);    // unknown keys fail
//
// Rules: absent keys keep the member's value; unknown keys are skipped with
// their value (checked only for delimiting); a key given twice is read again
// over the member; null empties an optional; the first error ends the read and
// keeps what was read before it; text after the first complete value is not
// examined; an empty text is no_read_input.
//
// A std::variant of records is read from an object whose keys pick the
// alternative: the first key that an alternative declares selects the first
// alternative declaring it (keys before it that none declares are passed
// over); an object with no such key selects the first alternative. Switching
// alternative starts the new one value-initialised; the held one is read over.
// Anything but an object is no_matching_variant_type.
//
// A custom reader (json::meta<T>::read) works on the json::reader, e.g.:
//
//   static void read(json::reader& r, angle_pair& v) {
//       r.read_object([&](std::string_view key) {     // key as written, not unescaped
//           if (key == "a") r.read(v.a);
//           else if (key == "b") r.read(v.b);
//           else r.skip_value();
//       });
//   }
//
// Every operation skips leading white space itself and does nothing once the
// reader has failed, so a custom reader only checks r.ok() where it must not
// go on.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/json/error.hpp"
#include "core/json/meta.hpp"
#include "core/json/raw_json.hpp"

namespace korva::core::json {

struct read_options {
    // Strict: a key the record does not declare fails with unknown_key.
    bool error_on_unknown_keys = false;
    // Objects and arrays nested deeper fail with exceeded_max_recursive_depth.
    std::uint32_t max_depth = 256;
    // What an element of a list or set followed by neither ',' nor ']' fails
    // with: the command messages say expected_bracket, settings lists
    // expected_comma.
    error_code element_separator = error_code::expected_comma;
};

inline constexpr read_options lenient{};
inline constexpr read_options strict{.error_on_unknown_keys = true};

class reader {
public:
    explicit reader(std::string_view text, const read_options& options = {}) noexcept
        : _begin(text.data()), _cur(text.data()), _end(text.data() + text.size()),
          _options(options) {}

    reader(const reader&) = delete;
    reader& operator=(const reader&) = delete;

    // Reads one value of any supported type over `value`.
    template <class T>
    void read(T& value);

    bool ok() const noexcept { return _code == error_code::none; }
    json::error error() const noexcept { return {_code, _fail_offset}; }
    const read_options& options() const noexcept { return _options; }

    // Records a failure at the current position (or at `at`, inside the text).
    // The first failure stays; everything after it is a no-op.
    void fail(error_code code) noexcept { fail(code, _cur); }
    void fail(error_code code, const char* at) noexcept;

    void skip_ws() noexcept {
        while (_cur != _end && is_ws(*_cur)) ++_cur;
    }
    bool at_end() const noexcept { return _cur == _end; }
    // The next byte, NUL at the end of the text.
    char peek() const noexcept { return _cur == _end ? '\0' : *_cur; }
    std::size_t position() const noexcept { return static_cast<std::size_t>(_cur - _begin); }
    // The text from the current position to the end.
    std::string_view remaining() const noexcept {
        return {_cur, static_cast<std::size_t>(_end - _cur)};
    }
    // Passes over the next `count` bytes (at most what remains), which the
    // caller read itself, say with a reader of its own over remaining().
    void advance(std::size_t count) noexcept {
        if (ok()) _cur += std::min(count, static_cast<std::size_t>(_end - _cur));
    }

    // When the next value is a literal starting with n: consumes it and returns
    // true (syntax_error unless it is null). Otherwise false, nothing consumed.
    bool try_null();

    // Passes over one value: strings to their closing quote, objects and
    // arrays to their matching bracket (passing over comments inside them),
    // anything else up to the next delimiter. Not checked beyond that.
    void skip_value();
    // The exact text of the next value (delimited as by skip_value; a word
    // starting with n must be null); empty after a failure.
    std::string_view capture_value();

    // An object: braces, keys, colons and commas. on_member(key) is called with
    // the key as written between its quotes and must consume the value.
    template <class F>
    void read_object(F&& on_member);
    // An array: on_element(index) must consume one element. A separator other
    // than ',' or ']' fails with `separator_error`.
    template <class F>
    void read_array(F&& on_element, error_code separator_error = error_code::expected_comma);

    // Scalars.
    void read_bool(bool& value);
    void read_string(std::string& value);
    void read_signed(std::int64_t& value, std::int64_t min, std::int64_t max);
    void read_unsigned(std::uint64_t& value, std::uint64_t max);
    void read_number(float& value);
    void read_number(double& value);
    // Exact as an integer when written without fraction or exponent and within
    // 64 bits (signed, else unsigned); otherwise (-0 too) a double.
    using any_number = std::variant<std::int64_t, std::uint64_t, double>;
    void read_number(any_number& value);
    // The text between the quotes of the next string, escapes left in place
    // (an unterminated string fails with expected_quote).
    bool read_raw_string(std::string_view& content);

    // JSON-unescapes `raw` (a key as written, from this reader's text) into
    // `out`; fails with syntax_error at a raw control character and with
    // invalid_escape at a malformed escape.
    bool unescape_key(std::string_view raw, std::string& out);

private:
    static constexpr bool is_ws(char c) noexcept {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r';
    }
    bool enter() noexcept;
    void leave() noexcept { --_depth; }
    // Brackets and separators of an object or array; item() reads one entry.
    template <class F>
    void read_sequence(char open, char close, error_code not_open, error_code separator, F&& item);
    template <class F>
    void read_floating(F& value);
    // Reads '"key"' and the ':' after it.
    bool read_member_key(std::string_view& key);
    bool skip_string() noexcept;
    // A comment whose '/' is at the current position; expected_end_comment
    // for a '/' that starts none and for an unterminated block comment.
    bool skip_comment() noexcept;

    const char* _begin;
    const char* _cur;
    const char* _end;
    read_options _options;
    std::uint32_t _depth = 0;
    error_code _code = error_code::none;
    std::size_t _fail_offset = 0;
};

// Reads `text` into `value`.
template <class T>
json::error read(std::string_view text, T& value, const read_options& options = {}) {
    if (text.empty()) return {error_code::no_read_input, 0};
    reader r(text, options);
    r.read(value);
    return r.error();
}

namespace detail {

template <class T>
void read_value(reader& r, T& value);

template <class E>
void read_enum(reader& r, E& value) {
    std::string_view text;
    if (!r.read_raw_string(text)) return;
    for (const auto& e : enumerators_of<E>) {
        if (e.name == text) {
            value = e.value;
            return;
        }
    }
    r.fail(error_code::unexpected_enum, text.data() - 1);
}

template <class T, std::size_t I>
using access_of = std::remove_cvref_t<decltype(std::get<I>(fields_of<T>).access)>;

template <class T>
inline constexpr std::size_t field_count =
    std::tuple_size_v<std::remove_cvref_t<decltype(fields_of<T>)>>;

template <class T>
struct record_reader {
    using read_fn = void (*)(reader&, T&);
    struct entry {
        std::string_view name;
        read_fn read;  // nullptr: accepted, value skipped
    };

    template <class Access>
    static void read_access(reader& r, T& value, const Access& access) {
        if constexpr (std::is_member_object_pointer_v<Access>) {
            r.read(value.*access);
        } else if constexpr (std::is_member_function_pointer_v<Access>) {
            const auto text = r.capture_value();
            if (!r.ok()) return;
            raw_json raw{std::string(text)};
            (value.*access)(raw);
        } else {
            access(r, value);
        }
    }

    template <std::size_t I>
    static void read_field(reader& r, T& value) {
        constexpr auto& f = std::get<I>(fields_of<T>);
        if constexpr (is_custom<access_of<T, I>>)
            read_access(r, value, f.access.read);
        else
            read_access(r, value, f.access);
    }

    template <std::size_t I>
    static constexpr read_fn fn() {
        using access_t = access_of<T, I>;
        if constexpr (is_custom<access_t>) {
            if constexpr (std::is_null_pointer_v<decltype(access_t::read)>)
                return nullptr;
            else
                return &read_field<I>;
        } else {
            return &read_field<I>;
        }
    }

    static constexpr auto make_entries() {
        return []<std::size_t... I>(std::index_sequence<I...>) {
            constexpr std::size_t count =
                (std::size_t{0} + ... + (is_extra<access_of<T, I>> ? 0 : 1));
            std::array<entry, count> out{};
            std::size_t k = 0;
            const auto add = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
                if constexpr (!is_extra<access_of<T, J>>)
                    out[k++] = entry{std::get<J>(fields_of<T>).name, fn<J>()};
            };
            (add(std::integral_constant<std::size_t, I>{}), ...);
            return out;
        }(std::make_index_sequence<field_count<T>>{});
    }
};

template <class T>
inline constexpr auto record_entries = record_reader<T>::make_entries();

template <class T>
void read_record(reader& r, T& value) {
    constexpr auto& entries = record_entries<T>;
    constexpr std::size_t n = entries.size();
    // Keys usually come in declaration order: try the one after the last match first.
    std::size_t next = 0;
    r.read_object([&](std::string_view key) {
        for (std::size_t k = 0; k < n; ++k) {
            std::size_t i = next + k;
            if (i >= n) i -= n;
            const auto& e = entries[i];
            if (e.name.size() == key.size() && e.name == key) {
                next = i + 1 == n ? 0 : i + 1;
                if (e.read)
                    e.read(r, value);
                else
                    r.skip_value();
                return;
            }
        }
        if (r.options().error_on_unknown_keys)
            r.fail(error_code::unknown_key, key.data() - 1);
        else
            r.skip_value();
    });
}

template <class T>
constexpr bool declares_key(std::string_view key) noexcept {
    for (const auto& e : record_entries<T>)
        if (e.name == key) return true;
    return false;
}

template <class... Ts>
void read_variant(reader& r, std::variant<Ts...>& value) {
    static_assert((record<Ts> && ...), "only variants of records are read");
    if (r.at_end()) return r.fail(error_code::unexpected_end);
    if (r.peek() != '{') return r.fail(error_code::no_matching_variant_type);
    constexpr std::size_t none = sizeof...(Ts);
    std::size_t chosen = none;
    {
        // A look ahead at the keys; errors are left for the real read to report.
        reader probe(r.remaining(), r.options());
        probe.read_object([&](std::string_view key) {
            if (chosen == none) {
                std::size_t i = 0;
                static_cast<void>(((declares_key<Ts>(key) ? (chosen = i, true) : (++i, false)) || ...));
            }
            probe.skip_value();
        });
    }
    if (chosen == none) chosen = 0;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        const auto read_as = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
            if (value.index() != J) value.template emplace<J>();
            r.read(std::get<J>(value));
        };
        static_cast<void>(
            ((I == chosen ? (read_as(std::integral_constant<std::size_t, I>{}), true) : false) ||
             ...));
    }(std::index_sequence_for<Ts...>{});
}

template <class T>
void read_value(reader& r, T& value) {
    if constexpr (custom_read<T>) {
        meta<T>::read(r, value);
    } else if constexpr (std::is_same_v<T, bool>) {
        r.read_bool(value);
    } else if constexpr (integer<T>) {
        if constexpr (std::is_signed_v<T>) {
            std::int64_t v = 0;
            r.read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
            if (r.ok()) value = static_cast<T>(v);
        } else {
            std::uint64_t v = 0;
            r.read_unsigned(v, std::numeric_limits<T>::max());
            if (r.ok()) value = static_cast<T>(v);
        }
    } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
        r.read_number(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        r.read_string(value);
    } else if constexpr (std::is_same_v<T, raw_json>) {
        const auto text = r.capture_value();
        if (r.ok()) value.str.assign(text);
    } else if constexpr (named_enum<T>) {
        read_enum(r, value);
    } else if constexpr (optional_like<T>) {
        if (r.try_null()) {
            if (r.ok()) value.reset();
            return;
        }
        if (!value) value.emplace();
        r.read(*value);
    } else if constexpr (is_std_array<T>) {
        r.read_array(
            [&](std::size_t i) {
                if (i >= value.size()) return r.fail(error_code::exceeded_static_array_size);
                r.read(value[i]);
            },
            error_code::expected_bracket);
    } else if constexpr (string_keyed_map<T>) {
        std::string key;
        r.read_object([&](std::string_view raw_key) {
            if (!r.unescape_key(raw_key, key)) return;
            const auto [it, inserted] = value.try_emplace(key);
            r.read(it->second);
            // An entry made for a value that could not be read is not kept.
            if (inserted && !r.ok()) value.erase(it);
        });
    } else if constexpr (set_like<T>) {
        value.clear();
        r.read_array(
            [&](std::size_t) {
                typename T::value_type element{};
                r.read(element);
                if (r.ok()) value.insert(std::move(element));
            },
            r.options().element_separator);
    } else if constexpr (vector_like<T>) {
        std::size_t count = 0;
        r.read_array([&](std::size_t i) {
            const bool appended = i == value.size();
            if (appended) value.emplace_back();
            if constexpr (std::is_same_v<decltype(value[i]), typename T::value_type&>) {
                r.read(value[i]);
            } else {  // proxies such as std::vector<bool>
                typename T::value_type element = value[i];
                r.read(element);
                value[i] = element;
            }
            if (appended && !r.ok()) value.pop_back();
            count = i + 1;
        }, r.options().element_separator);
        if (r.ok()) value.erase(value.begin() + static_cast<std::ptrdiff_t>(count), value.end());
    } else if constexpr (variant_like<T>) {
        read_variant(r, value);
    } else if constexpr (record<T>) {
        read_record(r, value);
    } else {
        static_assert(dependent_false<T>,
                      "no JSON reader for this type: describe it or specialise json::meta");
    }
}

}  // namespace detail

template <class T>
void reader::read(T& value) {
    if (!ok()) return;
    skip_ws();
    detail::read_value(*this, value);
}

template <class F>
void reader::read_sequence(char open, char close, error_code not_open, error_code separator,
                           F&& item) {
    if (!ok()) return;
    skip_ws();
    if (peek() != open) return fail(not_open);
    if (!enter()) return;
    ++_cur;
    skip_ws();
    if (peek() == close) {
        ++_cur;
        return leave();
    }
    while (true) {
        item();
        if (!ok()) return;
        skip_ws();
        const char c = peek();
        if (c == close) {
            ++_cur;
            return leave();
        }
        if (c != ',') return fail(separator);
        ++_cur;
    }
}

template <class F>
void reader::read_object(F&& on_member) {
    read_sequence('{', '}', error_code::expected_brace, error_code::expected_comma, [&] {
        std::string_view key;
        if (read_member_key(key)) on_member(key);
    });
}

template <class F>
void reader::read_array(F&& on_element, error_code separator_error) {
    std::size_t index = 0;
    read_sequence('[', ']', error_code::expected_bracket, separator_error, [&] {
        skip_ws();
        on_element(index++);
    });
}

}  // namespace korva::core::json
