#pragma once

#include <deque>
#include <functional>
#include <string_view>
#include <utility>

#include "core/lasting.hpp"
#include "core/settings.hpp"

namespace korva::core {

namespace detail {
// Properties live as long as the registry refers to them: to process exit.
template <class T>
std::deque<property<T>>& bound_properties() {
    static lasting<std::deque<property<T>>> storage;
    return *storage;
}
}  // namespace detail

// Binds a component's value to a new property, whose default is the value it
// holds now, and registers it from its catalogue row. Load time only.
template <class T>
property<T>& bind_setting(const setting_def& row, setting_value<T>& value,
                          std::function<bool(const T&)> accept = {}) {
    auto& p = detail::bound_properties<T>().emplace_back(&value);
    p.accept = std::move(accept);
    settings::register_setting(row, p);
    return p;
}

// The same by key alone: flags, range and description follow separately.
template <class T>
property<T>& bind_setting(std::string_view key, setting_value<T>& value) {
    auto& p = detail::bound_properties<T>().emplace_back(&value);
    settings::register_setting(key, p);
    return p;
}

}  // namespace korva::core
