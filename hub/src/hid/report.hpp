#pragma once

// The pointing device's report lines go to the hub's log, which its log file
// keeps and the logs window shows: a hub started from the desktop has no
// terminal, and one started from a terminal should not fill it.

#include <string_view>

#include "framework/log.hpp"

namespace device_manager::hid {

inline constexpr std::string_view report_target = "device_manager::hid";

// One record for each line of `text`; a trailing line feed ends the last.
inline void report(framework::LogLevel level, std::string_view text) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        framework::log_write(level, report_target, text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

}  // namespace device_manager::hid
