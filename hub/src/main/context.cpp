#include "main/context.hpp"

#include <charconv>
#include <stdexcept>

namespace device_manager::context {

using framework::Grant;
using framework::PermissionSet;
using framework::WindowConfig;

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    const auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        text = text.substr(0, plus);
    }
    const auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        text = text.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        const auto dot = i < 2 ? text.find('.') : text.size();
        if (dot == std::string_view::npos || dot == 0) return std::nullopt;
        const auto part = text.substr(0, dot);
        const auto r = std::from_chars(part.data(), part.data() + part.size(), *parts[i]);
        if (r.ec != std::errc() || r.ptr != part.data() + part.size()) return std::nullopt;
        text = i < 2 ? text.substr(dot + 1) : std::string_view{};
    }
    return v;
}

const WindowConfig* AppConfig::window(std::string_view label) const noexcept {
    for (const auto& w : windows)
        if (w.label == label) return &w;
    return nullptr;
}

AppConfig app_config() {
    AppConfig c;
    c.product_name = "Korva Hub";
    c.main_binary_name = "korva-device-manager";
    c.version = "1.7.0";
    c.identifier = "co.korva.device-manager";

    WindowConfig common;
    common.create = true;
    common.transparent = true;
    common.focus = true;
    common.focusable = true;
    common.scroll_bar_style = "FluentOverlay";

    WindowConfig main = common;
    main.label = "main";
    main.url = "index.html";
    main.title = "Korva Hub";
    main.width = 1100;
    main.height = 750;
    main.min_width = 500;
    main.min_height = 500;
    main.drag_drop_enabled = false;
    main.background_color = std::array<unsigned char, 4>{0, 0, 0, 0};
    main.effects = {"mica", "acrylic", "blur"};
    main.title_bar_style = "Transparent";

    WindowConfig logs = common;
    logs.label = "logs";
    logs.url = "windows/logs/index.html";
    logs.title = "Korva Hub - logs";
    logs.width = 1000;
    logs.height = 750;
    logs.min_width = 500;
    logs.min_height = 500;
    logs.visible = false;
    logs.center = true;
    logs.effects = {"mica", "acrylic", "blur"};
    logs.title_bar_style = "Transparent";

    WindowConfig overlay = common;
    overlay.label = "overlay";
    overlay.url = "windows/overlay/index.html";
    overlay.width = 380;
    overlay.height = 200;
    overlay.visible = false;
    overlay.resizable = false;
    overlay.decorations = false;
    overlay.always_on_top = true;
    overlay.skip_taskbar = true;
    overlay.effects = {"mica"};
    overlay.title_bar_style = "Overlay";
    overlay.hidden_title = true;

    WindowConfig pie = common;
    pie.label = "pie";
    pie.url = "windows/pie/index.html";
    pie.title = "Korva Hub - pie menu";
    pie.width = 600;
    pie.height = 600;
    pie.visible = false;
    pie.decorations = false;
    pie.always_on_top = true;
    pie.skip_taskbar = true;
    pie.shadow = false;
    pie.title_bar_style = "Transparent";

    c.windows = {main, logs, overlay, pie};

    // Our own release host and signing key; the hub does not update itself, so nothing reads them.
    c.updater.endpoints = {"https://releases.korva.co/device-manager/latest.json"};
    c.updater.pubkey =
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDVCN0IzQjM3N0ZDRjRFRTAKUldUZ1RzOS9OenQ3VzIwWWp6U2JU"
        "dzBqRklZS09rL0FOanRpV1VRUU1ueVNnZjNHdXpWdkRad1cK";
    c.build.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                     "icons/icon.ico"};
    return c;
}

