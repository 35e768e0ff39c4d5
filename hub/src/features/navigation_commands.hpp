#pragma once

// The pages' commands of the workspace clutch and the position hold: the
// recording panel (start, stop, active, save into the mount), the clutch's
// inputs and state, and the pie's hold toggle.

#include "framework/app_handle.hpp"
#include "framework/commands.hpp"

namespace device_manager::features::navigation_commands {

void register_navigation_commands(framework::Commands& c, framework::AppHandle& app);

}  // namespace device_manager::features::navigation_commands
