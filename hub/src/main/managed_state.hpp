#pragma once

#include "firmware/firmware_releases.hpp"
#include "framework/state.hpp"

namespace device_manager::shell {

// The process-wide objects commands and windows reach by type, in their
// order; a second registration of one of them throws.
void register_managed_state(framework::ManagedState& state, firmware::firmware_releases::FirmwareState firmware);

}  // namespace device_manager::shell
