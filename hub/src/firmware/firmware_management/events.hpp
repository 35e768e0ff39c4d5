#pragma once

// What a firmware update tells the pages and telemetry: progress with a
// translation key, the step each stage is at, and its start and outcome.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/ordered_json.hpp"

#include "framework/app_handle.hpp"

namespace device_manager::firmware::firmware_management {

// The body of "update_progress".
struct Payload {
    std::string message;  // a "module.firmware." translation key
    std::uint8_t progress = 0;  // per cent of the whole update
};
device_manager::ordered_json to_json(const Payload& payload);

// "update_progress" to every window; a failure to emit is dropped.
void emit_progress(framework::AppHandle& app, const Payload& payload);

// "firmware_step" {step, status[, code]} to every window, the log line
// "step=S status=T[ code=C]" and the breadcrumb "S:T[:C]". Never fails.
void emit_firmware_step(framework::AppHandle& app, std::string_view step, std::string_view status,
                        std::optional<std::string_view> code = std::nullopt);

// One telemetry event with the five properties, absent ones as null; its
// outcome is dropped.
void record_firmware_update(std::string_view event, std::string_view device_family,
                            const std::optional<std::string>& device_type, const std::optional<std::string>& from_version,
                            const std::optional<std::string>& to_version, const std::optional<std::string>& error_class);

}  // namespace device_manager::firmware::firmware_management
