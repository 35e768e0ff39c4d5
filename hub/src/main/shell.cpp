#include "main/shell.hpp"

#include <cstdio>

#include "crash/page_bridge.hpp"
#include "crash/start.hpp"
#include "framework/application.hpp"
#include "framework/single_instance.hpp"
#include "main/entry.hpp"
#include "service/service_device.hpp"
#include "service/service_device_commands.hpp"
#include "service/service_device_config.hpp"
#include "service/service_device_settings.hpp"
#include "service/service_embedded.hpp"
#include "service/service_management.hpp"
#include "service/service_pairing.hpp"
#include "service/service_safety.hpp"
#include "service/service_session_commands.hpp"
#include "service/workspace_commands.hpp"

namespace device_manager {

using namespace framework;

namespace {

constexpr const char* target = "device_manager";

void show_or_create_main(Application& app, const context::AppConfig& config, Log& log) {
    if (app.has_window("main")) {
        if (auto r = app.show("main"); !r) log.write(LogLevel::Error, target, "Error showing window: " + r.error());
        if (auto r = app.focus("main"); !r) log.write(LogLevel::Error, target, "Error focusing window: " + r.error());
        if (auto r = app.unminimize("main"); !r)
            log.write(LogLevel::Error, target, "Error unminimizing window: " + r.error());
        return;
    }
    if (auto r = app.create_window(config.windows.front()); !r)
        log.write(LogLevel::Error, target, "Failed to build window: " + r.error());
}

}  // namespace

int run_hub(int argc, char** argv) {
    const auto ctx = entry::build_context_or_exit([] { return context::build(assets::embedded_table()); });
    const auto& config = ctx.config;
    // Before anything else: a reporter copy never goes further.
    const auto crash_guard = crash::start({argv, static_cast<std::size_t>(argc)}, crash::StartOptions(config.identifier));

    const auto dir = data_dir(config.identifier);
    if (!dir) {
        std::fprintf(stderr, "no data directory: neither XDG_DATA_HOME nor HOME is set\n");
        return entry::start_failure_status;
    }
    Log log({*dir / "logs" / (config.product_name + ".log")});
    set_process_log(&log);

    std::vector<std::string> args(argv, argv + argc);
    std::unique_ptr<SingleInstance> instance;
    Application* running = nullptr;
    std::mutex running_mutex;
    const auto role = SingleInstance::acquire(
        instance_socket_path(config.identifier), args,
        [&](std::vector<std::string>, std::string) {
            std::lock_guard lock(running_mutex);
            if (running) running->post_main([&] { show_or_create_main(*running, config, log); });
        },
        instance);
    if (!role) {
        log.write(LogLevel::Warn, target, "single instance unavailable: " + role.error());
    } else if (*role == SingleInstance::Role::HandedOver) {
        return 0;
    }

    AppSettings settings;
    settings.info = {config.product_name, config.version, config.identifier};
    settings.windows = config.windows;
    settings.assets = ctx.assets;
    settings.permissions = ctx.permissions;
    if (ctx.default_window_icon) settings.icon = std::pair{ctx.default_window_icon->width, ctx.default_window_icon->rgba};
    settings.data_dir = *dir;
    settings.log = &log;
    settings.page_scripts.push_back(crash::page_script());
    auto app = Application::create(std::move(settings));
    if (!app) {
        std::fprintf(stderr, "building the application failed: %s\n", app.error().c_str());
        return entry::start_failure_status;
    }
    {
        std::lock_guard lock(running_mutex);
        running = app->get();
    }
    crash::register_page_bridge(**app);

    (*app)->on_setup([&](Application& a) -> Done {
        TrayConfig tray{config.identifier, config.product_name,
                        {{"show_main", "Open Hub"}, {"quit", "Quit"}},
                        [&](const std::string& id) {
                            if (id == "quit") a.request_exit(0);
                            if (id == "show_main") show_or_create_main(a, config, log);
                        }};
        if (auto r = a.create_tray(std::move(tray)); !r)
            log.write(LogLevel::Error, target, "Failed to setup tray icon: " + r.error());
        service::service_management::register_service_commands(a.commands());
        service::service_device::register_device_commands(a.commands());
        service::service_device::register_device_config_commands(a.commands());
        service::service_device::register_device_configuration_commands(a.commands(), a);
        service::service_device_settings::register_device_settings_commands(a.commands(), a);
        service::service_safety::register_safety_commands(a.commands(), a);
        service::service_session_store::register_session_commands(a.commands(), a);
        service::workspace_commands::register_workspace_commands(a.commands(), a);
        service::service_pairing::register_pairing_commands(a.commands(), a);
        service::service_management::init_service_manager(a);
        service::service_safety::ensure_safety_settings_initialized(a);
        return std::monostate{};
    });
    (*app)->on_run_event([&](Application& a, RunEvent& e) {
        switch (e.kind) {
        case RunEvent::Kind::WindowDestroyed:
            // Until the shell keeps the hub in its tray, closing the main window ends it.
            if (e.label == "main") a.request_exit(0);
            break;
        case RunEvent::Kind::Exit: {
            log.write(LogLevel::Info, target, "Exiting Korva Hub");
            auto shutdown = []() -> Task<std::optional<std::string>> {
                const auto r = co_await service::service_management::shutdown_embedded_service();
                co_return r ? std::nullopt : std::optional<std::string>(r.error());
            };
            if (const auto failed = a.runtime().block_on(shutdown()))
                log.write(LogLevel::Error, target, "shutdown_embedded_service failed: " + *failed);
            // The service's last lines (its stop) are still queued for the log.
            service::service_embedded::drain_log(std::chrono::seconds(1));
            break;
        }
        default:
            break;
        }
    });
    const int code = (*app)->run();
    {
        std::lock_guard lock(running_mutex);
        running = nullptr;
    }
    instance.reset();
    app->reset();
    set_process_log(nullptr);
    log.flush();
    return code;
}

}  // namespace device_manager
