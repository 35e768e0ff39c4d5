#include "util/store.hpp"

#include <limits>

#include "descriptors/descriptors.hpp"
#include "framework/log.hpp"
#include "service/json_text.hpp"

namespace device_manager::util::store {

device_manager::ordered_json settings_value_or_default(framework::AppHandle& app, std::string_view key, device_manager::ordered_json fallback) {
    auto store = app.stores().load("settings.json");
    if (!store) {
        framework::log_write(framework::LogLevel::Warn, "device_manager::util::store",
                             "Failed to open settings store for " + std::string(key) + ": " + store.error());
        return fallback;
    }
    auto v = (*store)->get(key);
    return v ? std::move(*v) : std::move(fallback);
}

std::string translation_in(const device_manager::ordered_json& translations, std::string_view key, std::string_view fallback) {
    const device_manager::ordered_json* at = &translations;
    std::size_t start = 0;
    while (true) {
        const auto dot = key.find('.', start);
        const auto segment = key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!at->is_object()) return std::string(fallback);
        const auto it = at->find(segment);
        if (it == at->end()) return std::string(fallback);
        at = &*it;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (at->is_string() && !at->get_ref<const std::string&>().empty()) return at->get<std::string>();
    return std::string(fallback);
}

std::string backend_translation(framework::AppHandle& app, std::string_view key, std::string_view fallback) {
    return translation_in(settings_value_or_default(app, "translations", nullptr), key, fallback);
}

bool settings_switch_on(framework::AppHandle& app, std::string_view key) {
    const auto v = settings_value_or_default(app, key, false);
    return v.is_boolean() && v.get<bool>();
}

std::optional<std::string> current_file_text(const framework::Store& store, std::string_view key,
                                             const device_manager::ordered_json& value) {
    auto text = descriptors::read_whole(store.path());
    if (!text) return std::nullopt;
    const auto parsed = json::parse_value(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto at = parsed->find(key);
    if (at == parsed->end() || *at != value) return std::nullopt;
    return std::move(*text);
}

bool seeded_version_current(const std::optional<device_manager::ordered_json>& stored, std::int64_t current) {
    if (!stored) return false;
    if (stored->is_number_unsigned())
        return stored->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
               stored->get<std::int64_t>() >= current;
    return stored->is_number_integer() && stored->get<std::int64_t>() >= current;
}

}  // namespace device_manager::util::store
