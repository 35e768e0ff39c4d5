#pragma once

// A map keyed by a named enumeration whose values run 0..N-1: one slot per
// value, visited in the enumeration's order, no allocation of its own.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <type_traits>

#include "core/json/meta.hpp"

namespace korva::serialization::commands {

// The value whose name is exactly `name`.
template <class E>
constexpr std::optional<E> enum_from_name(std::string_view name) noexcept {
    for (const auto& e : core::json::enumerators_of<E>)
        if (e.name == name) return e.value;
    return std::nullopt;
}

// Slots are raw storage and a bit per slot says which hold a value: a command
// list makes tables at message rate, and an array of std::optional of a large
// payload is zeroed in full by GCC on construction.
template <class E, class T>
class enum_table {
public:
    static constexpr std::size_t capacity = core::json::enumerators_of<E>.size();
    static_assert(capacity <= 64, "one presence bit per value");

    enum_table() noexcept {}
    enum_table(const enum_table& other) : enum_table() { assign(other); }
    enum_table(enum_table&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
        : enum_table() {
        assign(std::move(other));
    }
    enum_table& operator=(const enum_table& other) {
        if (this != &other) {
            clear();
            assign(other);
        }
        return *this;
    }
    enum_table& operator=(enum_table&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
        if (this != &other) {
            clear();
            assign(std::move(other));
        }
        return *this;
    }
    ~enum_table() { clear(); }

    T* find(E key) noexcept { return has(index(key)) ? value(index(key)) : nullptr; }
    const T* find(E key) const noexcept {
        return has(index(key)) ? value(index(key)) : nullptr;
    }
    bool contains(E key) const noexcept { return has(index(key)); }
    // The value under `key`, a value-initialised one made first when absent.
    T& try_emplace(E key) {
        const std::size_t i = index(key);
        if (!has(i)) {
            ::new (static_cast<void*>(value(i))) T();
            _present |= bit(i);
        }
        return *value(i);
    }
    void erase(E key) noexcept {
        const std::size_t i = index(key);
        if (!has(i)) return;
        std::destroy_at(value(i));
        _present &= ~bit(i);
    }
    std::size_t size() const noexcept { return static_cast<std::size_t>(std::popcount(_present)); }
    bool empty() const noexcept { return _present == 0; }
    void clear() noexcept {
        for (auto rest = _present; rest != 0; rest &= rest - 1)
            std::destroy_at(value(static_cast<std::size_t>(std::countr_zero(rest))));
        _present = 0;
    }
    // f(key, value) for every present entry, in the enumeration's order.
    template <class F>
    void for_each(F&& f) const {
        for (auto rest = _present; rest != 0; rest &= rest - 1) {
            const auto i = static_cast<std::size_t>(std::countr_zero(rest));
            f(static_cast<E>(i), *value(i));
        }
    }

private:
    union cell {
        cell() noexcept {}
        ~cell() {}
        T value;
    };

    static constexpr std::size_t index(E key) noexcept { return static_cast<std::size_t>(key); }
    static constexpr std::uint64_t bit(std::size_t i) noexcept { return std::uint64_t{1} << i; }
    bool has(std::size_t i) const noexcept { return i < capacity && (_present & bit(i)) != 0; }
    T* value(std::size_t i) noexcept { return std::addressof(_cells[i].value); }
    const T* value(std::size_t i) const noexcept { return std::addressof(_cells[i].value); }

    // Into an empty table.
    template <class Table>
    void assign(Table&& other) {
        for (auto rest = other._present; rest != 0; rest &= rest - 1) {
            const auto i = static_cast<std::size_t>(std::countr_zero(rest));
            if constexpr (std::is_rvalue_reference_v<Table&&>)
                ::new (static_cast<void*>(value(i))) T(std::move(*other.value(i)));
            else
                ::new (static_cast<void*>(value(i))) T(*other.value(i));
            _present |= bit(i);
        }
    }

    std::array<cell, capacity> _cells;
    std::uint64_t _present = 0;
};

}  // namespace korva::serialization::commands
