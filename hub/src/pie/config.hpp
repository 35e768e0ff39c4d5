#pragma once

// "pie.json": the stored pie configuration, its creation and one-time
// upgrade at start-up, and the pages' three commands over it.

#include <optional>

#include "framework/app_handle.hpp"
#include "framework/commands.hpp"
#include "pie/config_record.hpp"

namespace device_manager::pie {

inline constexpr const char* store_file = "pie.json";

// The stored configuration at schema 1; none when there is none usable.
std::optional<PieConfig> load_pie_config(framework::AppHandle& app);
// Creates or upgrades the file; problems only reach the log.
void ensure_pie_config_initialized(framework::AppHandle& app);

framework::Answer pie_get_config(framework::AppHandle& app);
framework::Answer pie_save_config(framework::AppHandle& app, const PieConfig& config);
framework::Answer pie_reset_config(framework::AppHandle& app);

// "pie_get_config", "pie_save_config", "pie_reset_config".
void register_pie_config_commands(framework::Commands& commands, framework::AppHandle& app);

}  // namespace device_manager::pie
