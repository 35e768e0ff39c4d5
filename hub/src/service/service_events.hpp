#pragma once

// The hub's one client of the service's events WebSocket and what each event
// sets off: every text frame goes to the navigation owners, the activity log
// and the pages ("service-event"), then is read as a typed event and
// dispatched (defaults, baselines, replays, overlay cards, the pointing
// device's pause, telemetry, pairings, desktop notifications). Frames are
// handled one at a time, each reaction finished before the next frame.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ordered_json.hpp"

#include "framework/app_handle.hpp"
#include "framework/async.hpp"
#include "framework/expected.hpp"
#include "framework/runtime.hpp"
#include "service/integrations.hpp"
#include "service/notifications.hpp"
#include "service/service_json.hpp"
#include "views/overlay_queue.hpp"

namespace device_manager::service::service_events {

template <class T>
using Task = framework::Task<T>;
using framework::Done;
using integrations::FirmwareResult;

inline constexpr std::string_view log_target = "device_manager::service::service_events";
inline constexpr int connect_attempts = 5;
inline constexpr std::chrono::milliseconds retry_wait{1000};
inline constexpr std::chrono::milliseconds handshake_timeout{5000};
// A larger frame ends the connection as a drop.
inline constexpr std::size_t max_frame_bytes = 1u << 20;

// What the dispatch sets off in the rest of the hub. Each step is virtual so
// that tests can record the order; the defaults are the hub's own.
class Reactions {
public:
    explicit Reactions(framework::AppHandle& app) : app(app) {}
    virtual ~Reactions() = default;

    virtual Task<Expected<service_json::UnifiedDeviceList>> device_list();
    virtual Task<Expected<std::string>> device_name(std::string device_id);
    virtual Task<std::optional<std::vector<integrations::UnifiedFirmwareRelease>>> cached_firmware_releases();
    virtual void notify(std::string title, std::string body);

    virtual void record_device_connected(const service_json::DeviceEventData& device, FirmwareResult firmware);
    virtual void record_device_disconnected(const service_json::DeviceEventData& device);
    virtual void note_ws_session_started(const service_json::SessionData& session);

    virtual Task<std::vector<std::string>> arm_ids();
    virtual Task<void> surface_latched_motor_driver(std::string arm_id);
    virtual void spawn_latched_check(std::string arm_id);  // not awaited
    virtual Task<void> capture_power_up_defaults(std::string device_id);
    virtual Task<void> apply_global_safety_baseline();
    // The stored global baseline posted to one arm (nothing when the store cannot be read).
    virtual Task<void> post_baseline(std::string arm_id);
    virtual Task<void> replay_device_settings(std::string device_id);
    virtual void spawn_calibration_replay(std::string device_id);
    virtual void cancel_calibration_replay(std::string device_id);
    virtual void note_motor_driver_event(std::string device_id);
    virtual Task<void> reconcile_pairings(bool notifications, std::string title, std::string body_template);

    virtual void display_overlay(const views::views_overlay::SafetyPayload& payload);
    virtual void recover_overlay(std::string device_id, std::string channel);
    virtual void forget_device_overlay(std::string device_id);
    virtual void forget_cards_awaiting_recovery();

    virtual Task<void> replay_session_device_settings(integrations::SessionRef session);
    virtual Task<void> apply_session_safety(integrations::SessionRef session);
    virtual Task<void> restore_workspace_transform_from_sibling(integrations::SessionRef session);
    virtual Task<void> reassert_safety_after_session_end(std::string session_id);
    virtual void on_session_change(std::optional<integrations::SessionRef> session);
    virtual Task<bool> stop_hid_for_session();  // true when it stopped the pointing device
    // The pair the slot keeps for a resume and what it waits for, none when it is empty.
    virtual std::optional<integrations::WaitingHidPair> suspended_hid_pair();
    // The kept pair's devices are back: from now on it waits for the sessions' end.
    virtual void hid_pair_waits_for_session_end();
    virtual Task<std::vector<std::string>> find_active_force_sessions();
    virtual Task<bool> try_resume_hid();
    // Not awaited: the hand-back of the serial ports a firmware update still owes.
    virtual void retry_serial_hand_back();

