#include "main/shell.hpp"

#include <cstdio>
#include <mutex>

#include "crash/page_bridge.hpp"
#include "crash/start.hpp"
#include "firmware/firmware_releases.hpp"
#include "framework/application.hpp"
#include "framework/single_instance.hpp"
#include "main/dispatcher.hpp"
#include "main/entry.hpp"
#include "main/hooks.hpp"
#include "main/managed_state.hpp"
#include "main/page_facilities.hpp"
#include "main/page_files.hpp"
#include "main/page_log.hpp"
#include "main/run_events.hpp"
#include "main/setup.hpp"
#include "main/tray.hpp"
#include "service/service_management.hpp"

namespace device_manager {

using namespace framework;

int run_hub(int argc, char** argv) {
    const auto ctx = entry::build_context_or_exit([] { return context::build(assets::embedded_table()); });
    const auto& config = ctx.config;
    // Before anything else: a reporter copy never goes further.
    const auto crash_guard = crash::start({argv, static_cast<std::size_t>(argc)}, crash::StartOptions(config.identifier));

    // The catalogue is the service manager's; a CA it cannot read stops start-up.
    const auto catalogue = service::service_manager::default_options();
    auto built_firmware = firmware::firmware_releases::create_firmware_state(
        {catalogue.catalogue_host, catalogue.catalogue_port, catalogue.catalogue_ca},
        firmware::firmware_releases::cache_dir(config.identifier));
    if (!built_firmware) {
        std::fprintf(stderr, "%s\n", built_firmware.error().c_str());
        return entry::start_failure_status;
    }
    auto firmware = std::move(*built_firmware);
    const auto firmware_cache = firmware.cache;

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
            if (running) running->post_main([app = running] { shell::show_or_create_main_window(*app); });
        },
        instance);
    if (!role) {
        log.write(LogLevel::Warn, "device_manager", "single instance unavailable: " + role.error());
    } else if (*role == SingleInstance::Role::HandedOver) {
        // The running hub shows its main window as it takes the hand-over.
        std::fprintf(stderr, "%s is already running: its window was brought forward.\n", config.product_name.c_str());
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
    std::error_code no_exe;
    if (const auto exe = std::filesystem::read_symlink("/proc/self/exe", no_exe); !no_exe)
        settings.autostart = Autostart{config.identifier + ".desktop", config.product_name, exe, {"--autostarted"}};
    auto app = Application::create(std::move(settings));
    if (!app) {
        std::fprintf(stderr, "building the application failed: %s\n", app.error().c_str());
        return entry::start_failure_status;
    }
    try {
        shell::register_managed_state((*app)->state(), std::move(firmware));
        shell::register_pie_tasks(**app);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "start-up stopped: %s\n", e.what());
        return entry::start_failure_status;
    }
    shell::send_log_to_pages(log, **app);
    {
        std::lock_guard lock(running_mutex);
        running = app->get();
    }
    crash::register_page_bridge(**app);
    for (auto& [op, facility] : shell::page_facilities()) (*app)->add_facility(op, std::move(facility));
    for (auto& [op, facility] : shell::page_file_facilities(shell::page_dirs(config.identifier, *dir, log.config().file.parent_path())))
        (*app)->add_facility(op, std::move(facility));

    const shell::Hooks hooks = shell::built_hooks();
    const auto exit_steps = shell::exit_steps(hooks);
    shell::SetupContext setup{args, shell::initialisers(hooks), firmware_cache,
                              firmware::firmware_releases::cache_dir(config.identifier), config.identifier};
    (*app)->on_setup([&setup](Application& a) { return shell::run_setup(a, setup); });
    dispatcher::register_commands((*app)->commands(), **app, hooks);
    (*app)->on_run_event([&](Application& a, RunEvent& e) { shell::handle_run_event(a, e, hooks, exit_steps); });
    const int code = (*app)->run();
    (*app)->runtime().block_on(service::service_management::end_event_stream());
    {
        std::lock_guard lock(running_mutex);
        running = nullptr;
    }
    log.set_page_sink({});
    instance.reset();
    app->reset();
    set_process_log(nullptr);
    log.flush();
    return code;
}

}  // namespace device_manager
