#include "main/tray.hpp"

#include <array>

#include "framework/log.hpp"
#include "main/shell_log.hpp"
#include "main/settings_store.hpp"
#include "main/shell_state.hpp"
#include "service/service_management.hpp"

namespace device_manager::shell {

namespace {

using framework::LogLevel;

struct MenuRow {
    const char* id;
    const char* text_name;
    const char* fallback;
};
constexpr std::array<MenuRow, 5> menu_rows{{
    {"show_main", "openHub", "Open Hub"},
    {"support", "support", "Support"},
    {"start_service", "startService", "Start service"},
    {"stop_service", "stopService", "Stop service"},
    {"quit", "quit", "Quit"},
}};

void create_main_in_task(framework::AppHandle& app, framework::LoadHook on_loaded) {
    auto config = app.window_row(main_label);
    if (!config) return log(LogLevel::Error, "Failed to create window builder: no window labelled main");
    app.runtime().post([&app, config = std::move(*config), on_loaded = std::move(on_loaded)]() mutable {
        const auto built = on_loaded ? app.create_window(config, std::move(on_loaded)) : app.create_window(config);
        if (!built) log(LogLevel::Error, "Failed to build window: " + built.error());
    });
}

void manage_in_task(framework::AppHandle& app, std::string action) {
    app.runtime().spawn([](std::string action) -> framework::Task<void> {
        auto managing = service::service_management::manage_service(std::move(action));
        co_await std::move(managing);
    }(std::move(action)));
}

void open_support(framework::AppHandle& app) {
    if (app.has_window(main_label)) {
        if (const auto at = app.url(main_label))
            if (const auto to = support_url(*at)) (void)app.navigate(main_label, *to);
        (void)app.show(main_label);
        (void)app.focus(main_label);
        (void)app.unminimize(main_label);
        return;
    }
    // Every finished load of the start page in this window goes on to support.
    create_main_in_task(app, [&app](const std::string& loaded) {
        const auto path = url_path(loaded);
        if (path != "/" && path != "/index.html") return;
        if (const auto to = support_url(loaded)) (void)app.navigate(main_label, *to);
    });
}

}  // namespace

std::string_view url_path(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    const auto slash = url.find_first_of("/?#", scheme + 3);
    if (slash == std::string_view::npos || url[slash] != '/') return "/";
    const auto end = url.find_first_of("?#", slash);
    return url.substr(slash, end == std::string_view::npos ? std::string_view::npos : end - slash);
}

std::optional<std::string> support_url(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
    const auto end = url.find_first_of("/?#", scheme + 3);
    if (end == scheme + 3) return std::nullopt;
    return std::string(url.substr(0, end)) + "/support";
}

std::vector<framework::TrayItem> build_tray_menu(framework::AppHandle& app) {
    const auto translations = util::store::settings_value_or_default(app, "translations", nullptr);
    std::vector<framework::TrayItem> items;
    items.reserve(menu_rows.size());
    for (const auto& row : menu_rows)
        items.push_back({row.id, util::store::translation_in(translations, std::string("tray.") + row.text_name, row.fallback)});
    return items;
}

void refresh_tray_menu(framework::AppHandle& app) {
    const auto id = tray_id::get();
    if (!id || !app.has_tray(*id)) return;
    if (auto r = app.set_tray_menu(build_tray_menu(app)); !r) log(LogLevel::Error, "Failed to update tray menu: " + r.error());
}

void show_or_create_main_window(framework::AppHandle& app) {
    if (app.has_window(main_label)) {
        if (auto r = app.show(main_label); !r) log(LogLevel::Error, "Error showing window: " + r.error());
        if (auto r = app.focus(main_label); !r) log(LogLevel::Error, "Error focusing window: " + r.error());
        if (auto r = app.unminimize(main_label); !r) log(LogLevel::Error, "Error unminimizing window: " + r.error());
        return;
    }
    if (!SETUP_COMPLETE) return;
    create_main_in_task(app, {});
}

void on_tray_menu(framework::AppHandle& app, const std::string& id) {
    if (id == "quit") {
        log(LogLevel::Debug, "User quit the app via menu");
        app.request_exit(0);
    } else if (id == "show_main") {
        log(LogLevel::Debug, "show main window via tray menu");
        show_or_create_main_window(app);
    } else if (id == "support") {
        log(LogLevel::Debug, "open support page via tray menu");
        open_support(app);
    } else if (id == "start_service") {
        log(LogLevel::Debug, "start service menu item was clicked");
        manage_in_task(app, "start");
    } else if (id == "stop_service") {
        log(LogLevel::Debug, "stop service menu item was clicked");
        manage_in_task(app, "stop");
    } else {
        log(LogLevel::Warn, "unhandled event MenuEvent { id: \"" + id + "\" }");
    }
}

}  // namespace device_manager::shell
