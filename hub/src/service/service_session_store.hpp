#pragma once

// Reading the service's session records, and the per-device store
// "device-settings.json": its layout versions, the hub's session settings per
// device and profile, and the one lock under which every change of the file
// is read, made and written.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/ordered_json.hpp"

#include "framework/app_handle.hpp"
#include "framework/async.hpp"
#include "framework/expected.hpp"
#include "framework/runtime.hpp"
#include "service/device_settings_file.hpp"
#include "service/recenter.hpp"
#include "service/service_json.hpp"
#include "service/sessions.hpp"

namespace device_manager::service::service_session_store {

using Json = device_manager::ordered_json;
using framework::Done;
using service_json::SessionDeviceSettings;
template <class T>
using Task = framework::Task<T>;

inline constexpr std::string_view global_profile = "__global__";

using sessions::started_time_key;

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

// The sculpting application's view centre of the device, or none without
// `freeform`; a path without a device type is logged and gets the arm's.
std::optional<recenter::Vec> session_view_center(bool freeform, std::string_view device_path);

// The session's recenter point from its mount and basis, read at the same
// time; none when either read fails or lacks its member.
Task<std::optional<recenter::Vec>> session_reachable_center(std::string device_path, std::string session,
                                                            std::string device_type, std::string handedness,
                                                            recenter::Quaternion device_rotation);

// ---- replay and the store commands ----------------------------------------------

// Shows a desktop notification (title, body) and returns at once.
using Notify = std::function<void(std::string title, std::string body)>;
using Fields = std::optional<std::vector<std::string>>;

// A new session of `profile` receives each arm's "__global__" settings with
// the profile's own over them, and the user is told once when a saved mount
// rotation adds to a device mount's. The hub's own sessions get nothing.
Task<void> replay_session_device_settings(framework::AppHandle& app, std::string profile, std::string session,
                                          Notify notify);

// Each change below reads, changes and writes the devices map under the
// store's lock and reaches live sessions only after the write succeeded.

// Merges `patch` into the stored block (a mount and a preset exclude each
// other), removes `remove`, and sends the patch itself to the profile's sessions.
Task<Done> patch_session_device_settings(framework::AppHandle& app, std::string profile, std::string device_path,
                                         SessionDeviceSettings patch, Fields remove = std::nullopt);
// The stored half of that patch alone: no log, no session hears of it.
Task<Done> store_session_device_patch(framework::AppHandle& app, std::string profile, std::string device_path,
                                      SessionDeviceSettings patch, Fields remove = std::nullopt);
// Replaces the stored block and sends it whole to the profile's sessions.
Task<Done> save_session_device_settings(framework::AppHandle& app, std::string profile, std::string device_path,
                                        SessionDeviceSettings settings);
// Removes the block (no `fields`) or those fields, returns them to the
// device's own configuration on the sessions of `live_profile` (default
// `profile`), then sends what mount and preset remain.
Task<Done> clear_session_device_settings(framework::AppHandle& app, std::string profile, std::string device_path,
                                         Fields fields, std::optional<std::string> live_profile);
// Removes the block; live sessions keep what they have.
Task<Done> delete_session_device_settings(framework::AppHandle& app, std::string profile, std::string device_path);
// The profile's own stored block; fails when it does not read as settings.
Task<Expected<std::optional<SessionDeviceSettings>>> stored_session_device_settings(framework::AppHandle& app,
                                                                                    std::string profile,
                                                                                    std::string device_path);

// The settings a live reset returns to the device's own, in request order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> reset_targets{{
    {"basis", "config/basis"},
    {"preset", "config/preset"},
    {"mount", "config/mount"},
    {"damping", "config/filters/damping"},
    {"force_gate", "config/filters/force_gate"},
    {"force_scale", "config/filters/force_scale"},
}};
// DELETEs the named targets (all six without names, none for an empty list)
// on every session of `profile`; failures are logged, never returned.
Task<void> reset_session_device_config(std::string profile, std::string device_path, Fields names);

}  // namespace device_manager::service::service_session_store
