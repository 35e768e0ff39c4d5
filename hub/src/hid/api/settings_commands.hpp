#pragma once

// The settings page's four commands: load and save one family's record,
// the catalogue, and the built-in defaults (of the named family, or of the
// haptic device registered with the HID engine).

#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "framework/app_handle.hpp"
#include "framework/commands.hpp"
#include "hid/api/settings.hpp"

namespace device_manager::hid::api {

// Command arguments, read by the records' own rules.
Expected<HIDSettings> json_arg(const device_manager::ordered_json& v, std::type_identity<HIDSettings>);
Expected<DeviceKind> json_arg(const device_manager::ordered_json& v, std::type_identity<DeviceKind>);

// Answers the kind text ("torvik3", "pellan", ...) of the registered pair's
// haptic device, or none when no pair is registered. Filled once the HID
// engine runs; while empty, the defaults asked without a kind are Pellan's.
using HapticKindQuery = std::function<framework::Task<std::optional<std::string>>()>;
void set_haptic_kind_query(HapticKindQuery query);  // an empty one clears it

// The record read back from its text form: what a page receives.
framework::Json reply_value(const HIDSettings& settings);

framework::Answer load_hid_settings_command(framework::AppHandle& app, const framework::Args& args);
framework::Answer save_hid_settings_command(framework::AppHandle& app, const framework::Args& args);
framework::Answer get_settings_metadata_command();
framework::Task<framework::Answer> get_default_hid_settings_command(framework::Args args);

void register_hid_settings_commands(framework::Commands& commands, framework::AppHandle& app);

}  // namespace device_manager::hid::api
