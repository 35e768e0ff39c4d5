#pragma once

// What handlers and background tasks may use of the application from any
// thread: events to pages (posted to the main thread), stores, runtime,
// managed state, the two directories, and the window calls (carried out on
// the main thread; other threads post them there and wait for the answer).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/expected.hpp"
#include "framework/runtime.hpp"
#include "framework/state.hpp"
#include "framework/store.hpp"
#include "framework/window_config.hpp"

namespace device_manager::framework {

struct MonitorInfo {
    std::optional<std::string> name;
    int x = 0, y = 0, width = 0, height = 0;  // physical px
    double scale_factor = 1;
    bool is_primary = false;
};

// Named places of a window's monitor for the positioner.
enum class Place { Center, BottomRight };

using Size = std::pair<int, int>;
using Point = std::pair<int, int>;

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Any thread; the pages get the event in posting order.
    virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
    virtual void emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload) = 0;

    virtual Stores& stores() noexcept = 0;
    virtual Runtime& runtime() noexcept = 0;
    virtual ManagedState& state() noexcept = 0;
    virtual Expected<std::filesystem::path> app_data_dir() const = 0;
    // The directory of the program's own files (the service library beside it).
    virtual Expected<std::filesystem::path> resource_dir() const = 0;

    // ---- windows ----------------------------------------------------------
    // The application's window table: the row of a label, if any.
    virtual std::optional<WindowConfig> window_row(std::string_view label) const = 0;
    virtual bool has_window(std::string_view label) const = 0;
    // Fails for a label that already has a window.
    virtual Done create_window(const WindowConfig& config) = 0;
    virtual Done show(std::string_view label) = 0;
    virtual Done hide(std::string_view label) = 0;
    virtual Done focus(std::string_view label) = 0;
    virtual Done close(std::string_view label) = 0;
    virtual Expected<bool> is_visible(std::string_view label) const = 0;
    virtual Done set_size(std::string_view label, double width, double height) = 0;  // logical px
    virtual Expected<Size> outer_size(std::string_view label) const = 0;              // physical px
    virtual Expected<Point> outer_position(std::string_view label) const = 0;         // physical px
    virtual Done set_position(std::string_view label, int x, int y) = 0;              // physical px
    virtual Expected<double> scale_factor(std::string_view label) const = 0;
    virtual Expected<MonitorInfo> current_monitor(std::string_view label) const = 0;
    virtual std::optional<MonitorInfo> monitor_at(int x, int y) const = 0;  // physical px
    virtual std::vector<MonitorInfo> monitors() const = 0;
    // The primary monitor, else the first one.
    virtual std::optional<MonitorInfo> primary_monitor() const = 0;
    virtual std::optional<Point> cursor_position() const = 0;  // physical px
    virtual Done move_to(std::string_view label, Place place) = 0;
    // Called once, on the main thread, when that window is destroyed.
    virtual Done on_window_destroyed(std::string_view label, std::function<void()> fn) = 0;
    virtual void post_main(std::function<void()> job) = 0;
};

// The directory of the running executable.
Expected<std::filesystem::path> executable_dir();

}  // namespace device_manager::framework
