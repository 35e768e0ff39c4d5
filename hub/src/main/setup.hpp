#pragma once

// The hub's one-time setup: the subsystems in their order, then the start-up
// settings, the autostart entry, a minimised start, the tray, the firmware
// release cache, and last the set-up flag.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/firmware_releases.hpp"
#include "framework/app_handle.hpp"
#include "main/hooks.hpp"

namespace device_manager::shell {

struct Initialiser {
    std::string_view name;
    std::function<void(framework::AppHandle&)> run;
};

// Settings migration, consent check, service manager, HID manager,
// telemetry, clutch, safety settings, pie configuration, shortcuts,
// triggers: those whose hooks are filled, in that order.
std::vector<Initialiser> initialisers(const Hooks& hooks);

// Starts `set_notifications_enabled` as a runtime task.
void start_notifications_task(framework::AppHandle& app, bool enabled);

struct SetupContext {
    std::vector<std::string> args;
    std::vector<Initialiser> initialisers;
    std::shared_ptr<firmware::firmware_releases::LockedFirmwareCache> firmware_cache;
    std::optional<std::filesystem::path> cache_dir;
    std::string tray_id;
    // Started with the stored "notifications" preference; not awaited.
    std::function<void(framework::AppHandle&, bool)> apply_notifications = start_notifications_task;
};

// True when an argument is exactly "--autostarted".
bool started_at_login(const std::vector<std::string>& args);

struct StartupSettings {
    bool start_minimized = false;
    bool notifications = true;
    bool auto_start = true;
    bool crash_reports = false;
};
StartupSettings read_startup_settings(const framework::Store& settings);

// An error when "settings.json" cannot be opened; the steps before stay done.
framework::Done run_setup(framework::AppHandle& app, const SetupContext& context);

// The built-in tray image, for a configuration without a window icon.
std::vector<unsigned char> builtin_tray_icon();  // 88 x 88 RGBA
inline constexpr std::uint32_t builtin_tray_icon_size = 88;

}  // namespace device_manager::shell
