#pragma once

// The web UI's commands on the live sessions and on the session device
// settings each profile keeps per device.

#include "framework/app_handle.hpp"
#include "framework/commands.hpp"

namespace device_manager::service::service_session_store {

// "get_active_sessions", "is_active_freeform_session",
// "get_session_device_settings", "get_merged_session_device_settings",
// "patch_session_device_settings", "save_session_device_settings",
// "clear_session_device_settings", "delete_session_device_settings".
void register_session_commands(framework::Commands& commands, framework::AppHandle& app);

}  // namespace device_manager::service::service_session_store
