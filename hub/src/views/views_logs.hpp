#pragma once

// The logs window, opened from the application's window table.

#include "framework/app_handle.hpp"
#include "framework/commands.hpp"

namespace device_manager::views::views_logs {

inline constexpr const char* label = "logs";

// Without a "logs" row in the window table nothing opens and the answer is null.
framework::Task<framework::Answer> open_logs_window(framework::AppHandle& app);

}  // namespace device_manager::views::views_logs
