#pragma once

// A profile's session device settings carried into live sessions of the
// service: the live session list, the configuration requests that push the
// settings, the mount body, and the once-only acknowledgement of a saved
// mount rotation.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ordered_json.hpp"

#include "framework/app_handle.hpp"
#include "framework/async.hpp"
#include "framework/expected.hpp"
#include "framework/runtime.hpp"
#include "service/service_json.hpp"
#include "service/sessions.hpp"

namespace device_manager::service::service_session_settings {

using Json = device_manager::ordered_json;
using framework::Done;
using service_json::MountTransform;
using service_json::SessionDeviceSettings;
template <class T>
using Task = framework::Task<T>;

inline constexpr std::string_view log_target = "device_manager::service::service_session_settings";
inline constexpr std::string_view rotation_ack_key = "savedMountRotationAck";

// Records key -> marker in "settings.json" unless the key is there; true when
// this call recorded it. Claims never interleave.
Task<bool> claim_rotation_ack(framework::AppHandle& app, std::string key, std::string marker);
// Absent, or a turn of at most about 0.16 degrees.
bool is_identity_rotation(const std::optional<Json>& rotation);
// The parts present, non-finite components as null; none without parts.
std::optional<Json> mount_transform_body(const MountTransform& mount);

// "type/id" of a device path "type#id": one encoded segment each, so a
// further "#" stays in the id.
std::string route_prefix(std::string_view device_path);

// "type/id/route?session=id", each value one encoded segment or parameter.
std::string session_config_path(std::string_view device_path, std::string_view route, std::string_view session);

// ---- live sessions (asked anew on every call) ---------------------------------

using sessions::SessionList;
inline constexpr std::string_view unreachable = "couldn't reach the service";

// The service's sessions, newest first; also forgets the experimental opt-in
// of sessions no longer listed.
Task<Expected<SessionList>> try_fetch_sessions();
// The same, empty on any failure.
Task<SessionList> fetch_sessions();
// Ids of the sessions of exactly this profile, newest first.
Task<std::vector<std::string>> find_sessions_by_profile(std::string profile);
Task<std::vector<std::string>> navigation_targets();
Task<std::vector<std::string>> navigation_client_targets();
// The arms of one session as device paths; empty on any failure.
Task<std::vector<std::string>> snapshot_device_paths(std::string session);
// Every session but the hub's own, in the service's order; empty on any failure.
Task<std::vector<std::string>> find_active_force_sessions();

// ---- configuration requests -----------------------------------------------------

// One configuration request; the error starts with the label.
Task<Done> configure_request(std::optional<Json> body, std::string path, std::string method, std::string label,
                             std::string session);
Task<Done> post_configure(std::optional<Json> body, std::string path, std::string label, std::string session);
// The data of a configuration reply, or none on any failure.
Task<std::optional<Json>> read_config_data(std::string path);
// Every present field of the record, one request after another; all
// failures joined with "; ".
Task<Done> apply_fields(std::string device_path, std::string session, SessionDeviceSettings settings);
Task<void> note_rotation_saved(framework::AppHandle& app, std::string device_path, std::string profile,
                               SessionDeviceSettings settings);

}  // namespace device_manager::service::service_session_settings
