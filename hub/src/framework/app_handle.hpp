#pragma once

// What handlers and background tasks may use of the application from any
// thread: events to pages (posted to the main thread), stores, runtime,
// managed state, the two directories, and the window calls (carried out on
// the main thread; other threads post them there and wait for the answer).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/ordered_json.hpp"

#include "framework/autostart.hpp"
#include "framework/expected.hpp"
#include "framework/global_shortcut.hpp"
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

// A box with round corners, in a window's logical px.
struct RoundedBox {
    double x = 0, y = 0, width = 0, height = 0, radius = 0;
};

// Named places of a window's monitor for the positioner.
enum class Place { Center, BottomRight };

struct TrayItem {
    std::string id;
    std::string label;
};

struct TrayConfig {
    std::string id;
    std::string tooltip;
    std::vector<TrayItem> menu;
    std::function<void(const std::string& item_id)> on_menu;
    // Square RGBA image (width, pixels), used when the application has no icon.
    std::optional<std::pair<std::uint32_t, std::vector<unsigned char>>> fallback_icon;
};

// Called on the main thread each time a page has finished loading in the
// window, with the page's address.
using LoadHook = std::function<void(const std::string& url)>;

using Size = std::pair<int, int>;
using Point = std::pair<int, int>;

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Any thread; the pages get the event in posting order.
    virtual void emit(const std::string& event, const device_manager::ordered_json& payload) = 0;
    virtual void emit_to(const std::string& label, const std::string& event, const device_manager::ordered_json& payload) = 0;

    virtual Stores& stores() noexcept = 0;
    virtual Runtime& runtime() noexcept = 0;
    virtual ManagedState& state() noexcept = 0;
    virtual Expected<std::filesystem::path> app_data_dir() const = 0;
    // The directory of the program's own files (the service library beside it).
    virtual Expected<std::filesystem::path> resource_dir() const = 0;
    // The start-at-login entry the program configured; none by default.
    virtual const Autostart* autostart() const { return nullptr; }
    // The desktop's global shortcuts; none without an X11 display.
    virtual GlobalShortcuts* global_shortcuts() { return nullptr; }
    // Hub-side listener of an event the pages emit; none by default.
    virtual void listen(std::string event, std::function<void(const device_manager::ordered_json& payload, const std::string& from)> fn) {
        (void)event;
        (void)fn;
    }

    // ---- windows ----------------------------------------------------------
    // A handle without windows (a tool, a benchmark) keeps these defaults:
    // no window table, no monitors, every window call fails, and jobs for
    // the main thread run at once on the caller's thread.
    // The application's window table: the row of a label, if any.
    virtual std::optional<WindowConfig> window_row(std::string_view label) const;
    virtual bool has_window(std::string_view label) const;
    // Fails for a label that already has a window.
    virtual Done create_window(const WindowConfig& config);
    virtual Done create_window(const WindowConfig& config, LoadHook on_loaded);
    virtual Done show(std::string_view label);
    virtual Done hide(std::string_view label);
    virtual Done focus(std::string_view label);
    virtual Done close(std::string_view label);
    virtual Done unminimize(std::string_view label);
    virtual Expected<std::string> url(std::string_view label) const;
    virtual Done navigate(std::string_view label, const std::string& url);
    virtual Expected<bool> is_visible(std::string_view label) const;
    virtual Done set_size(std::string_view label, double width, double height);  // logical px
    virtual Expected<Size> outer_size(std::string_view label) const;              // physical px
    virtual Expected<Point> outer_position(std::string_view label) const;         // physical px
    virtual Done set_position(std::string_view label, int x, int y);              // physical px
    virtual Expected<double> scale_factor(std::string_view label) const;
    virtual Expected<MonitorInfo> current_monitor(std::string_view label) const;
    virtual std::optional<MonitorInfo> monitor_at(int x, int y) const;  // physical px
    virtual std::vector<MonitorInfo> monitors() const;
    // The primary monitor, else the first one.
    virtual std::optional<MonitorInfo> primary_monitor() const;
    virtual std::optional<Point> cursor_position() const;  // physical px
    virtual Done move_to(std::string_view label, Place place);
    // A transparent window shows only `box` of its page, and what lies under
    // it everywhere else, where no compositor can show through its clear
    // ground: the box is kept for its life, as compositors come and go.
    virtual Done set_shape(std::string_view label, const RoundedBox& box);
    // Called once, on the main thread, when that window is destroyed.
    virtual Done on_window_destroyed(std::string_view label, std::function<void()> fn);
    virtual void post_main(std::function<void()> job);
    // Any thread: a modal question with the buttons Yes and No; `answer`
    // gets true for Yes. Without windows the answer is No, at once.
    virtual void ask_yes_no(const std::string& title, const std::string& text, std::function<void(bool)> answer);

    // ---- tray and exit ----------------------------------------------------
    // Without a tray these fail; the defaults have none.
    virtual Done create_tray(TrayConfig config);
    virtual bool has_tray(std::string_view id) const;
    virtual Done set_tray_menu(std::vector<TrayItem> menu);
    virtual Done set_tray_tooltip(const std::string& tooltip);
    // Any thread: asks the application to exit with `code`.
    virtual void request_exit(int code);
};

// The directory of the running executable.
Expected<std::filesystem::path> executable_dir();

}  // namespace device_manager::framework
