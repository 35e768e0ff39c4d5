#pragma once

// "shortcuts.json": the stored shortcuts, their creation and one-time
// upgrade at start-up, and the pages' three commands over them.

#include <optional>

#include "features/shortcuts_config.hpp"
#include "framework/app_handle.hpp"
#include "framework/commands.hpp"

namespace device_manager::features::shortcuts {

inline constexpr const char* store_file = "shortcuts.json";

// The stored shortcuts at schema 1; none when there are none usable. Never writes.
std::optional<ShortcutsConfig> load_shortcuts_config(framework::AppHandle& app);
// Creates or upgrades the file; problems only reach the log.
void init_shortcuts(framework::AppHandle& app);

framework::Answer shortcuts_get_config(framework::AppHandle& app);
framework::Answer shortcuts_save_config(framework::AppHandle& app, const ShortcutsConfig& config);
framework::Answer shortcuts_reset_config(framework::AppHandle& app);

// The three commands over the file and "actions_get_catalog".
void register_shortcut_commands(framework::Commands& commands, framework::AppHandle& app);

}  // namespace device_manager::features::shortcuts
