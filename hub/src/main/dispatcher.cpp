#include "main/dispatcher.hpp"

#include <map>
#include <set>

#include "actions/action_commands.hpp"
#include "demos/cube.hpp"
#include "demos/gamepad.hpp"
#include "demos/gel.hpp"
#include "demos/gel_runner.hpp"
#include "hid/api/gesture_files.hpp"
#include "hid/api/management.hpp"
#include "hid/api/settings_commands.hpp"
#include "hid/manager/debug_state.hpp"
#include "features/navigation_commands.hpp"
#include "features/mount_ramp.hpp"
#include "features/shortcuts.hpp"
#include "firmware/firmware_management/grip_update.hpp"
#include "firmware/firmware_management/update.hpp"
#include "firmware/firmware_releases.hpp"
#include "firmware/udev_rules.hpp"
#include "main/command_table.hpp"
#include "main/shell_commands.hpp"
#include "pie/config.hpp"
#include "service/activity.hpp"
#include "service/service_device.hpp"
#include "service/service_device_commands.hpp"
#include "service/service_device_config.hpp"
#include "service/service_device_settings.hpp"
#include "service/service_management.hpp"
#include "service/service_pairing.hpp"
#include "service/service_safety.hpp"
#include "service/service_session_commands.hpp"
#include "service/workspace_commands.hpp"
#include "telemetry/mod.hpp"
#include "triggers/startup.hpp"
#include "views/views_hid_debug.hpp"
#include "views/views_logs.hpp"
#include "views/views_overlay.hpp"
#include "views/views_pie.hpp"

