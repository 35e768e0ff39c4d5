#pragma once

// The file "device-settings.json" itself: its layout versions, read with the
// migration and pruning they need and written with the current one, and the
// members of a device entry. Plain calls on the stores; callers serialise.

#include <cstdint>
#include <string_view>

#include "framework/ordered_json.hpp"

#include "framework/expected.hpp"
#include "framework/log.hpp"
#include "framework/store.hpp"

namespace device_manager::service::service_session_store {

using Json = device_manager::ordered_json;
using framework::Done;

inline constexpr std::string_view log_target = "device_manager::service::service_session_store";
inline void log(framework::LogLevel level, std::string_view message) { framework::log_write(level, log_target, message); }
inline constexpr std::string_view store_name = "device-settings.json";
inline constexpr int schema_version = 3;

// The devices map; the store's error when the file cannot be opened (logged).
// May migrate or prune, and then saves.
Expected<Json> read_devices_file(framework::Stores& stores);
// Stamps the current schema and replaces "devices" whole.
Done write_devices_file(framework::Stores& stores, Json devices);

Json device_entry(const Json& devices, std::string_view device_path);
Json entry_config(const Json& entry);
Json entry_profiles(const Json& entry);
// The captured power-up values: "defaults"."values", or the older flat record.
Json entry_defaults(const Json& entry);
// "defaults"."trusted" when it is the boolean true.
bool entry_trusted(const Json& entry);

}  // namespace device_manager::service::service_session_store
