#pragma once

// The web UI's commands that change an arm's own configuration through the
// service: handedness, home return, gravity compensation, the device-scope
// mount, field resets, and saving the configuration into the arm's memory.

#include "framework/app_handle.hpp"
#include "framework/commands.hpp"

namespace device_manager::service::service_device {

// "set_handedness", "set_home_return", "set_gravity_compensation",
// "set_device_mount_rotation", "get_device_mount", "reset_device_mount",
// "reset_device_config", "save_device_configuration_to_eeprom".
void register_device_configuration_commands(framework::Commands& commands, framework::AppHandle& app);

}  // namespace device_manager::service::service_device
