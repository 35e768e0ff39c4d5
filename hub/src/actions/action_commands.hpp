#pragma once

// The pages' direct use of actions: "action_invoke" (a press from a pie
// wedge) and "pie_send_keystroke".

#include "framework/app_handle.hpp"
#include "framework/commands.hpp"

namespace device_manager::actions {

void register_action_commands(framework::Commands& c, framework::AppHandle& app);

}  // namespace device_manager::actions
