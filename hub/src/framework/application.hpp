#pragma once

// The desktop application: GTK windows showing WebKit views of the embedded
// assets on korva://localhost/, the page bridge (commands and facilities),
// events to pages, run events, tray, dialogs. No GTK type crosses this header.

#include <cstdint>
#include <filesystem>
#include <span>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/app_handle.hpp"
#include "framework/commands.hpp"
#include "framework/log.hpp"
#include "framework/permissions.hpp"
#include "framework/runtime.hpp"
#include "framework/state.hpp"
#include "framework/store.hpp"
#include "framework/window_config.hpp"
#include "main/assets.hpp"

namespace device_manager::framework {

struct RunEvent {
    enum class Kind { ExitRequested, Exit, WindowCloseRequested, WindowDestroyed };
    Kind kind;
    std::optional<int> code;  // ExitRequested: absent when the last window closed
    std::string label;        // window events
    bool prevented = false;
    void prevent() noexcept { prevented = true; }
};

struct AppInfo {
    std::string name;
    std::string version;
    std::string identifier;
};

struct AppSettings {
    AppInfo info;
    std::vector<WindowConfig> windows;  // created at start when `create`
    assets::AssetTable assets;
    PermissionSet permissions;
    std::optional<std::pair<std::uint32_t, std::span<const unsigned char>>> icon;  // width (square), RGBA
    std::filesystem::path data_dir;
    Log* log = nullptr;
    unsigned runtime_threads = 2;
    // Injected into every page (top frame) after the bridge, in this order.
    std::vector<std::string> page_scripts;
    std::optional<Autostart> autostart;  // the "autostart.*" operations; none: not available
};

// A page-bridge operation of the hub's own: the arguments object and the
// label of the calling window; answered on the main thread.
using Facility = std::function<Answer(const Json& args, const std::string& label)>;

struct Snapshot {
    std::string png;
    std::size_t colours = 0;  // distinct pixel values seen
    int width = 0, height = 0;
};

struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;
};

class Application final : public AppHandle {
public:
    // Needs a display; fails when GTK cannot start.
    static Expected<std::unique_ptr<Application>> create(AppSettings settings);
    ~Application() override;
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    ManagedState& state() noexcept override;
    Runtime& runtime() noexcept override;
    Commands& commands() noexcept;
    Stores& stores() noexcept override;
    Expected<std::filesystem::path> app_data_dir() const override;
    Expected<std::filesystem::path> resource_dir() const override;
    const Autostart* autostart() const override;
    GlobalShortcuts* global_shortcuts() override;
    const AppInfo& info() const noexcept;

    void on_setup(std::function<Done(Application&)> setup);
    void on_run_event(std::function<void(Application&, RunEvent&)> handler);
    // Hub-side listener of events emitted by pages.
    void listen(std::string event, std::function<void(const Json& payload, const std::string& from)> fn) override;
    // Pages reach `op` through the bridge's `call` when the permission set
    // admits it; a built-in operation of the same name is replaced.
    void add_facility(std::string op, Facility handler);

    // Creates the configured windows, runs setup, then the window loop until
    // exit; returns the exit code. SIGTERM and SIGINT ask for exit 0.
    int run();
    // Any thread.
    void request_exit(int code) override;
    void post_main(std::function<void()> job) override;
    void ask_yes_no(const std::string& title, const std::string& text, std::function<void(bool)> answer) override;

    // Window calls: on the main thread directly; from any other thread they
    // are posted there and waited for.
    std::optional<WindowConfig> window_row(std::string_view label) const override;
    Done create_window(const WindowConfig& config) override;
    Done create_window(const WindowConfig& config, LoadHook on_loaded) override;
    bool has_window(std::string_view label) const override;
    Done show(std::string_view label) override;
    Done hide(std::string_view label) override;
    Done focus(std::string_view label) override;
    Done close(std::string_view label) override;
    Done unminimize(std::string_view label) override;
    Expected<std::string> url(std::string_view label) const override;
    Done navigate(std::string_view label, const std::string& url) override;
    Expected<bool> is_visible(std::string_view label) const override;
    Done set_size(std::string_view label, double width, double height) override;
    Expected<Size> outer_size(std::string_view label) const override;
    Expected<Point> outer_position(std::string_view label) const override;
    Done set_position(std::string_view label, int x, int y) override;
    Expected<double> scale_factor(std::string_view label) const override;
    Expected<MonitorInfo> current_monitor(std::string_view label) const override;
    std::optional<MonitorInfo> monitor_at(int x, int y) const override;
    std::vector<MonitorInfo> monitors() const override;
    std::optional<MonitorInfo> primary_monitor() const override;
    std::optional<Point> cursor_position() const override;
    Done move_to(std::string_view label, Place place) override;
    Done set_shape(std::string_view label, const RoundedBox& box) override;
    Done on_window_destroyed(std::string_view label, std::function<void()> fn) override;

    // Main thread from here on.
    std::vector<std::string> window_labels() const;
    const WindowConfig* window_config(std::string_view label) const;
    Done set_title(std::string_view label, const std::string& title);
    Expected<std::string> title(std::string_view label) const;
    Expected<std::pair<int, int>> inner_size(std::string_view label) const;  // physical px

    // Events to pages, from any thread (posted to the main thread): payload
    // as a function argument, never spliced into script.
    void emit(const std::string& event, const Json& payload) override;
    void emit_to(const std::string& label, const std::string& event, const Json& payload) override;

    // Runs an async function body in the window's page (tests and shell use it).
    void run_script(std::string_view label, const std::string& body, std::function<void(Expected<Json>)> done);
    void snapshot(std::string_view label, std::function<void(Expected<Snapshot>)> done);

    Done create_tray(TrayConfig config) override;
    bool has_tray() const noexcept;
    bool has_tray(std::string_view id) const override;
    // Replaces the menu's items; the tray's handler stays.
    Done set_tray_menu(std::vector<TrayItem> menu) override;
    Done set_tray_tooltip(const std::string& tooltip) override;
    void activate_tray_item(const std::string& id);  // as a click on the item

    void message_dialog(const std::string& title, const std::string& message, const std::string& kind,
                        bool ok_cancel, std::function<void(bool)> done);
    void file_dialog(bool save, bool directory, bool multiple, const std::string& title,
                     std::vector<DialogFilter> filters, std::function<void(std::optional<std::vector<std::string>>)> done);
    // Paths the user picked in a dialog during this run: readable by pages.
    bool picked(const std::string& path) const;

    struct Impl;

private:
    explicit Application(std::unique_ptr<Impl> impl);
    Done create_tray_on_main(TrayConfig config);
    std::unique_ptr<Impl> _impl;
};

}  // namespace device_manager::framework
