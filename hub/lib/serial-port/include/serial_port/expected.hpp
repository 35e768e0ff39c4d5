#pragma once

// A value or an error, for the blocking port and protocol calls that report
// failures as values.

#include <cassert>
#include <utility>
#include <variant>

namespace serial_port {

// The value of a call that only succeeds or fails.
struct Ok {};

template <class E>
struct Unexpected {
    E error;
};
template <class E>
Unexpected<E> unexpected(E error) {
    return {std::move(error)};
}

template <class T, class E>
class [[nodiscard]] Expected {
public:
    Expected()
        requires std::is_same_v<T, Ok>
        : _v(std::in_place_index<0>) {}
    Expected(T value) : _v(std::in_place_index<0>, std::move(value)) {}
    template <class F>
    Expected(Unexpected<F> e) : _v(std::in_place_index<1>, E(std::move(e.error))) {}

    bool has_value() const noexcept { return _v.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & {
        assert(has_value());
        return std::get<0>(_v);
    }
    const T& value() const& {
        assert(has_value());
        return std::get<0>(_v);
    }
    T&& value() && {
        assert(has_value());
        return std::get<0>(std::move(_v));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& {
        assert(!has_value());
        return std::get<1>(_v);
    }
    E&& error() && {
        assert(!has_value());
        return std::get<1>(std::move(_v));
    }

private:
    std::variant<T, E> _v;
};

}  // namespace serial_port
