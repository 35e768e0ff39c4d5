#pragma once

// The tray menu and the main window: the menu's five items with their
// translated labels, what each does, and showing or creating the main
// window again after it was closed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app_handle.hpp"

namespace device_manager::shell {

inline constexpr std::string_view main_label = "main";
inline constexpr std::string_view tray_tooltip = "Korva Hub";

// The five items, labelled from "translations"."tray" or their fallbacks.
std::vector<framework::TrayItem> build_tray_menu(framework::AppHandle& app);
// Builds the menu again and sets it on the tray; nothing without a tray.
void refresh_tray_menu(framework::AppHandle& app);
// Brings the main window forward, or (once set up) creates it again in a task.
void show_or_create_main_window(framework::AppHandle& app);
// The tray's menu handler.
void on_tray_menu(framework::AppHandle& app, const std::string& id);

// "/support" on the origin of `url`; none for an address without one.
std::optional<std::string> support_url(std::string_view url);
// The path of `url` without its query and fragment.
std::string_view url_path(std::string_view url);

}  // namespace device_manager::shell
