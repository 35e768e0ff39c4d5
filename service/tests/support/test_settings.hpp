#pragma once

#include <deque>
#include <memory>
#include <string>

#include "core/setting_codec_json.hpp"
#include "core/settings.hpp"

namespace korva::test {

// A backing value with its property, registered for the rest of the process:
// the registry keeps referring to both after the test that made them.
template <class T>
struct test_setting {
    test_setting(T initial) : value(std::move(initial)), prop(&value) {}
    core::setting_value<T> value;
    core::property<T> prop;
};

namespace detail {
template <class T>
std::deque<test_setting<T>>& test_settings() {
    static std::deque<test_setting<T>> storage;
    return storage;
}
}  // namespace detail

// Not registered yet.
template <class T>
test_setting<T>& make_test_setting(T initial) {
    return detail::test_settings<T>().emplace_back(std::move(initial));
}

template <class T>
test_setting<T>& register_test_setting(std::string_view key, T initial) {
    auto& s = make_test_setting(std::move(initial));
    core::settings::register_setting(key, s.prop);
    return s;
}

template <class T>
test_setting<T>& register_test_setting(const core::setting_def& row, T initial) {
    auto& s = make_test_setting(std::move(initial));
    core::settings::register_setting(row, s.prop);
    return s;
}

// Engages the boot lock for a scope, as a running engine would.
class boot_lock {
public:
    boot_lock() { core::settings::lock_boot_settings(); }
    ~boot_lock() { core::settings::unlock_boot_settings(); }
    boot_lock(const boot_lock&) = delete;
    boot_lock& operator=(const boot_lock&) = delete;
};

}  // namespace korva::test
