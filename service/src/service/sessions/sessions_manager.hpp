#pragma once

// The WebSocket side of the session protocol, one instance per wire version:
// one connection is one session, a full snapshot at connect, then exactly one
// snapshot per client message. The three callbacks run on the port's thread,
// the tick on the main loop, update() on the engine pool.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include "core/setting_value.hpp"
#include "core/gate_table.hpp"
#include "devices/devices_snapshot.hpp"
#include "devices/types.hpp"
#include "net/websocket.hpp"
#include "service/commands/system_commands.hpp"
#include "service/serialization/version.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/session_listener.hpp"

namespace korva::devices {
class torvik3;
}

namespace korva::service {
struct service_context;
class devices_manager;
class command_processor;
struct session_command_buffer;
}  // namespace korva::service

namespace korva::service::sessions {

// Dropped commands within the window before the manager warns.
inline core::setting_value<std::uint32_t> s_cmd_drop_warn_threshold{300};
// Sliding window (ms) over which dropped commands are counted.
inline core::setting_value<std::uint64_t> s_cmd_drop_window_ms{1000};
// Whether a batch whose every command was dropped still schedules a tick.
inline core::setting_value<bool> s_tick_on_empty_batch{true};

// A lifecycle change of a session, queued for the modules' listeners.
struct session_event {
    enum kind_t : std::uint8_t {
        started = 0,
        stopped = 1,
        closed = 2,
        updated = 3,
        device_registered = 4,
    };

    std::uint8_t kind = started;
    std::uint32_t session_id = 0;
    std::string lane;       // updated only
    std::string device_id;  // device_registered only
    devices::device_type device_type{};
};

// A device-scope write, to be flagged in every other session holding the device.
struct pending_config_change {
    devices::device_family family{};
    std::string device_id;
    std::string lane;
    std::optional<std::uint32_t> exclude_session;  // the writer
};

class sessions_manager {
public:
    // What the last reply on a connection showed.
    struct target_memo {
        std::uint32_t target_id = 0;
        std::uint64_t target_generation = 0;
    };

    // Reply state of one connection, touched only on the port's thread.
    struct ws_channel_data {
        std::uint64_t seq = 0;  // of the last snapshot sent; the first carries 1
        target_memo memo;
    };

    // A disconnected session in its grace period.
    struct closing_session {
        std::uint64_t closed_at = 0;  // events::gate_now_ms() at the disconnect
        std::shared_ptr<sessions::session> session;
    };

    static constexpr std::uint16_t k_version_mismatch_code = 4426;

    sessions_manager(serialization::version version, service_context& context,
                     devices_manager& devices_manager);
    ~sessions_manager();
    sessions_manager(const sessions_manager&) = delete;
    sessions_manager& operator=(const sessions_manager&) = delete;

    serialization::version version() const noexcept { return _version; }
    // Attached by the engine to the manager's port.
    net::ws_service& service() noexcept { return _ws_service; }
    command_processor& processor() noexcept { return *_command_processor; }
    devices_manager& devices() noexcept { return _devices_manager; }

    // The port's callbacks. Nothing escapes them: a failure is logged and a
    // message still gets its reply.
    void on_client_connect(const std::shared_ptr<net::ws_channel>& channel,
                           const net::http_request& upgrade);
    void on_message_received(const std::shared_ptr<net::ws_channel>& channel,
                             std::string_view text);
    void on_client_disconnect(const std::shared_ptr<net::ws_channel>& channel);

    // Code high byte first, then the reason, no terminator.
    static std::string ws_close_payload(std::uint16_t code, std::string_view reason);
    static bool viewer_needs_full_reply(const target_memo& memo, std::uint32_t viewer_id,
                                        std::uint32_t target_id,
                                        std::uint64_t target_generation) noexcept;

    // Session events and configuration notices. The queueing forms take only
    // their queue's mutex, so any thread may call them under any lock.
    void add_listener(const std::shared_ptr<session_listener>& listener);
    void remove_listener(const std::shared_ptr<session_listener>& listener);
    void notify_session_event(session_event event);
    void queue_config_change_notification(devices::device_family family, std::string device_id,
                                          std::string lane,
                                          std::optional<std::uint32_t> exclude_session);
    void notify_sessions_of_config_change(devices::device_family family,
                                          std::span<const std::string> device_ids,
                                          const std::string& lane,
                                          std::optional<std::uint32_t> exclude_session) const;
    void notify_sessions_of_config_change(devices::device_family family,
                                          const std::string& device_id, const std::string& lane,
                                          std::optional<std::uint32_t> exclude_session) const;
    // Tick steps: the queued events to the listeners, then the queued notices.
    void dispatch_session_events();
    void dispatch_config_notices();

