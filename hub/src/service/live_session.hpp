#pragma once

// The web UI's configuration of live sessions without the store: settings
// pushed to one session or to a profile's, the sculpting application's
// session holding a device, and a session's mount read-out.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app_handle.hpp"
#include "framework/async.hpp"
#include "framework/runtime.hpp"
#include "service/bake_math.hpp"
#include "service/service_json.hpp"

namespace device_manager::service::live_session {

using framework::Done;
using service_json::SessionDeviceSettings;
template <class T>
using Task = framework::Task<T>;

// To the session given, else to every live session of the profile; the
// failures joined with "; ", each "session {id}: {error}".
Task<Done> apply_session_device_settings_live(std::string profile, std::string device_path,
                                              SessionDeviceSettings settings, std::optional<std::string> session);

struct FreeformLive {
    std::string session_id;
    std::string profile;
};
// The newest sculpting session whose arms include the device; none on any failure.
Task<std::optional<FreeformLive>> freeform_live_for_device(std::string device_path);

// The session's mount, workspace and the origin they give together.
Task<Expected<mount_bake::SessionMountRead>> session_mount_read(std::string session, std::string device_path);

}  // namespace device_manager::service::live_session
