#pragma once

// The service's device list as the hub reads it, and the names the user sees
// for each device: fixed names of early arms from a built-in table, names
// generated from an arm's serial for the rest, fixed names for grips.

#include <optional>
#include <string>
#include <string_view>

#include "framework/async.hpp"
#include "framework/commands.hpp"
#include "framework/expected.hpp"
#include "framework/log.hpp"
#include "service/service_json.hpp"

namespace device_manager::service::service_device {

template <class T>
using Task = framework::Task<T>;
using service_json::UnifiedDeviceList;

inline constexpr std::string_view log_target = "device_manager::service::service_device";
inline void log(framework::LogLevel level, std::string_view message) { framework::log_write(level, log_target, message); }
// Arms below this id are early units with a fixed name.
inline constexpr std::string_view fixed_name_threshold = "0x055e";

// Rows "name,decimal id,0x hex id", each ended by a line feed, ascending by
// id. Shipped empty: every early unit then falls back as if it had no row.
extern const std::string_view fixed_name_table;

// Fetched anew on every call; the HTTP status is not looked at.
Task<Expected<UnifiedDeviceList>> get_device_list();

// The fixed name of an id (upper-cased, prefix kept) in `table`.
Expected<std::string> get_fixed_name(std::string_view id, std::string_view table = fixed_name_table);

// The generated name of a serial: the small-arm kind for "pellan".
Expected<std::string> generated_name(std::string_view serial, std::optional<std::string_view> device_type);

// An arm of the service's list: the generated name, replaced by a fixed one
// for an early unit that has a row.
Task<Expected<std::string>> get_device_name(std::string id, std::string table = std::string(fixed_name_table));

// From facts the caller holds: an early unit's fixed name (else its id), or
// the generated name. Never waits.
Expected<std::string> device_name_static(std::string_view id, std::optional<std::string_view> serial,
                                         std::optional<std::string_view> device_type,
                                         std::string_view table = fixed_name_table);
Task<Expected<std::string>> get_device_name_static(std::string id, std::optional<std::string> serial,
                                                   std::optional<std::string> device_type);

// A grip's entry of the UI list: named after its type, "Unknown" when it has none.
service_json::Device wireless_grip_entry(const service_json::WirelessVaveRode& grip);
service_json::Device custom_grip_entry(const service_json::CustomVaveRode& grip);

// The UI list: arms that have a configuration, then wireless and custom
// grips; the text is its compact JSON.
service_json::ResponseDevicelist device_extras(const UnifiedDeviceList& list, std::string_view table = fixed_name_table);
std::string device_extras_text(const UnifiedDeviceList& list, std::string_view table = fixed_name_table);
Task<Expected<std::string>> get_device_extras(std::string table = std::string(fixed_name_table));

// "get_device_name_static", "get_device_name", "get_device_extras".
void register_device_commands(framework::Commands& commands);

}  // namespace device_manager::service::service_device
