#include "hid/api/management.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace device_manager::hid::api::management {

namespace {

// One write per line, so that lines of other threads do not cut into it.
void error_line(const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

std::optional<std::string_view> store_key(DeviceKind kind) noexcept {
    switch (kind) {
    case DeviceKind::Pellan: return "hid_settings_pellan";
    case DeviceKind::Torvik: return "hid_settings_torvik";
    case DeviceKind::None: break;
    }
    return std::nullopt;
}

std::optional<HIDSettings> load_saved_settings(framework::AppHandle& app, DeviceKind kind) {
    const auto key = store_key(kind);
    if (!key) return std::nullopt;
    auto store = app.stores().load(store_name);
    if (!store) return std::nullopt;
    const auto stored = (*store)->get(*key);
    if (!stored) return std::nullopt;
    collect_extra_keys(*stored, to_tree(DEFAULT_HID_SETTINGS), "");
    auto read = read_hid_settings(*stored);
    if (!read) {
        error_line("[Settings] Failed to deserialize saved settings for " + std::string(*key) + ": " + read.error());
        return std::nullopt;
    }
    return *read;
}

framework::Done save_hid_settings(framework::AppHandle& app, const HIDSettings& settings) {
    const auto key = store_key(settings.device_kind);
    if (!key) return framework::Done::failure("Cannot save HID settings with deviceKind=None");
    auto store = app.stores().load(store_name);
    if (!store) return framework::Done::failure(store.error());
    (*store)->set(std::string(*key), to_tree(settings));
    return (*store)->save();
}

void collect_extra_keys(const nlohmann::json& stored, const nlohmann::json& reference, const std::string& prefix) {
    if (!stored.is_object() || !reference.is_object() || stored.empty()) return;
    std::vector<std::string> keys;
    keys.reserve(stored.size());
    for (const auto& [k, v] : stored.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    for (const auto& k : keys) {
        const auto path = prefix.empty() ? k : prefix + "." + k;
        const auto it = reference.find(k);
        if (it != reference.end())
            collect_extra_keys(stored.at(k), *it, path);
        else
            error_line("[Settings] Warning: unknown key \"" + path + "\" in saved settings (will be ignored)");
    }
}

}  // namespace device_manager::hid::api::management
