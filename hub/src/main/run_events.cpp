#include "main/run_events.hpp"

#include "framework/log.hpp"
#include "main/shell_log.hpp"
#include "service/service_embedded.hpp"
#include "service/service_management.hpp"
#include "views/views_hid_debug.hpp"
#include "views/views_overlay.hpp"

namespace device_manager::shell {

namespace {

using framework::LogLevel;
using framework::RunEvent;
using framework::Task;

constexpr std::chrono::seconds telemetry_flush_bound{3};

void run_to_end(framework::AppHandle& app, const std::function<Task<void>()>& step) { app.runtime().block_on(step()); }

void start(framework::AppHandle& app, const std::function<Task<void>()>& hook) {
    if (hook) app.runtime().spawn(hook());
}

void shutdown_service(framework::AppHandle& app) {
    auto shutdown = []() -> Task<std::optional<std::string>> {
        auto stopping = service::service_management::shutdown_embedded_service();
        const auto r = co_await std::move(stopping);
        co_return r ? std::nullopt : std::optional<std::string>(r.error());
    };
    if (const auto failed = app.runtime().block_on(shutdown()))
        log(LogLevel::Error, "shutdown_embedded_service failed: " + *failed);
    // The service's last lines (its stop) are still queued for the log.
    service::service_embedded::drain_log(std::chrono::seconds(1));
}

}  // namespace

std::vector<ExitStep> exit_steps(const Hooks& h) {
    std::vector<ExitStep> out{{"stop_overlay", [](framework::AppHandle& app) { views::views_overlay::stop_overlay(app); }}};
    if (h.release_position_freeze)
        out.push_back({"release_position_freeze", [f = h.release_position_freeze](framework::AppHandle& app) { run_to_end(app, f); }});
    if (h.hid_shutdown)
        out.push_back({"hid_shutdown", [started = h.hid_started, f = h.hid_shutdown](framework::AppHandle& app) {
                           if (!started || started()) run_to_end(app, f);
                       }});
    if (h.telemetry_flush_blocking)
        out.push_back({"telemetry_flush", [f = h.telemetry_flush_blocking](framework::AppHandle&) { f(telemetry_flush_bound); }});
    out.push_back({"shutdown_embedded_service", shutdown_service});
    return out;
}

void handle_run_event(framework::AppHandle& app, RunEvent& e, const Hooks& hooks, const std::vector<ExitStep>& steps) {
    switch (e.kind) {
    case RunEvent::Kind::ExitRequested:
        if (!e.code) e.prevent();
        else views::views_overlay::stop_overlay(app);
        break;
    case RunEvent::Kind::Exit:
        log(LogLevel::Info, "Exiting Korva Hub");
        for (const auto& step : steps) step.run(app);
        break;
    case RunEvent::Kind::WindowCloseRequested:
        if (e.label == "main") {
            start(app, hooks.gel_stop);
            start(app, hooks.cube_stop);
            start(app, hooks.gamepad_stop);
            start(app, hooks.clutch_release_panel);
        }
        break;
    case RunEvent::Kind::WindowDestroyed:
        if (e.label == views::views_hid_debug::label) views::views_hid_debug::emit_closed(app);
        break;
    }
}

}  // namespace device_manager::shell
