#pragma once

// The web UI's commands on the workspace and configuration of live sessions:
// the workspace transform and scale, the recenter, the mount bake, the live
// configuration without the store, the mount read-out and the mount pivot.

#include "framework/app_handle.hpp"
#include "framework/commands.hpp"

namespace device_manager::service::workspace_commands {

// "patch_session_workspace_transform", "apply_workspace_transform",
// "apply_workspace_scale", "reset_workspace_scale", "bake_workspace_to_mount",
// "reset_session_device_config", "apply_session_device_settings_live",
// "freeform_live_for_device", "session_mount_read", "set_session_mount_pivot".
void register_workspace_commands(framework::Commands& commands, framework::AppHandle& app);

}  // namespace device_manager::service::workspace_commands
