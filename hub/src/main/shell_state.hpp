#pragma once

// The shell's process-wide values: the crash-reporting switch, the set-up
// flag and the tray's identifier.

#include <atomic>
#include <optional>
#include <string>

namespace device_manager {

// Read by the crash reports' gate; written at start, by setup and by the user.
extern std::atomic<bool> CRASH_REPORTING_ENABLED;
// True from the end of the setup hook on.
extern std::atomic<bool> SETUP_COMPLETE;

// Set once, by the setup hook, when the tray icon was built.
namespace tray_id {
std::optional<std::string> get();
void set(std::string id);
void reset_for_test();
}  // namespace tray_id

}  // namespace device_manager
