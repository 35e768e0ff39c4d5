#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app_handle.hpp"

namespace device_manager::util::store {

// The value under `key` in "settings.json", read anew on every call; the
// default when the key is absent or the store cannot be opened (logged).
nlohmann::json settings_value_or_default(framework::AppHandle& app, std::string_view key, nlohmann::json fallback);

// The text under the dotted `key` of "translations" in "settings.json", or
// `fallback` when it is missing, not a string or empty.
std::string backend_translation(framework::AppHandle& app, std::string_view key, std::string_view fallback);
std::string translation_in(const nlohmann::json& translations, std::string_view key, std::string_view fallback);

// A switch that is on only for the JSON boolean true.
bool settings_switch_on(framework::AppHandle& app, std::string_view key);

}  // namespace device_manager::util::store
