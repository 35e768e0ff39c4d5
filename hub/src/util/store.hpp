#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/ordered_json.hpp"

#include "framework/app_handle.hpp"
#include "framework/store.hpp"

namespace device_manager::util::store {

// The value under `key` in "settings.json", read anew on every call; the
// default when the key is absent or the store cannot be opened (logged).
device_manager::ordered_json settings_value_or_default(framework::AppHandle& app, std::string_view key, device_manager::ordered_json fallback);

// The text under the dotted `key` of "translations" in "settings.json", or
// `fallback` when it is missing, not a string or empty.
std::string backend_translation(framework::AppHandle& app, std::string_view key, std::string_view fallback);
std::string translation_in(const device_manager::ordered_json& translations, std::string_view key, std::string_view fallback);

// A switch that is on only for the JSON boolean true.
bool settings_switch_on(framework::AppHandle& app, std::string_view key);

// The store file's text while its `key` holds `value` (what the store holds):
// the text shows repeated keys, which the parsed value has folded. None when
// the file is missing, unreadable or behind the store (a set not yet saved,
// or a failed save).
std::optional<std::string> current_file_text(const framework::Store& store, std::string_view key,
                                             const device_manager::ordered_json& value);

// A seeded-defaults version at `current` or above: an integer that a signed
// 64-bit value holds (7.0, "7" and 2^63 are not).
bool seeded_version_current(const std::optional<device_manager::ordered_json>& stored, std::int64_t current);

}  // namespace device_manager::util::store
