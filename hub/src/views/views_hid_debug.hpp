#pragma once

// The HID debug window: its configuration, the monitor layout its page reads
// in logical units, and the closed event the pages get when it goes.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ordered_json.hpp"

#include "framework/app_handle.hpp"
#include "framework/commands.hpp"
#include "framework/window_config.hpp"

namespace device_manager::views::views_hid_debug {

inline constexpr const char* label = "hid-debug";

struct MonitorBoundsInfo {
    std::optional<std::string> name;
    double x = 0, y = 0, width = 0, height = 0;  // logical px
    double scale_factor = 1;
    bool is_primary = false;
};
device_manager::ordered_json to_json(const MonitorBoundsInfo& m);

// What the HID engine last published, as the page receives it.
struct HidDebugSnapshot {
    float mouse_x = 0, mouse_y = 0;
    std::string sm_gesture;
    std::vector<std::string> dsl_gestures;
};
device_manager::ordered_json to_json(const HidDebugSnapshot& s);

Expected<framework::WindowConfig> hid_debug_window_config();

// In the given order; primary are the monitors named like the first one the
// desktop marks primary.
std::vector<MonitorBoundsInfo> monitor_bounds(const std::vector<framework::MonitorInfo>& monitors);
Expected<std::vector<MonitorBoundsInfo>> get_monitor_bounds_info(framework::AppHandle& app);

void emit_closed(framework::AppHandle& app);

// Command bodies.
framework::Answer get_hid_debug_state(const std::optional<HidDebugSnapshot>& published);
framework::Answer get_monitor_bounds_info_command(framework::AppHandle& app);
framework::Task<framework::Answer> open_hid_debug_window(framework::AppHandle& app);
framework::Task<framework::Answer> close_hid_debug_window(framework::AppHandle& app);

// Shows and focuses the window of `label`, building it from `config()` first
// when it does not exist; a lost build race uses the winner's window.
framework::Answer open_or_raise(framework::AppHandle& app, std::string_view label,
                                const std::function<Expected<framework::WindowConfig>()>& config);

}  // namespace device_manager::views::views_hid_debug