    // --- tick ---
    // Tick, device binding, selection and mount watches (own .cpp files).
    void on_main_loop_tick();
    void update();
    // The caller holds the manager mutex.
    void update_devices(const std::shared_ptr<session>& s, bool request_full);
    void reconcile_force_gates();

    std::map<std::uint32_t, std::shared_ptr<session>> get_sessions() const;
    std::shared_ptr<session> get_session(std::uint32_t id) const;
    std::shared_ptr<session> get_session(std::string_view id) const;
    bool has_session(std::uint32_t id) const;
    bool has_session(std::string_view id) const;
    std::vector<std::shared_ptr<session>> select_sessions(const session_selector& selector) const;
    bool select_unique_session(const session_selector& selector,
                               std::shared_ptr<session>& out) const;
    bool select_first_session(const session_selector& selector,
                              std::shared_ptr<session>& out) const;
    static bool matches(const session& s, const session_selector& selector);
    // '?' any one character, '*' any run; the whole profile must match.
    static bool profile_matches(std::string_view pattern, std::string_view profile) noexcept;

    // The other wire version's manager, which the disconnect and the grace
    // period consult; cleared before either manager is deleted.
    void set_peer(sessions_manager* peer) noexcept;
    // Whether a live session of this manager or of the peer, other than
    // `except`, holds the arm: a look-up in each manager's index of holders,
    // under that manager's mutex alone. The caller holds neither.
    bool arm_held_by_live_session(const std::string& arm_id, std::uint32_t except = 0) const;
    // The ready arms `closing` holds that no other live session of either
    // manager holds: the arms its disconnect gives back. Caller: no mutex.
    std::vector<std::shared_ptr<devices::torvik3>> arms_released_by(const session& closing) const;
    // The hold buffer of a live session, or null.
    std::shared_ptr<session_command_buffer> get_command_buffer(std::uint32_t session_id) const;

    static constexpr std::uint64_t k_closing_grace_ms = 200;
    static constexpr std::uint64_t k_mount_drift_poll_ms = 100;
    static constexpr std::uint64_t k_mount_pivot_flag_window_ms = 100;

    struct mount_drift_state {
        std::uint64_t version = 0;  // mount-reference version last examined
        glm::quat baseline{1.f, 0.f, 0.f, 0.f};  // last announced or armed
    };
    struct mount_instance_state {
        std::weak_ptr<devices::torvik3> instance;
        std::uint64_t recapture_version = 0;
        bool announced = false;  // this object's rotation was announced
    };
    struct mount_pivot_state {
        static constexpr std::uint64_t k_no_version = ~std::uint64_t{0};
        std::uint64_t version = k_no_version;
        std::uint64_t flag_window_ms = 0;
        std::uint64_t last_flag_ms = 0;  // steady ms of the last flush
        std::uint32_t suppressed_flags = 0;
        std::map<std::uint32_t, std::weak_ptr<session>> pending;  // still to be flagged
    };
    template <class Device>
    struct basic_mount_pivot_watch : mount_pivot_state {
        std::weak_ptr<Device> device;
    };
    template <class Device>
    struct basic_config_announcement_watch {
        std::weak_ptr<Device> device;
        std::uint64_t count = 0;  // the arm's announcement counter last seen
    };
    struct drift_poll_gate {
        std::uint64_t window_ms = k_mount_drift_poll_ms;
        std::uint64_t last_poll_ms = 0;
        std::uint32_t suppressed = 0;
    };

    void follow_mount_pivots();
    // `now_ms`: the tick's reading of the events' clock.
    void poll_continuous_mount_drift(std::uint64_t now_ms);
    void refresh_mount_pivot_watch(const std::vector<std::shared_ptr<devices::torvik3>>& arms);
    void follow_config_announcements(const std::vector<std::shared_ptr<devices::torvik3>>& arms);
    template <class Device>
    void config_announcement_pass(
        std::map<std::string, basic_config_announcement_watch<Device>>& watches,
        const std::vector<std::shared_ptr<Device>>& arms) const;
    template <class Device>
    static void mount_pivot_refresh(std::map<std::string, basic_mount_pivot_watch<Device>>& watches,
                                    const std::vector<std::shared_ptr<Device>>& arms);
    static bool mount_pivot_version_moved(mount_pivot_state& state, std::uint64_t version) noexcept;
    static bool mount_pivot_flag_due(mount_pivot_state& state, std::uint64_t now_ms) noexcept;
    static void mount_pivot_flush(mount_pivot_state& state);
    static bool mount_drift_exceeds(const glm::quat& a, const glm::quat& b,
                                    float threshold_deg) noexcept;
    static bool mount_drift_advance(mount_drift_state& state, std::uint64_t version,
                                    const glm::quat& rotation, float threshold_deg) noexcept;
    // 0 nothing new, 1 a new object's first rotation, 2 a calibration re-capture.
    static int mount_instance_advance(std::map<std::string, mount_instance_state>& watches,
                                      const std::string& id,
                                      const std::shared_ptr<devices::torvik3>& arm,
                                      std::uint64_t reference_version,
                                      std::uint64_t recapture_version);
    // --- end tick ---

private:
    // By client id; the window follows its setting.
    using drop_gates = core::gate_table<std::uint32_t>;
    // Counts one message with drops on the client's gate; reports when a drop
    // arrives after the window ran out with at least the threshold in it.
    void _account_drop(std::uint32_t client_id, drop_gates& gates, std::string_view command);
    // `replied` is set once the message needs no "{}" from the callback.
    void _handle_message(const std::shared_ptr<net::ws_channel>& channel, std::uint32_t client_id,
                         std::string_view text, bool& replied);
    void _send_reply(const std::shared_ptr<net::ws_channel>& channel, std::uint32_t client_id,
                     const std::shared_ptr<session>& own, const std::shared_ptr<session>& target,
                     bool forced_full, bool& replied);
    void _handle_disconnect(std::uint32_t client_id);
    // The caller holds the mutex.
    bool _holds_arm_locked(const std::string& arm_id, std::uint32_t except) const;

