#pragma once

// One window of the application: what it shows, its size and its flags.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "framework/ordered_json.hpp"

#include "framework/expected.hpp"

namespace device_manager::framework {

struct WindowConfig {
    std::string label;
    std::string url;    // path in the asset table, relative to its root
    std::optional<std::string> title;  // absent: the framework's default
    double width = 800, height = 600;   // logical px
    std::optional<double> min_width, min_height;
    std::optional<double> x, y;
    bool create = true;
    bool visible = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool shadow = true;
    bool drag_drop_enabled = true;  // native file-drop handling
    bool center = false;
    bool focus = true;
    bool focusable = true;
    bool fullscreen = false;
    bool maximized = false;
    std::optional<std::array<unsigned char, 4>> background_color;  // RGBA
    std::vector<std::string> effects;  // other window systems only
    std::string title_bar_style = "Visible";
    bool hidden_title = false;
    std::string scroll_bar_style = "Default";
};

// Reads a configuration from its JSON form ("label", "url", "minWidth",
// "windowEffects": {"effects": [...]}, ...); unknown keys are ignored.
Expected<WindowConfig> window_config_from_json(const device_manager::ordered_json& value);

}  // namespace device_manager::framework
