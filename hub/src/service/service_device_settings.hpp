#pragma once

// What the hub keeps about each device in "device-settings.json" beside the
// session settings: the saved configuration it replays, and the snapshot of
// an arm's power-up configuration with its completion after calibration.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "framework/ordered_json.hpp"

#include "framework/app_handle.hpp"
#include "framework/async.hpp"
#include "framework/commands.hpp"
#include "framework/runtime.hpp"
#include "service/settings_paths.hpp"

namespace device_manager::service::service_device_settings {

using Json = device_manager::ordered_json;
template <class T>
using Task = framework::Task<T>;

inline constexpr std::string_view log_target = "device_manager::service::service_device_settings";

struct Rotation {
    double x = 0, y = 0, z = 0, w = 1;
};
struct GravityCompensation {
    bool enabled = false;
    double scaling_factor = 0;
};
// What the service reported of an arm's configuration; absent when it did not.
struct LiveDeviceConfig {
    std::optional<Rotation> mount_rotation;
    std::optional<std::string> handedness;
    std::optional<std::string> trigger_mode;
    std::optional<GravityCompensation> gravity_compensation;
    std::optional<bool> home_return;
};

Json mount_pair_snapshot(const LiveDeviceConfig& live);
Json defaults_snapshot(const LiveDeviceConfig& live);
// The trusted values with the mount pair added, once; none when not due.
std::optional<Json> complete_defaults_with_pair(const Json& values, bool trusted, const LiveDeviceConfig& live);
// Replaces the device's "defaults" record and tells the pages; a failed
// write is logged only.
Task<void> write_defaults_snapshot(framework::AppHandle& app, std::string device_path, std::string device_id,
                                   Json values, bool trusted);


// ---- power-up defaults and the replay at connect ------------------------------------

// Whether the service answers the device-scope configuration reads.
Task<bool> device_mount_api_ready();

struct ResolvedDevice {
    std::string device_path;  // "type#id"
    LiveDeviceConfig live;
    std::optional<bool> calibrated;
};
// The arm of the service's list with this id, and its mount pair when the
// reads are open.
Task<std::optional<ResolvedDevice>> resolve_device(std::string device_id);

Task<void> capture_power_up_defaults(framework::AppHandle& app, std::string device_id);
// Once per process.
Task<void> sweep_connected_defaults(framework::AppHandle& app);

struct ReplayAction {
    bool home_return = false;
};
std::vector<ReplayAction> plan_replay(const Json& saved_config, const LiveDeviceConfig& live);
Task<void> replay_device_settings(framework::AppHandle& app, std::string device_id);

// One waiter per id until it ends or is cancelled; it polls the list every
// second for up to about ten minutes.
void spawn_calibration_replay(framework::AppHandle& app, std::string device_id);
void cancel_calibration_replay(std::string_view device_id);

// Tests: the waiter's clock and sleep (none: the steady clock and a timer),
// and a sweep that may run again.
struct WaiterClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<Task<void>(std::chrono::milliseconds)> sleep;
};
void set_waiter_clock_for_test(WaiterClock clock);
void reset_sweep_for_test();
bool calibration_waiter_running(std::string_view device_id);

// "clear_device_setting", "get_device_defaults", "get_device_settings",
// "save_device_setting".
void register_device_settings_commands(framework::Commands& commands, framework::AppHandle& app);

}  // namespace device_manager::service::service_device_settings
