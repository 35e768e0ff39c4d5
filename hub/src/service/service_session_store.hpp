#pragma once

// Reading the service's session records, and the per-device store
// "device-settings.json": its layout versions, the hub's session settings per
// device and profile, and the one lock under which every change of the file
// is read, made and written.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app_handle.hpp"
#include "framework/async.hpp"
#include "framework/expected.hpp"
#include "framework/runtime.hpp"
#include "service/device_settings_file.hpp"
#include "service/service_json.hpp"

namespace device_manager::service::service_session_store {

using Json = nlohmann::json;
using framework::Done;
using service_json::SessionDeviceSettings;
template <class T>
using Task = framework::Task<T>;

inline constexpr std::string_view global_profile = "__global__";

// A byte-wise sortable key of a start time written "YYYY-MM-DD hh:mm:ss"
// (or with "T") and an optional decimal fraction: the fraction padded to
// nine digits. Any other text gives none.
std::optional<std::string> started_time_key(std::string_view text);

// ---- the devices map ------------------------------------------------------------

// The devices map (device path -> entry), migrated from the older layouts
// and without the fields the devices now keep themselves; empty when the
// file cannot be opened (logged). Never fails.
Task<Json> read_devices_map(framework::AppHandle& app);
// Stamps the current schema and replaces "devices" whole.
Task<Done> write_devices_map(framework::AppHandle& app, Json devices);
// Reads, lets `edit` change the map and writes it back, all under the store's
// lock, so that concurrent writers never lose each other's changes. A read
// that failed writes nothing and answers the read's error; `edit` answering
// an error writes nothing either.
using Edit = std::function<Done(Json& devices)>;
Task<Done> update_devices_map(framework::AppHandle& app, Edit edit);

// ---- session settings -------------------------------------------------------------

Task<std::vector<std::pair<std::string, SessionDeviceSettings>>> lookup_for_profile(framework::AppHandle& app,
                                                                                    std::string profile);
// The device's "__global__" settings with the profile's own over them.
Task<std::optional<SessionDeviceSettings>> merged_settings(framework::AppHandle& app, std::string profile,
                                                           std::string device_path);
SessionDeviceSettings merge_session_device_settings(const SessionDeviceSettings& base,
                                                    const SessionDeviceSettings& overlay);
void strip_fields(SessionDeviceSettings& settings, const std::vector<std::string>& fields);
Task<bool> shared_workspace_transform_enabled(framework::AppHandle& app, std::string profile, std::string device_path);

}  // namespace device_manager::service::service_session_store
