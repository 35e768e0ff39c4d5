#pragma once

// One settings record per device family in the store file "hid.json"
// ("hid_settings_pellan", "hid_settings_torvik"). An entry is never migrated
// on reading: an older or hand-edited one reads leniently, its unknown keys
// are named on standard error, and it changes only when that family is saved.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app_handle.hpp"
#include "hid/api/settings.hpp"

namespace device_manager::hid::api::management {

inline constexpr std::string_view store_name = "hid.json";

// "hid_settings_pellan", "hid_settings_torvik"; none for None.
std::optional<std::string_view> store_key(DeviceKind kind) noexcept;

// The family's stored record, or none: for None, when the store cannot be
// opened, when nothing is stored, or when the entry does not read (reported
// on standard error). Never writes the store.
std::optional<HIDSettings> load_saved_settings(framework::AppHandle& app, DeviceKind kind);

// Replaces the entry of the record's own family and saves the file; the
// other entries stay. A record of kind None is refused, the store untouched.
framework::Done save_hid_settings(framework::AppHandle& app, const HIDSettings& settings);

// Names on standard error every key path of `stored` that `reference` lacks,
// following objects present in both; keys in ascending order.
void collect_extra_keys(const nlohmann::json& stored, const nlohmann::json& reference, const std::string& prefix);

}  // namespace device_manager::hid::api::management