    const serialization::version _version;
    service_context& _context;
    devices_manager& _devices_manager;
    std::unique_ptr<command_processor> _command_processor;
    net::ws_service _ws_service;

    std::map<std::uint32_t, std::shared_ptr<session>> _sessions;
    std::map<std::uint32_t, ws_channel_data> _channels;
    drop_gates _probe_drop_gates{0};
    drop_gates _cross_drop_gates{0};
    std::unordered_map<std::string, std::shared_ptr<device_drive_state>> _drive_states;
    // In the order of their disconnects, so the oldest leave first.
    std::deque<closing_session> _closing_sessions;
    // Per arm id, how many sessions of `_sessions` hold a view of it: kept as
    // views are registered and sessions leave, so that no disconnect or tick
    // has to walk the sessions to learn whether an arm is still held.
    std::unordered_map<std::string, std::uint32_t> _arm_holders;
    // Per arm id of a closing session, the latest disconnect that released
    // it: the arm is held until its grace has run out, and by one tick at
    // least, however late after the disconnect the main loop comes round.
    struct grace_arm {
        std::uint64_t closed_at = 0;  // events::gate_now_ms() at the disconnect
        bool held = false;
    };
    std::unordered_map<std::string, grace_arm> _grace_arms;
    std::unordered_map<std::uint32_t, std::shared_ptr<session_command_buffer>> _session_buffers;
    std::uint32_t _tick_id = 0;
    std::string _reply_text;  // the port thread's; traded with the connections' queues
    // The port thread's, recycled for every message: its device entries and
    // lists keep their storage.
    commands::system_commands _message_batch;
    devices::devices_snapshot _reply_snapshot;  // the port thread's, refilled in place

    session_observable _listeners;
    std::mutex _session_events_mutex;
    std::vector<session_event> _session_events;
    std::mutex _config_changes_mutex;
    std::vector<pending_config_change> _pending_config_changes;

    // --- tick ---
    // Mount pivot, mount drift and configuration-announcement watches.
    // Each takes the tick's one reading of the events' clock.
    void replay_session_buffers(std::uint64_t now_ms);
    void hold_closing_sessions(std::uint64_t now_ms);

    std::atomic<sessions_manager*> _peer{nullptr};
    // Main-loop thread only, like the watches; kept to reuse their storage.
    using replay_pair =
        std::pair<std::shared_ptr<session>, std::shared_ptr<session_command_buffer>>;
    std::vector<replay_pair> _replay_pairs;
    std::vector<std::string> _grace_holds;
    std::vector<std::shared_ptr<devices::torvik3>> _drift_arms;
    devices::torvik3::state _grace_state;  // the main loop's, kept for its capacity
    drift_poll_gate _drift_poll_gate;
    std::map<std::string, mount_drift_state> _drift_watch;
    std::map<std::string, mount_instance_state> _instance_watch;
    std::map<std::string, basic_mount_pivot_watch<devices::torvik3>> _pivot_watch;
    std::map<std::string, basic_config_announcement_watch<devices::torvik3>> _announcement_watch;
    // --- end tick ---

    // Guards _sessions, _session_buffers, _drive_states, _closing_sessions,
    // _arm_holders and _grace_arms.
    mutable std::mutex _mutex;
    // The buffers that hold something, each once, and only they are replayed
    // on the tick: idle sessions cost it nothing. A leaf.
    std::mutex _replay_mutex;
    std::vector<replay_pair> _replay_list;
};

}  // namespace korva::service::sessions
