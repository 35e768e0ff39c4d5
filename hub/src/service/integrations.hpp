#pragma once

// What the events dispatch asks of the hub's other areas: the HID engine
// (stop and resume of the pointing device), the trigger manager, the live
// session replays, telemetry and the firmware release cache. Each forwards to
// that area's own interface, so the events client includes none of them.

#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "firmware/firmware_releases.hpp"
#include "framework/app_handle.hpp"
#include "framework/async.hpp"
#include "framework/runtime.hpp"
#include "hid/api/handle.hpp"
#include "service/service_json.hpp"
#include "triggers/trigger_model.hpp"

namespace device_manager::service::integrations {

template <class T>
using Task = framework::Task<T>;

// ---- HID engine ------------------------------------------------------------

// The pointing device's pair that waits to run again, and what it waits
// for: the end of the session that paused it, or, after its run ended on
// its own (a device or the service gone), both its devices listed again.
using HidPair = hid::api::RegisteredHIDPair;
enum class HidWait { SessionEnd, Devices };
struct WaitingHidPair {
    HidPair pair;
    HidWait wait = HidWait::SessionEnd;
};
struct SuspendedHidPair {
    mutable std::shared_mutex mutex;
    std::optional<HidPair> pair;
    HidWait wait = HidWait::SessionEnd;

    void keep(HidPair p, HidWait w) {
        std::unique_lock lock(mutex);
        pair = std::move(p);
        wait = w;
    }
    std::optional<WaitingHidPair> waiting() const {
        std::shared_lock lock(mutex);
        if (!pair) return std::nullopt;
        return WaitingHidPair{*pair, wait};
    }
};
SuspendedHidPair& suspended_hid_pair();  // SUSPENDED_HID_PAIR

// The pair that was running, now stopped and kept; none without one.
Task<std::optional<HidPair>> stop_hid_for_session();
// True when the kept pair runs again.
Task<bool> try_resume_hid();

// ---- trigger manager -------------------------------------------------------

struct SessionRef {
    std::string session_id;
    std::string profile;
};
// The current session, none after a stop.
void on_session_change(framework::AppHandle& app, std::optional<SessionRef> session);

// The trigger manager's side of a configuration change, managed state once
// the manager exists: rebuild the bindings from the stored files, and the
// statuses the rebuild left.
class TriggerBindings {
public:
    virtual ~TriggerBindings() = default;
    virtual void reload() = 0;
    virtual std::vector<triggers::BindingStatus> statuses() = 0;
};
// Nothing is rebuilt while there is no manager; the statuses are the
// installed manager's, else those of the managed bindings (none without).
void reload_triggers(framework::AppHandle& app);
std::vector<triggers::BindingStatus> current_statuses(framework::AppHandle& app);

// ---- live sessions -----------------------------------------------------------

Task<void> replay_session_device_settings(framework::AppHandle& app, SessionRef session);
Task<void> restore_workspace_transform_from_sibling(framework::AppHandle& app, SessionRef session);
// The sessions still rendering force.
Task<std::vector<std::string>> find_active_force_sessions(framework::AppHandle& app);

// ---- telemetry -------------------------------------------------------------

enum class FirmwareResult { Outdated, Current, Unknown };
std::string_view firmware_result_word(FirmwareResult r) noexcept;  // "outdated", "current", "unknown"

void record_device_connected(framework::AppHandle& app, const service_json::DeviceEventData& device,
                             FirmwareResult firmware);
void record_device_disconnected(framework::AppHandle& app, const service_json::DeviceEventData& device);
// Only while telemetry collects.
void note_ws_session_started(framework::AppHandle& app, const service_json::SessionData& session);

// ---- firmware release cache ------------------------------------------------

using UnifiedFirmwareRelease = firmware::firmware_releases::UnifiedFirmwareRelease;
// The cached releases in stored order, read under the cache's read lock.
Task<std::optional<std::vector<UnifiedFirmwareRelease>>> cached_firmware_releases(framework::AppHandle& app);

// ---- firmware updates --------------------------------------------------------

// Starts, and returns at once: a serial-port hand-back an update could not
// make while the service was away is made now.
void retry_serial_hand_back(framework::AppHandle& app);

// ---- pie menus and navigation features ------------------------------------

// Releases the pie menu's position freeze; the number of sessions still
// frozen (none is frozen without the pie menu).
Task<std::size_t> release_once();
// Whether navigation is announced as armed by the workspace clutch.
bool navigation_announced();
// The force ramp around mount edits: the force scale lowered, then eased back.
Task<framework::Done> mount_ramp_begin();
Task<framework::Done> mount_ramp_end();

}  // namespace device_manager::service::integrations
