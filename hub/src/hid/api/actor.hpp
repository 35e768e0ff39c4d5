#pragma once

// The HID actor: one task that owns the registered pair, starts and cancels
// the session loop that runs it, hands recompiled gesture sets on, starts
// and stops the browser bridge and answers the handle's queries. It handles
// one event at a time, so commands apply in queue order. A run that ends on
// its own (the service gone, a device gone, no connection) gives its pair up
// to the suspension's slot, so that the pair reads as not running and comes
// back with its devices and the service; the page hears why. A run takes the
// settings of its arm's family (the page's newest record of that family, else
// the stored one, else the family's defaults), and only records of that family
// reach it while it runs.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app_handle.hpp"
#include "framework/async.hpp"
#include "hid/api/handle.hpp"

namespace device_manager::hid::api {

// What one run of the session loop is given.
struct SessionStart {
    framework::AppHandle* app = nullptr;
    std::string haptic_id;
    std::string haptic_kind;
    // Fired by the cancel message and when the actor lets the run go.
    std::shared_ptr<framework::OneShot> cancel;
    SettingsReceiver settings_rx;
    HIDSettings settings;
    std::string gestures_dir;
    std::shared_ptr<GestureQueue> gesture_rx;
};

// How a run ended: none when its cancel ended it, else why it ended on its
// own, in words the page shows ("the grip is not connected").
using RunEnd = std::optional<std::string>;

// The UI event of a run that ended on its own: {"reason": text}.
inline constexpr std::string_view run_ended_event = "hid-run-ended";

struct ActorParts {
    // The session loop's task; it runs on a strand of its own.
    std::function<framework::Task<RunEnd>(SessionStart)> run_session;
    // The browser bridge; start does nothing when it already runs.
    std::function<void(framework::AppHandle&)> bridge_start;
    std::function<void()> bridge_stop;
    // How long a stop waits for the cancelled session loop to end before it
    // goes on without it, so that a loop stuck somewhere never holds the
    // program's exit.
    std::chrono::milliseconds stop_limit{10000};
    // The real loop and bridge.
    static ActorParts platform();
};

// Starts the actor on the application's runtime and returns at once.
void spawn_hid_actor(framework::AppHandle& app, CommandReceiver cmd_rx, SettingsReceiver settings_rx,
                     std::shared_ptr<GestureQueue> gesture_rx, std::string gestures_dir,
                     ActorParts parts = ActorParts::platform());

}  // namespace device_manager::hid::api
