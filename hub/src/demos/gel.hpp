#pragma once

// The gel demo's slot and commands.

#include <functional>

#include "demos/demo_link.hpp"
#include "demos/gel_runner.hpp"
#include "demos/slot.hpp"
#include "framework/app_handle.hpp"
#include "framework/commands.hpp"

namespace device_manager::demos::gel {

DemoSlot<gel_runner::GelParams>& slot();
Task<void> gel_stop();
// "gel_start", "gel_stop", "gel_set_params".
void register_gel_commands(framework::Commands& commands, framework::AppHandle& app);

// The link's services for the runners the commands start; the platform's
// when none is set.
void set_services_for_test(std::function<demo_link::Services(framework::AppHandle&)> services);

}  // namespace device_manager::demos::gel
