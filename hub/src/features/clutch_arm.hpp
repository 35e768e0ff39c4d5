#pragma once

// The service's clutch navigation, armed by the hub in every navigation
// target session and shared by its holders: the held key or grip trigger,
// the pie's toggle, slow motion and the recording panel. One body is armed at
// a time (full: "b" holds, "a" is slow motion; freeze: "b" holds, "a" asks
// for a save); holders of the same body share the arming, and the last
// release disarms. While armed, a grip watch tells the pages whether the
// clutch is engaged and when a save is asked for.
//
// A session whose disarm failed (a transport error, or a status other than
// 2xx and 404) is kept as stranded: retried on the undo schedule, again at
// the next arming or release, and at exit.
//
// Lock order: `ARMED`, then `GRIP_WATCH`, then the trigger manager's lock.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include "framework/ordered_json.hpp"

#include "framework/app_handle.hpp"
#include "framework/expected.hpp"
#include "framework/runtime.hpp"
#include "features/undo.hpp"

namespace device_manager::features::clutch_arm {

using Done = Expected<std::monostate>;

enum class Body { none, full, freeze };

// Read without the lock by the pie summon, the position freeze, the bake and
// the pages' queries.
extern std::atomic<std::uint32_t> HOLDERS;  // 0 exactly when nothing is armed
extern std::atomic<bool> ARMED_FULL;
extern std::atomic<bool> PANEL_HELD;
extern std::atomic<bool> PANEL_ENGAGED;
extern std::atomic<bool> HOLD_DOWN;
extern std::atomic<bool> SAVE_DOWN;
extern std::atomic<bool> ENGAGED_ANNOUNCED;
extern std::atomic<bool> ANNOUNCED;

inline constexpr std::string_view navigation_route = "*torvik/0/config/navigation";

// Stores the handle once; the module's events are emitted only after.
void set_app_handle(framework::AppHandle& app);

device_manager::ordered_json arm_body(bool full, bool engaged);

struct ClutchInputs {
    std::string hold = "b";
    std::string save = "a";
};
ClutchInputs clutch_inputs();
device_manager::ordered_json to_json(const ClutchInputs& inputs);

// Arms `full` or the freeze body, or joins the arming of the same body.
framework::Task<Done> acquire_from(bool full, bool from_panel);
// Leaves the arming; the last holder disarms. Never fails.
framework::Task<void> release();

// The panel's stop: gives up its holder, if it holds one.
framework::Task<void> release_panel();
// The panel's start: null, or the arming's error.
framework::Task<Done> record_start();

void refresh_engaged();
void announce_navigation_armed(bool armed);

// The grip watch runs on `ex`; a watch already running is aborted.
void start_grip_watch(const boost::asio::any_io_executor& ex);
void stop_grip_watch();

// Sessions whose disarm has not landed yet.
framework::Task<std::vector<std::string>> stranded_sessions();
// Whether the disarms that failed are still tried again on the schedule.
framework::Task<bool> retrying();

// The sessions the clutch answers for (armed, stranded, or disarmed by its
// exit undo), with its lock: kept while the holder releases sessions beside
// them, no arming lands in between.
struct Answered {
    framework::AsyncMutex::Guard guard;
    std::vector<std::string> sessions;
};
framework::Task<Answered> answered_sessions();

// The exit undo: disarms every armed and stranded session within `budget`.
framework::Task<void> undo_at_exit(undo::ExitBudget budget);

// Tests: back to the state at start, the application handle forgotten.
void reset_for_test();

}  // namespace device_manager::features::clutch_arm