namespace {

// Facility operations granted to every window of the hub, by facility.
constexpr std::string_view granted_ops[] = {
    // application facts
    "app.name", "app.version", "app.identifier", "app.framework_version", "app.bundle_type",
    "app.supports_multiple_windows", "app.set_theme", "app.register_listener", "app.remove_listener",
    // events
    "event.emit", "event.emit_to", "event.listen", "event.unlisten",
    // windows
    "window.get_all_windows", "window.title", "window.theme", "window.inner_position", "window.outer_position",
    "window.inner_size", "window.outer_size", "window.scale_factor", "window.activity_name",
    "window.scene_identifier", "window.current_monitor", "window.primary_monitor", "window.available_monitors",
    "window.monitor_from_point", "window.cursor_position", "window.is_always_on_top", "window.is_closable",
    "window.is_decorated", "window.is_enabled", "window.is_focused", "window.is_fullscreen",
    "window.is_maximizable", "window.is_maximized", "window.is_minimizable", "window.is_minimized",
    "window.is_resizable", "window.is_visible", "window.close", "window.set_title", "window.start_dragging",
    "window.internal_toggle_maximize",
    // web views
    "webview.get_all_webviews", "webview.webview_position", "webview.webview_size",
    "webview.internal_toggle_devtools",
    // images and resources
    "image.new", "image.from_bytes", "image.from_path", "image.rgba", "image.size", "resources.close",
    // menus
    "menu.new", "menu.create_default", "menu.append", "menu.prepend", "menu.insert", "menu.remove",
    "menu.remove_at", "menu.get", "menu.items", "menu.popup", "menu.text", "menu.set_text", "menu.is_checked",
    "menu.set_checked", "menu.is_enabled", "menu.set_enabled", "menu.set_accelerator", "menu.set_icon",
    "menu.set_as_app_menu", "menu.set_as_window_menu", "menu.set_as_help_menu", "menu.set_as_windows_menu",
    // tray
    "tray.new", "tray.get_by_id", "tray.remove_by_id", "tray.set_icon", "tray.set_icon_as_template",
    "tray.set_icon_with_as_template", "tray.set_menu", "tray.set_title", "tray.set_tooltip", "tray.set_visible",
    "tray.set_show_menu_on_left_click", "tray.set_temp_dir_path",
    // paths
    "path.basename", "path.dirname", "path.extname", "path.is_absolute", "path.join", "path.normalize",
    "path.resolve", "path.resolve_directory",
    // stores
    "store.load", "store.get_store", "store.get", "store.set", "store.has", "store.delete", "store.clear",
    "store.reset", "store.keys", "store.values", "store.entries", "store.length", "store.reload", "store.save",
    // file system
    "fs.exists", "fs.stat", "fs.lstat", "fs.fstat", "fs.open", "fs.read", "fs.write", "fs.seek", "fs.read_dir",
    "fs.read_file", "fs.read_text_file", "fs.read_text_file_lines", "fs.read_text_file_lines_next",
    "fs.write_file", "fs.watch", "fs.unwatch",
    // dialogs, opener, shell
    "dialog.message", "dialog.open", "dialog.save", "opener.open_url", "opener.reveal_item_in_dir", "shell.open",
    // notifications
    "notification.notify", "notification.show", "notification.batch", "notification.cancel",
    "notification.is_permission_granted", "notification.permission_state", "notification.request_permission",
    "notification.check_permissions", "notification.create_channel", "notification.delete_channel",
    "notification.list_channels", "notification.get_active", "notification.get_pending",
    "notification.remove_active", "notification.register_action_types", "notification.register_listener",
    // start at login, updater, process
    "autostart.enable", "autostart.disable", "autostart.is_enabled", "updater.check", "updater.download",
    "updater.install", "updater.download_and_install", "process.exit", "process.restart",
    // OS information
    "os.arch", "os.exe_extension", "os.family", "os.locale", "os.os_type", "os.platform", "os.version",
    // log and crash-report bridges
    "log.log", "crash.breadcrumb", "crash.envelope",
    // macOS privacy permissions
    "permissions.check_accessibility", "permissions.request_accessibility", "permissions.check_camera",
    "permissions.request_camera", "permissions.check_full_disk_access", "permissions.request_full_disk_access",
    "permissions.check_input_monitoring", "permissions.request_input_monitoring",
    "permissions.check_microphone", "permissions.request_microphone", "permissions.check_screen_recording",
    "permissions.request_screen_recording"};

// Operations that several permissions of their facility name: granted again, identically.
constexpr std::pair<std::string_view, int> repeated_grants[] = {
    {"dialog.message", 3}, {"dialog.open", 1}, {"dialog.save", 1}, {"fs.open", 1}, {"store.load", 1}};

}  // namespace

PermissionSet permission_set() {
    PermissionSet set;
    Grant g;
    g.windows.assign(window_labels.begin(), window_labels.end());
    for (const auto op : granted_ops) set.allowed[std::string(op)].push_back(g);
    for (const auto& [op, extra] : repeated_grants)
        for (int i = 0; i < extra; ++i) set.allowed[std::string(op)].push_back(g);
    for (const auto* dir : {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}) {
        set.fs_scope.allow.push_back(dir);
        set.fs_scope.allow.push_back(std::string(dir) + "/**");
    }
    set.opener_scope.allow = {"mailto:*", "tel:*", "http://*", "https://*"};
    return set;
}

AppContext build(assets::AssetTable table) {
    AppContext ctx;
    ctx.config = app_config();
    ctx.assets = table;
    ctx.default_window_icon = Icon{32, 32, assets::default_window_icon_rgba()};
    const auto version = parse_semver(ctx.config.version);
    if (!version) throw std::runtime_error("the built-in version does not parse");
    ctx.package = {"Korva Hub", *version, "Korva Robotics",
                   "The Korva Robotics Hub, used to enumerate, configure and update Korva devices.",
                   "device-manager"};
    ctx.permissions = permission_set();
    ctx.plugin_scripts = {"core",   "autostart", "dialog", "fs",         "global-shortcut",
                          "log",    "notification", "opener", "os",       "positioner",
                          "process", "shell",     "store",  "updater"};
    return ctx;
}

}  // namespace device_manager::context
