#pragma once

#include <string_view>

#include "framework/log.hpp"

namespace device_manager::shell {

// The shell's own lines (start-up, tray, exit) share one target.
inline constexpr std::string_view log_target = "device_manager";

inline void log(framework::LogLevel level, std::string_view message) {
    framework::log_write(level, log_target, message);
}

}  // namespace device_manager::shell
