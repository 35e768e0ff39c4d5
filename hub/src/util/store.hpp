#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app_handle.hpp"

namespace device_manager::util::store {

// The value under `key` in "settings.json", read anew on every call; the
// default when the key is absent or the store cannot be opened (logged).
nlohmann::json settings_value_or_default(framework::AppHandle& app, std::string_view key, nlohmann::json fallback);

// The web UI's translation of `key` ("translations" in "settings.json"), or
// the fallback when it has none.
std::string backend_translation(framework::AppHandle& app, std::string_view key, std::string_view fallback);

// A switch that is on only for the JSON boolean true.
bool settings_switch_on(framework::AppHandle& app, std::string_view key);

}  // namespace device_manager::util::store
