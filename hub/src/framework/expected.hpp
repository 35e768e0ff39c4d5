#pragma once

#include <optional>
#include <string>
#include <utility>

namespace device_manager {

// A value or an error text; readers and commands answer with one, never throw.
template <class T>
class Expected {
public:
    Expected(T value) : _value(std::move(value)) {}
    static Expected failure(std::string error) {
        Expected e;
        e._error = std::move(error);
        return e;
    }
    explicit operator bool() const noexcept { return _value.has_value(); }
    bool has_value() const noexcept { return _value.has_value(); }
    T& operator*() & { return *_value; }
    const T& operator*() const& { return *_value; }
    T&& operator*() && { return std::move(*_value); }
    T* operator->() { return &*_value; }
    const T* operator->() const { return &*_value; }
    T& value() & { return *_value; }
    const T& value() const& { return *_value; }
    template <class U>
    T value_or(U&& fallback) const& {
        return _value ? *_value : static_cast<T>(std::forward<U>(fallback));
    }
    const std::string& error() const noexcept { return _error; }

private:
    Expected() = default;
    std::optional<T> _value;
    std::string _error;
};

}  // namespace device_manager
