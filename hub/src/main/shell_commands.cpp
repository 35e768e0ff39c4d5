#include "main/shell_commands.hpp"

#include "main/settings_store.hpp"
#include "main/shell_state.hpp"
#include "main/tray.hpp"
#include "service/service_management.hpp"
#include "views/views_overlay.hpp"

namespace device_manager::shell {

namespace {

using framework::Answer;
using framework::Args;
using framework::Invocation;
using framework::Json;
using framework::Task;

constexpr std::chrono::seconds crash_close_bound{2};

Answer null_or(const Expected<std::monostate>& r) { return r ? Answer(Json()) : Answer::failure(r.error()); }

}  // namespace

Answer set_crash_reporting(framework::AppHandle& app, const Hooks& hooks, bool enabled) {
    CRASH_REPORTING_ENABLED = enabled;
    if (!enabled && hooks.crash_client_close) hooks.crash_client_close(crash_close_bound);
    auto store = app.stores().load("settings.json");
    if (!store) return Answer::failure(store.error());
    (*store)->set("crashReports", enabled);
    return null_or((*store)->save());
}

Answer set_tray_tooltip(framework::AppHandle& app, const std::string& tooltip) {
    const auto id = tray_id::get();
    if (!id) return Answer::failure("Tray not initialized");
    if (!app.has_tray(*id)) return Answer::failure("Tray not found");
    return null_or(app.set_tray_tooltip(tooltip));
}

Answer open_main_to_events(framework::AppHandle& app) {
    if (app.has_window(main_label)) {
        (void)app.show(main_label);
        (void)app.unminimize(main_label);
        (void)app.focus(main_label);
        app.emit("navigate-to-events", nullptr);
        return Json();
    }
    if (const auto flag = app.state().get<views::views_overlay::SafetyNavigationPending>()) {
        std::lock_guard lock(flag->mutex);
        flag->pending = true;
    }
    show_or_create_main_window(app);
    return Json();
}

Task<Answer> set_notifications_enabled(framework::AppHandle& app, bool) {
    refresh_tray_menu(app);
    const auto m = service::service_management::service_manager_cell();
    if (!m) co_return Answer::failure(std::string(service::service_management::not_initialized));
    auto locking = m->mutex.lock();
    auto guard = co_await std::move(locking);
    // The events client reads the stored preference when it starts.
    if (m->manager.event_stream) {
        m->manager.stop_event_stream();
        m->manager.start_event_stream();
    }
    co_return Json();
}

void register_shell_commands(framework::Commands& c, framework::AppHandle& app, const Hooks& hooks) {
    c.add_sync("set_crash_reporting", [&app, &hooks](const Args& a, const Invocation&) -> Answer {
        const auto enabled = a.get<bool>("enabled");
        if (!enabled) return Answer::failure(enabled.error());
        return set_crash_reporting(app, hooks, *enabled);
    });
    c.add_sync("set_tray_tooltip", [&app](const Args& a, const Invocation&) -> Answer {
        const auto tooltip = a.get<std::string>("tooltip");
        if (!tooltip) return Answer::failure(tooltip.error());
        return set_tray_tooltip(app, *tooltip);
    });
    c.add_sync("unlock_secrets", [](const Args& a, const Invocation&) -> Answer {
        const auto key = a.get<std::string>("key");
        if (!key) return Answer::failure(key.error());
        return null_or(util::store::unlock_secrets(*key));
    });
    c.add_sync("open_main_to_events", [&app](const Args&, const Invocation&) { return open_main_to_events(app); });
    c.add_async("set_notifications_enabled", [&app](Args a, Invocation) -> Task<Answer> {
        const auto enabled = a.get<bool>("enabled");
        if (!enabled) co_return Answer::failure(enabled.error());
        auto setting = set_notifications_enabled(app, *enabled);
        co_return co_await std::move(setting);
    });
}

}  // namespace device_manager::shell
