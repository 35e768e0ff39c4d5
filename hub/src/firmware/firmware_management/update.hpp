#pragma once

// One arm update from a firmware location to the arm running it: download,
// unpack, check the image, find the arm (or a stuck arm through its retry
// context), confirm the 6-to-7 upgrade, take the service off the serial
// ports, flash, and give the ports back unless a grip update still runs;
// and the page's command around it.

#include <optional>
#include <string>

#include "firmware/firmware_management/flashing.hpp"
#include "framework/app_handle.hpp"
#include "framework/commands.hpp"
#include "framework/runtime.hpp"

namespace device_manager::firmware::firmware_management {

inline constexpr const char* disclaimer_title_fallback = "Warning about this firmware update";
inline constexpr const char* disclaimer_fallback =
    "Warning: Updating from version 6 to 7 is a critical operation. It's recommended to contact support for "
    "assistance. Do you want to proceed with the update?";

// Runs with `update_lock()` held by the caller.
framework::Task<FlashOutcome> update_device_firmware_inner(framework::AppHandle& app, std::string device_id,
                                                           std::string firmware_version);

struct UpdateRequest {
    std::string device_id;
    std::string firmware_version;
    std::optional<std::string> from_version;
    std::optional<std::string> to_version;
    std::optional<std::string> device_type;
};
// The command's body: the lock, the telemetry and the answer (the success
// text, or the failure record as a JSON rejection).
framework::Task<framework::Answer> update_device_firmware(framework::AppHandle& app, UpdateRequest request);

// "update_device_firmware".
void register_update_command(framework::Commands& commands, framework::AppHandle& app);

}  // namespace device_manager::firmware::firmware_management
