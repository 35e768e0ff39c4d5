#pragma once

// The gamepad demo's slot and its commands.

#include "demos/gamepad_map.hpp"
#include "demos/slot.hpp"
#include "framework/app_handle.hpp"
#include "framework/commands.hpp"

namespace device_manager::demos::gamepad {

DemoSlot<gamepad_map::GamepadParams>& slot();
Task<void> gamepad_stop();
// "gamepad_stop".
void register_gamepad_commands(framework::Commands& commands, framework::AppHandle& app);

}  // namespace device_manager::demos::gamepad
