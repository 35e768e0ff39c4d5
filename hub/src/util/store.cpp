#include "util/store.hpp"

#include "framework/log.hpp"

namespace device_manager::util::store {

nlohmann::json settings_value_or_default(framework::AppHandle& app, std::string_view key, nlohmann::json fallback) {
    auto store = app.stores().load("settings.json");
    if (!store) {
        framework::log_write(framework::LogLevel::Warn, "device_manager::util::store",
                             "Failed to open settings store for " + std::string(key) + ": " + store.error());
        return fallback;
    }
    auto v = (*store)->get(key);
    return v ? std::move(*v) : std::move(fallback);
}

std::string backend_translation(framework::AppHandle& app, std::string_view key, std::string_view fallback) {
    const auto all = settings_value_or_default(app, "translations", nullptr);
    const auto it = all.is_object() ? all.find(key) : all.end();
    if (all.is_object() && it != all.end() && it->is_string()) return it->get<std::string>();
    return std::string(fallback);
}

bool settings_switch_on(framework::AppHandle& app, std::string_view key) {
    const auto v = settings_value_or_default(app, key, false);
    return v.is_boolean() && v.get<bool>();
}

}  // namespace device_manager::util::store
