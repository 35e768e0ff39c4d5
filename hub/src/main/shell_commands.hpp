#pragma once

// The commands that act on the shell itself: the crash-reporting switch, the
// tray tooltip, the unlock check, the jump to the events page and the
// notifications switch.

#include <string>

#include "framework/app_handle.hpp"
#include "framework/commands.hpp"
#include "main/hooks.hpp"

namespace device_manager::shell {

framework::Answer set_crash_reporting(framework::AppHandle& app, const Hooks& hooks, bool enabled);
framework::Answer set_tray_tooltip(framework::AppHandle& app, const std::string& tooltip);
framework::Answer open_main_to_events(framework::AppHandle& app);
framework::Task<framework::Answer> set_notifications_enabled(framework::AppHandle& app, bool enabled);

void register_shell_commands(framework::Commands& commands, framework::AppHandle& app, const Hooks& hooks);

}  // namespace device_manager::shell
