#include "main/hooks.hpp"

#include "crash/start.hpp"
#include "demos/cube.hpp"
#include "demos/gamepad.hpp"
#include "demos/gel.hpp"
#include "features/clutch_arm.hpp"
#include "features/mount_ramp.hpp"
#include "features/position_hold.hpp"
#include "features/shortcuts.hpp"
#include "features/slow_motion.hpp"
#include "features/undo.hpp"
#include "hid/api/management.hpp"
#include "pie/config.hpp"
#include "pie/force_duck.hpp"
#include "pie/position_freeze.hpp"
#include "telemetry/mod.hpp"
#include "triggers/startup.hpp"

namespace device_manager::shell {

Hooks built_hooks() {
    Hooks h;
    h.init_hid_manager = [](framework::AppHandle& app) { hid::api::management::init_hid_manager(app); };
    h.hid_started = [] { return hid::api::management::HID_HANDLE.get() != nullptr; };
    h.hid_shutdown = []() -> framework::Task<void> {
        if (const auto* handle = hid::api::management::HID_HANDLE.get()) {
            auto stopping = handle->shutdown();
            co_await std::move(stopping);
        }
    };
    h.telemetry_init = [](framework::AppHandle& app) { telemetry::init(app); };
    h.clutch_set_app_handle = [](framework::AppHandle& app) { features::clutch_arm::set_app_handle(app); };
    h.ensure_pie_config = [](framework::AppHandle& app) { pie::ensure_pie_config_initialized(app); };
    h.init_shortcuts = [](framework::AppHandle& app) { features::shortcuts::init_shortcuts(app); };
    h.init_trigger_manager = [](framework::AppHandle& app) { triggers::init_trigger_manager(app); };
    // What the hub changed in the service is undone before it quits.
    features::undo::add_exit_undo("clutch-arm", features::clutch_arm::undo_at_exit);
    features::undo::add_exit_undo("position-hold", features::position_hold::undo_at_exit);
    features::undo::add_exit_undo("pie-freeze", pie::position_freeze::release_on_exit);
    features::undo::add_exit_undo("pie-duck", pie::force_duck::restore_on_exit);
    features::undo::add_exit_undo("slow-motion", features::slow_motion::undo_at_exit);
    features::undo::add_exit_undo("mount-ramp", features::mount_ramp::undo_at_exit);
    h.release_position_freeze = [] { return features::undo::run_exit_undos(); };
    h.telemetry_flush_blocking = [](std::chrono::milliseconds timeout) { telemetry::flush_blocking(timeout); };
    // The client bounds its pending sends itself, by the same 2 s.
    h.crash_client_close = [](std::chrono::milliseconds) {
        if (auto* client = crash::current_client()) client->close();
    };
    h.gel_stop = demos::gel::gel_stop;
    h.cube_stop = demos::cube::cube_stop;
    h.gamepad_stop = demos::gamepad::gamepad_stop;
    h.clutch_release_panel = features::clutch_arm::release_panel;
    return h;
}

}  // namespace device_manager::shell