    framework::AppHandle& app;
};

// The firmware check's verdict for one arm of the list against the cache.
FirmwareResult firmware_result(const service_json::UnifiedDeviceList& list, std::string_view device_id,
                               const std::optional<std::vector<integrations::UnifiedFirmwareRelease>>& cache);

// The frames of one connection: recorded, forwarded, dispatched.
class EventHandler {
public:
    EventHandler(framework::AppHandle& app, Reactions& reactions, bool notifications, NotificationTexts texts);
    Task<void> on_frame(std::string text);
    Task<void> dispatch(service_json::ServiceEvent event);
    // The suspended pair runs again unless a session still drives the
    // arm's forces. A pair set aside for a session resumes when a session
    // ends or the service or a device of it is back; one whose run ended on
    // its own only when the service or a device is back and the service
    // lists both its devices.
    Task<void> resume_hid(bool session_ended = false);

private:
    void notify(std::string title, std::string body);
    // The texts of this connection; looked up again while the page has not
    // stored its translations yet, as on a first start.
    const NotificationTexts& texts();
    void reemit(const service_json::ServiceEvent& event);
    Task<void> device_connected(service_json::DeviceConnected e);
    Task<void> device_disconnected(service_json::DeviceDisconnected e);
    Task<void> calibration_failed(service_json::DeviceCalibrationFailed e);
    void safety_triggered(const service_json::DeviceSafety& e);
    void state_changed(const service_json::DeviceStateChanged& e);
    Task<void> hid_auto_stop(std::string_view profile);
    bool hid_stop_qualifies(std::string_view profile) const;
    // A session's saved settings, safety and workspace, in that order.
    Task<void> settle_session(integrations::SessionRef session);
    Task<void> session_started(service_json::SessionStarted e);
    Task<void> session_updated(service_json::SessionUpdated e);
    Task<void> session_stopped(service_json::SessionStopped e);
    Task<void> reconcile();

    framework::AppHandle& _app;
    Reactions& _reactions;
    bool _notifications;
    NotificationTexts _texts;
    DeviceNames _names;
};

// After a base swap: the notification and the "hub-grip-repaired" entry.
Task<void> reconcile_pairings_and_notify(framework::AppHandle& app, bool notifications, std::string title,
                                         std::string body_template,
                                         std::function<void(std::string, std::string)> notify);

struct SocketOptions {
    std::uint16_t port = 10020;
    // Between attempts; none: a steady timer.
    std::function<Task<void>(std::chrono::milliseconds)> sleep;
    std::chrono::milliseconds handshake_timeout = service_events::handshake_timeout;
    // None: the hub's own.
    std::function<std::shared_ptr<Reactions>(framework::AppHandle&)> reactions;
};

class ServiceEventsSocket {
public:
    // Reads "notifications" and "experimentalApiEnabled" once.
    ServiceEventsSocket(framework::AppHandle& app, std::shared_ptr<framework::OneShot> shutdown,
                        SocketOptions options = {});
    const std::string& url() const noexcept { return _url; }
    bool notifications_enabled() const noexcept { return _notifications; }

    // One connection's life: up to five attempts, then the frames until a
    // stop or a drop. Fails only when no attempt connected.
    Task<Done> connect();

    // The text of "translations"[key] in "settings.json", filled from
    // `placeholders`; the key itself when there is none (a warning is logged,
    // for a missing "translations" object once until one appears).
    static std::string translate(framework::AppHandle& app, std::string_view key,
                                 const std::map<std::string, std::string>* placeholders = nullptr);

private:
    std::string target_path() const;

    framework::AppHandle& _app;
    std::shared_ptr<framework::OneShot> _shutdown;
    SocketOptions _options;
    std::string _url;
    bool _notifications = true;
};

// The service manager's event stream: one connection on its events port.
Task<Done> run_event_stream(framework::AppHandle& app, std::shared_ptr<framework::OneShot> stop, std::uint16_t port);

// Tests: the start-up defaults sweep runs again on the next connection.
void reset_sweep_for_test();
// Tests: the next lookup without translations warns again.
void reset_translations_warning_for_test();

// True when version text a is older than b.
bool semver_less_than(std::string_view a, std::string_view b);

}  // namespace device_manager::service::service_events
