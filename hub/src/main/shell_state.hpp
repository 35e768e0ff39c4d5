#pragma once

// The shell's process-wide values: the set-up flag and the tray's identifier
// (the crash-reporting switch is crash/gate.hpp's).

#include <atomic>
#include <optional>
#include <string>

#include "crash/gate.hpp"

namespace device_manager {

// True from the end of the setup hook on.
extern std::atomic<bool> SETUP_COMPLETE;

// Set once, by the setup hook, when the tray icon was built.
namespace tray_id {
std::optional<std::string> get();
void set(std::string id);
void reset_for_test();
}  // namespace tray_id

}  // namespace device_manager
