#pragma once

// The desktop autostart entry: one desktop file in the user's autostart
// directory that starts the program at login with its own arguments.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "framework/expected.hpp"
#include "framework/store.hpp"

namespace device_manager::framework {

struct Autostart {
    std::string file_name;  // "co.korva.device-manager.desktop"
    std::string name;       // what the desktop shows
    std::filesystem::path exec;
    std::vector<std::string> args;

    // XDG_CONFIG_HOME/autostart when that is absolute, else HOME/.config/autostart.
    static std::optional<std::filesystem::path> dir();
    Done enable() const;
    Done disable() const;
    Expected<bool> is_enabled() const;
};

// The Exec value of a desktop entry for these words: each quoted as the
// desktop entry format asks when it holds a reserved character; none for a
// word the format cannot carry (a line break).
std::optional<std::string> desktop_exec(const std::vector<std::string>& words);

}  // namespace device_manager::framework
