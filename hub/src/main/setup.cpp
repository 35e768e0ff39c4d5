#include "main/setup.hpp"

#include <algorithm>
#include <cmath>

#include "framework/log.hpp"
#include "main/shell_log.hpp"
#include "main/settings_store.hpp"
#include "main/shell_commands.hpp"
#include "main/shell_state.hpp"
#include "main/tray.hpp"
#include "service/service_management.hpp"
#include "service/service_safety.hpp"

namespace device_manager::shell {

namespace {

using framework::LogLevel;

void add(std::vector<Initialiser>& out, std::string_view name, const std::function<void(framework::AppHandle&)>& hook) {
    if (hook) out.push_back({name, hook});
}

// What the user can do about a missing tray: the hub runs on without one.
std::string tray_remedy(const std::string& why) {
    std::string fix;
    if (why.starts_with("no session bus"))
        fix = "start the hub inside a desktop session, whose D-Bus session bus carries the tray";
    else if (why.starts_with("no status-notifier host"))
        fix = "the desktop shows no tray icons: turn on its tray or AppIndicator support (on GNOME, the "
              "\"AppIndicator and KStatusNotifierItem Support\" extension)";
    else if (why.starts_with("libayatana-appindicator3"))
        fix = "install libayatana-appindicator3-1";
    std::string text = "the hub runs without a tray icon: starting korva-device-manager again shows its main window, "
                       "and Ctrl-C or SIGTERM ends it";
    return fix.empty() ? text : text + "; for a tray, " + fix;
}

}  // namespace

std::vector<Initialiser> initialisers(const Hooks& h) {
    std::vector<Initialiser> out{
        {"migrate_renamed_settings", util::store::migrate_renamed_settings},
        {"reset_unconsented_privacy_settings", util::store::reset_unconsented_privacy_settings},
        {"init_service_manager", [](framework::AppHandle& app) { service::service_management::init_service_manager(app); }},
    };
    add(out, "init_hid_manager", h.init_hid_manager);
    add(out, "telemetry_init", h.telemetry_init);
    add(out, "clutch_set_app_handle", h.clutch_set_app_handle);
    out.push_back({"ensure_safety_settings_initialized", service::service_safety::ensure_safety_settings_initialized});
    add(out, "ensure_pie_config_initialized", h.ensure_pie_config);
    add(out, "init_shortcuts", h.init_shortcuts);
    add(out, "init_trigger_manager", h.init_trigger_manager);
    return out;
}

bool started_at_login(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), "--autostarted") != args.end();
}

StartupSettings read_startup_settings(const framework::Store& s) {
    const auto boolean = [&](const char* key) -> std::optional<bool> {
        const auto v = s.get(key);
        if (!v || !v->is_boolean()) return std::nullopt;
        return v->get<bool>();
    };
    StartupSettings out;
    out.start_minimized = boolean("startMinimized").value_or(false);
    out.notifications = boolean("notifications").value_or(true);
    out.auto_start = boolean("autoStart").value_or(true);
    out.crash_reports = boolean("crashReports").value_or(false);
    return out;
}

std::vector<unsigned char> builtin_tray_icon() {
    // A ring in the hub's blue on a clear ground.
    constexpr int n = builtin_tray_icon_size;
    std::vector<unsigned char> rgba(static_cast<std::size_t>(n) * n * 4, 0);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const double r = std::hypot(x - (n - 1) / 2.0, y - (n - 1) / 2.0);
            if (r > 42 || r < 26) continue;
            auto* p = &rgba[(static_cast<std::size_t>(y) * n + x) * 4];
            p[0] = 0x1e, p[1] = 0x6f, p[2] = 0xd9, p[3] = 0xff;
        }
    return rgba;
}

void start_notifications_task(framework::AppHandle& app, bool enabled) {
    app.runtime().spawn([](framework::AppHandle& app, bool on) -> framework::Task<void> {
        auto setting = set_notifications_enabled(app, on);
        co_await std::move(setting);
    }(app, enabled));
}

framework::Done run_setup(framework::AppHandle& app, const SetupContext& ctx) {
    for (const auto& step : ctx.initialisers) step.run(app);

    auto store = app.stores().load("settings.json");
    if (!store) return framework::Done::failure(store.error());
    const auto settings = read_startup_settings(**store);

    CRASH_REPORTING_ENABLED = CRASH_REPORTING_ENABLED && settings.crash_reports;

    if (ctx.apply_notifications) ctx.apply_notifications(app, settings.notifications);

    const bool at_login = started_at_login(ctx.args);
    log(LogLevel::Info, at_login ? "App started at system startup" : "App started manually");

    const auto* autostart = app.autostart();
    if (!settings.auto_start) {
        const auto r = autostart ? autostart->disable() : framework::Done::failure("autostart is not available");
        if (!r) log(LogLevel::Error, "Failed to disable autostart: " + r.error());
    } else {
        const auto r = autostart ? autostart->enable() : framework::Done::failure("autostart is not available");
        if (!r) log(LogLevel::Error, "Failed to enable autostart: " + r.error());
    }

    if (settings.start_minimized && at_login && app.has_window(main_label))
        if (auto r = app.hide(main_label); !r) log(LogLevel::Error, "Failed to hide window on startup: " + r.error());

    framework::TrayConfig tray{ctx.tray_id, std::string(tray_tooltip), build_tray_menu(app),
                               [&app](const std::string& id) { on_tray_menu(app, id); },
                               std::pair{builtin_tray_icon_size, builtin_tray_icon()}};
    if (auto r = app.create_tray(std::move(tray)); r) tray_id::set(ctx.tray_id);
    else log(LogLevel::Error, "Failed to setup tray icon: " + r.error() + "; " + tray_remedy(r.error()));

    if (ctx.firmware_cache)
        app.runtime().spawn(firmware::firmware_releases::try_load_cache_from_disk(ctx.cache_dir, ctx.firmware_cache));

    SETUP_COMPLETE = true;
    return std::monostate{};
}

}  // namespace device_manager::shell
