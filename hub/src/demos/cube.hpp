#pragma once

// The cube demo's slot and its commands.

#include "demos/cube_sim.hpp"
#include "demos/slot.hpp"
#include "framework/app_handle.hpp"
#include "framework/commands.hpp"

namespace device_manager::demos::cube {

DemoSlot<cube_sim::CubeParams>& slot();
Task<void> cube_stop();
// "cube_stop".
void register_cube_commands(framework::Commands& commands, framework::AppHandle& app);

}  // namespace device_manager::demos::cube
