#pragma once

// A session's workspace transform on an arm, as the service keeps it: read,
// written to the sessions navigation addresses, written about a pivot, caught
// up from a sibling session of the same application, scaled about the cursor,
// and recentered about the arm's view centre.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/ordered_json.hpp"

#include "framework/app_handle.hpp"
#include "framework/async.hpp"
#include "framework/runtime.hpp"
#include "service/transform_record.hpp"

namespace device_manager::service::workspace_transform {

using Json = device_manager::ordered_json;
using framework::Done;
using mount_bake::Quaternion;
using mount_bake::Vec;
template <class T>
using Task = framework::Task<T>;

inline constexpr std::string_view log_target = "device_manager::service::workspace_transform";

// "type/id/state/transform?session=id", each value encoded.
std::string transform_path(std::string_view device_path, std::string_view session);

// "/data/workspace/transform", else "/data/transform", of the reply whatever
// its status; none on any failure.
Task<std::optional<Json>> read_workspace_transform(std::string device_path, std::string session);
// One PATCH per navigation session; failures are logged, never returned.
Task<Done> apply_workspace_transform(std::string device_path, Json transform, bool preserve_cursor);
// Whether a pivot may go with a write: a 3.5.3 or newer service that is not
// a "demofair" build, the experimental API or the sculpting unlock on, and
// the session opted in.
Task<bool> use_navigation_pivot(std::string session);
// The pivot only where the gate allows it; a failed pivot write drops the opt-in.
Task<Done> patch_workspace_transform_about(std::string device_path, std::string session, Json transform,
                                           std::optional<Vec> pivot);
// A new session of an application takes, per shared arm, the transform of
// the application's newest other session.
Task<void> restore_workspace_transform_from_sibling(framework::AppHandle& app, std::string profile, std::string session);

// ---- scale ------------------------------------------------------------------------

// The first listed arm's "/state/cursor_position" with numeric x, y and z.
Task<std::optional<Vec>> get_session_cursor(std::string session);
// About the cursor on services and switches that allow it, else keeping the cursor.
Task<Done> apply_workspace_scale(std::string device_path, double scale);
Task<void> apply_scale_with_pivot(std::string device_path, std::string session, double scale);

// ---- recenter ---------------------------------------------------------------------

struct RecenterDevice {
    std::string device_type;
    std::string handedness;            // "right" when unknown
    Quaternion rotation{0, 0, 0, 1};   // the device-scope mount's
};
// None for a path without "#".
Task<std::optional<RecenterDevice>> read_recenter_device(std::string device_path, std::optional<std::string> handedness);

// The pie menu's position freeze: how many sessions stay frozen after one
// release, and the wait before the one retry.
struct FreezeRelease {
    std::function<Task<std::size_t>()> release_once;
    std::function<Task<void>(std::chrono::milliseconds)> sleep;
};
FreezeRelease live_freeze_release();
inline constexpr std::chrono::milliseconds freeze_retry_wait{250};
Task<void> release_now(const FreezeRelease& release);

// Keeps each navigation session's scale (made uniform) and rotation and moves
// it so that the arm's view centre stays put. Never fails.
Task<Done> reset_workspace_scale(std::string device_path, FreezeRelease release = live_freeze_release());

}  // namespace device_manager::service::workspace_transform
