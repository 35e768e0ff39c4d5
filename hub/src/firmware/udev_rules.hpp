#pragma once

// Access for the desktop user to the boards' USB and serial devices: a
// udev rules file written through pkexec, then udev asked to apply it.

#include <string>
#include <string_view>

#include "framework/commands.hpp"
#include "framework/runtime.hpp"
#include "framework/store.hpp"

namespace device_manager::firmware::udev_rules {

inline constexpr std::string_view default_rules_path = "/etc/udev/rules.d/00-korva.rules";

// The 13 rule lines, each ending in a line feed.
std::string rules_text();
// The program handed to pkexec as "sh" "-c" SCRIPT: the write and the chmod
// stop it on failure, the reload and trigger may fail, the echo comes last.
std::string install_script(std::string_view rules_path);

// Runs pkexec off the runtime's workers and waits for it; the error text
// of a failed start, or "pkexec exited with exit status: N" / "... signal: N (NAME)".
framework::Task<framework::Done> install_udev_rules(std::string rules_path = std::string(default_rules_path));

// "install_udev_rules". Tests point it at a file of their own.
void register_udev_command(framework::Commands& commands);
void set_rules_path_for_test(std::string path);

}  // namespace device_manager::firmware::udev_rules
