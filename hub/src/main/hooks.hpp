#pragma once

// What the hub's other areas add to start-up, to exit and to the shell's
// commands. A hook left empty (as tests leave those they do not need) skips
// its step. `built_hooks` is the one place that fills them.

#include <chrono>
#include <functional>

#include "framework/app_handle.hpp"
#include "framework/runtime.hpp"

namespace device_manager::shell {

struct Hooks {
    // Setup, each after the service manager, in this order.
    std::function<void(framework::AppHandle&)> init_hid_manager;
    std::function<void(framework::AppHandle&)> telemetry_init;
    std::function<void(framework::AppHandle&)> clutch_set_app_handle;
    std::function<void(framework::AppHandle&)> ensure_pie_config;
    std::function<void(framework::AppHandle&)> init_shortcuts;
    std::function<void(framework::AppHandle&)> init_trigger_manager;

    // Exit, in this order, between the overlay's stop and the service's.
    std::function<framework::Task<void>()> release_position_freeze;  // bounds itself to 2 s
    std::function<bool()> hid_started;
    std::function<framework::Task<void>()> hid_shutdown;
    std::function<void(std::chrono::milliseconds)> telemetry_flush_blocking;

    // Closing the main window starts these and waits for none.
    std::function<framework::Task<void>()> gel_stop;
    std::function<framework::Task<void>()> cube_stop;
    std::function<framework::Task<void>()> gamepad_stop;
    std::function<framework::Task<void>()> clutch_release_panel;

    // Turning crash reporting off closes the client, waiting at most this long.
    std::function<void(std::chrono::milliseconds)> crash_client_close;
};

// Every hook, filled.
Hooks built_hooks();

}  // namespace device_manager::shell
