#pragma once

#include "firmware/firmware_releases.hpp"
#include "framework/app_handle.hpp"
#include "framework/state.hpp"

namespace device_manager::shell {

// The process-wide objects commands and windows reach by type, in their
// order; a second registration of one of them throws.
void register_managed_state(framework::ManagedState& state, firmware::firmware_releases::FirmwareState firmware);
// The pie menu's duck and freeze behind its window.
void register_pie_tasks(framework::AppHandle& app);

}  // namespace device_manager::shell
