#pragma once

// The gamepad demo's slot and its commands.

#include <functional>

#include "demos/gamepad_map.hpp"
#include "demos/slot.hpp"
#include "demos/virtual_pad.hpp"
#include "framework/app_handle.hpp"
#include "framework/commands.hpp"

namespace device_manager::demos::gamepad {

DemoSlot<gamepad_map::GamepadParams>& slot();
Task<void> gamepad_stop();
// "gamepad_start", "gamepad_stop", "gamepad_set_params".
void register_gamepad_commands(framework::Commands& commands, framework::AppHandle& app);

// The pads the runners the commands start create; the platform's when none is set.
void set_pads_for_test(virtual_pad::PadFactory pads);

}  // namespace device_manager::demos::gamepad
