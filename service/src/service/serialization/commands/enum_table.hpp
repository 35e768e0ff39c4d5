#pragma once

// A map keyed by a named enumeration whose values run 0..N-1: one slot per
// value, visited in the enumeration's order, no allocation of its own.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/json/meta.hpp"

namespace korva::serialization::commands {

// The value whose name is exactly `name`.
template <class E>
constexpr std::optional<E> enum_from_name(std::string_view name) noexcept {
    for (const auto& e : core::json::enumerators_of<E>)
        if (e.name == name) return e.value;
    return std::nullopt;
}

template <class E, class T>
class enum_table {
public:
    static constexpr std::size_t capacity = core::json::enumerators_of<E>.size();

    std::optional<T>& slot(E key) noexcept { return _slots[static_cast<std::size_t>(key)]; }
    const T* find(E key) const noexcept {
        const auto& s = _slots[static_cast<std::size_t>(key)];
        return s ? &*s : nullptr;
    }
    bool contains(E key) const noexcept { return find(key) != nullptr; }
    std::size_t size() const noexcept {
        std::size_t n = 0;
        for (const auto& s : _slots) n += s ? 1 : 0;
        return n;
    }
    bool empty() const noexcept { return size() == 0; }
    void clear() noexcept {
        for (auto& s : _slots) s.reset();
    }
    // f(key, value) for every present entry, in the enumeration's order.
    template <class F>
    void for_each(F&& f) const {
        for (std::size_t i = 0; i < capacity; ++i)
            if (_slots[i]) f(static_cast<E>(i), *_slots[i]);
    }

private:
    std::array<std::optional<T>, capacity> _slots{};
};

}  // namespace korva::serialization::commands