namespace device_manager::dispatcher {

namespace {

using framework::Answer;
using framework::Args;
using framework::Invocation;
using framework::Json;
using framework::Task;

void register_own(framework::Commands& c, framework::AppHandle& app) {
    c.add_sync("cube_config", [](const Args&, const Invocation&) -> Answer { return cube_config(); });
    c.add_sync("gel_config", [](const Args&, const Invocation&) -> Answer { return gel_config(); });
    c.add_sync("get_pie_data", [&app](const Args&, const Invocation&) { return views::views_pie::get_pie_data(app); });
    c.add_sync("close_pie", [&app](const Args&, const Invocation&) { return views::views_pie::close_pie_command(app); });
}

void register_activity(framework::Commands& c, framework::AppHandle& app) {
    namespace aq = service::activity_queue;
    c.add_sync("clear_activity_events", [&app](const Args&, const Invocation&) -> Answer {
        aq::clear_activity_events(*app.state().get<aq::ActivityQueue>());
        return Json();
    });
    c.add_sync("get_activity_events", [&app](const Args&, const Invocation&) -> Answer {
        return aq::get_activity_events(*app.state().get<aq::ActivityQueue>());
    });
}

void register_windows(framework::Commands& c, framework::AppHandle& app) {
    namespace hid = views::views_hid_debug;
    namespace ov = views::views_overlay;
    namespace pie = views::views_pie;
    c.add_sync("get_hid_debug_state",
               [](const Args&, const Invocation&) { return hid::get_hid_debug_state(device_manager::hid::manager::get_hid_debug_state()); });
    c.add_sync("get_monitor_bounds_info", [&app](const Args&, const Invocation&) { return hid::get_monitor_bounds_info_command(app); });
    c.add_async("open_hid_debug_window", [&app](Args, Invocation) -> Task<Answer> {
        auto opening = hid::open_hid_debug_window(app);
        co_return co_await std::move(opening);
    });
    c.add_async("close_hid_debug_window", [&app](Args, Invocation) -> Task<Answer> {
        auto closing = hid::close_hid_debug_window(app);
        co_return co_await std::move(closing);
    });
    c.add_async("open_logs_window", [&app](Args, Invocation) -> Task<Answer> {
        auto opening = views::views_logs::open_logs_window(app);
        co_return co_await std::move(opening);
    });
    c.add_sync("get_overlay_data", [&app](const Args&, const Invocation&) -> Answer { return to_json(ov::get_overlay_data(app)); });
    c.add_sync("dismiss_overlay_entry", [&app](const Args& a, const Invocation&) { return ov::dismiss_overlay_entry(app, a); });
    c.add_sync("dismiss_empty_overlay", [&app](const Args&, const Invocation&) { return ov::dismiss_empty_overlay(app); });
    c.add_sync("focus_overlay_entry", [&app](const Args& a, const Invocation&) { return ov::focus_overlay_entry(app, a); });
    c.add_sync("check_and_clear_safety_nav_pending",
               [&app](const Args&, const Invocation&) -> Answer { return Json(ov::check_and_clear_safety_nav_pending(app)); });
    c.add_sync("pie_lock_cursor", [](const Args& a, const Invocation&) { return pie::pie_lock_cursor(a); });
    c.add_async("show_pie", [&app](Args a, Invocation) -> Task<Answer> {
        auto showing = pie::show_pie_command(app, std::move(a));
        co_return co_await std::move(showing);
    });
}

}  // namespace

Json cube_config() { return Json{{"cube_size", 0.75}, {"cursor_radius", 0.05}, {"start_target_radius", 0.06}}; }

Json gel_config() {
    const auto grid = demos::gel_runner::rest_grid();
    Json nodes = Json::array();
    for (const auto& n : grid.nodes) nodes.push_back({n[0], n[1], n[2]});
    return Json{{"rows", grid.rows}, {"cols", grid.cols}, {"nodes", std::move(nodes)}};
}

void register_commands(framework::Commands& c, framework::AppHandle& app, const shell::Hooks& hooks) {
    shell::register_shell_commands(c, app, hooks);
    register_own(c, app);
    register_windows(c, app);
    register_activity(c, app);
    service::service_device_settings::register_device_settings_commands(c, app);
    service::service_safety::register_safety_commands(c, app);
    service::service_device::register_device_config_commands(c, app);
    service::service_device::register_device_configuration_commands(c, app);
    service::service_device::register_device_commands(c);
    service::service_management::register_service_commands(c);
    service::service_session_store::register_session_commands(c, app);
    service::workspace_commands::register_workspace_commands(c, app);
    service::service_pairing::register_pairing_commands(c, app);
    telemetry::register_telemetry_commands(c, app);
    firmware::firmware_management::register_update_command(c, app);
    firmware::udev_rules::register_udev_command(c);
    firmware::firmware_releases::register_release_commands(c, app);
    demos::gel::register_gel_commands(c, app);
    demos::cube::register_cube_commands(c, app);
    demos::gamepad::register_gamepad_commands(c, app);
    hid::api::register_hid_settings_commands(c, app);
    hid::api::management::register_gesture_file_commands(c, app);
    hid::api::management::register_hid_pair_commands(c);
    pie::register_pie_config_commands(c, app);
    features::shortcuts::register_shortcut_commands(c, app);
    features::navigation_commands::register_navigation_commands(c, app);
    actions::register_action_commands(c, app);
    triggers::register_trigger_commands(c, app);
    features::mount_ramp::register_mount_ramp_commands(c);
    firmware::firmware_management::register_grip_firmware_commands(c, app);
    c.set_binder([](const Invocation& inv) -> Expected<std::monostate> {
        const auto* row = find_row(inv.name);
        if (!row) return std::monostate{};
        return bind_args(*row, inv.args);
    });
}

std::vector<std::string> table_mismatches(const framework::Commands& commands) {
    std::map<std::string_view, std::vector<bool>> added;  // name: async, per registration
    for (const auto& r : commands.registrations()) added[r.name].push_back(r.async);
    std::vector<std::string> out;
    for (const auto& row : command_table()) {
        const std::string name(row.name);
        const auto it = added.find(row.name);
        if (it == added.end()) {
            out.push_back(name + ": in the table but not registered");
        } else if (it->second.size() > 1) {
            out.push_back(name + ": registered " + std::to_string(it->second.size()) + " times");
        } else if (it->second.front() != (row.runs == Runs::Async)) {
            out.push_back(name + (row.runs == Runs::Async ? ": registered sync, the table says async"
                                                          : ": registered async, the table says sync"));
        }
    }
    std::set<std::string_view> told;
    for (const auto& r : commands.registrations())
        if (!find_row(r.name) && told.insert(r.name).second) out.push_back(r.name + ": registered but not in the table");
    return out;
}

}  // namespace device_manager::dispatcher
