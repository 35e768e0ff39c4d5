#pragma once

// The cube demo's slot and its commands.

#include <functional>

#include "demos/cube_sim.hpp"
#include "demos/demo_link.hpp"
#include "demos/slot.hpp"
#include "framework/app_handle.hpp"
#include "framework/commands.hpp"

namespace device_manager::demos::cube {

DemoSlot<cube_sim::CubeParams>& slot();
Task<void> cube_stop();
// "cube_start", "cube_stop", "cube_set_params".
void register_cube_commands(framework::Commands& commands, framework::AppHandle& app);

// The link's services for the runners the commands start; the platform's
// when none is set.
void set_services_for_test(std::function<demo_link::Services(framework::AppHandle&)> services);

}  // namespace device_manager::demos::cube
