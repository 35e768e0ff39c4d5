#pragma once

// One WebSocket client's session: its identity, lifecycle, configuration
// announcements and its registry of device views.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/setting_value.hpp"
#include "core/time_gate.hpp"
#include "devices/types.hpp"
#include "service/commands/system_commands.hpp"
#include "service/serialization/serial_options.hpp"
#include "service/sessions/control_rate.hpp"
#include "service/sessions/device_base.hpp"
#include "service/sessions/device_config_preset.hpp"
#include "service/sessions/held_arm.hpp"
#include "service/sessions/session_listener.hpp"

namespace korva::devices {
class torvik3;
class sarn_grip;
class wireless_sarn_grip;
}  // namespace korva::devices

namespace korva::service {
class devices_manager;
}

namespace korva::service::sessions {

class sessions_manager;
// The session's views of an arm and of a grip (sessions/torvik3.hpp,
// sessions/sarn_grip.hpp).
class torvik3;
class sarn_grip;
// The drive lock of one arm, shared by one manager's sessions
// (sessions/torvik3.hpp; also named torvik3::device_drive_state).
struct device_drive_state;

// What sessions read of the settings; written only through the registry.
struct session_settings {
    // Below this device control rate (Hz) a session reports it as critical.
    core::setting_value<std::uint32_t> min_simulation_rate_hz{100};
    // Width (Hz) of the low-rate band above the minimum; not a setting.
    static constexpr std::uint32_t low_rate_band_hz = 300;
    core::setting_value<float> force_gate_gain{0.3f};
};

inline session_settings g_settings;

struct session_info {
    struct peer_info {
        std::optional<std::string> peer_address;
        std::optional<std::string> user_agent;
        std::optional<std::string> origin;
    };

    std::uint32_t id = 0;
    std::chrono::system_clock::time_point created_at{};  // shown to clients only
    std::string profile = "default";
    std::optional<std::string> required_version;
    peer_info peer;
};

// A parsed session selector text. One with an error matches nothing.
struct session_selector {
    bool all = true;
    bool ambiguous = true;
    std::uint32_t id = 0;  // 0: none
    std::int32_t index = 0;
    bool has_index = false;
    std::string name;  // profile pattern with '*' and '?'
    std::string error;
    std::string text;  // trimmed input
};

// Never throws. Digits beyond a field's range saturate.
session_selector parse_selector(std::string_view text);

class session : public std::enable_shared_from_this<session>, public session_observable {
public:
    enum class state : int { init = 0, running = 1, closing = 2, stopped = 3 };

    // Announcement of a configuration change; device scope concerns every
    // session that holds the device.
    struct config_flag {
        std::string lane;
        config_scope scope = config_scope::session;
    };

    // Copy-on-write lists of the session's views: readers copy one pointer
    // under the lock and walk the copy without it.
    class session_devices {
    public:
        struct lists {
            std::vector<std::shared_ptr<torvik3>> arms;
            std::vector<std::shared_ptr<sarn_grip>> grips;  // wired and wireless
        };

        session_devices();
        session_devices(const session_devices&) = delete;
        session_devices& operator=(const session_devices&) = delete;

        // Never null.
        std::shared_ptr<const lists> snapshot() const;

        // View = torvik3 or sarn_grip; exact id match, first wins, or null.
        template <class View>
        std::shared_ptr<View> get(std::string_view device_id) const;

        void add(std::shared_ptr<torvik3> view);
        void add(std::shared_ptr<sarn_grip> view);

        // Moves after every change of the lists, read without the lock: what
        // was found in them before is still right while it stands.
        std::uint64_t version() const noexcept { return _version.load(std::memory_order_acquire); }

    private:
        template <class Change>
        void _publish(const Change& change);

        mutable std::mutex _mutex;
        std::shared_ptr<const lists> _current;
        std::atomic<std::uint64_t> _version{1};
    };

    session(std::uint32_t id, devices_manager& devices_manager);
    ~session() override;
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    std::uint32_t id() const noexcept { return _id; }
    std::uint64_t token() const noexcept { return _token; }
    // A copy under the session mutex.
    session_info get_info() const;
    std::string get_profile() const;

    void start();
    // Ends the session's writes (below) before anything else.
    void stop();
    state get_state() const noexcept { return _state.load(); }
    void set_state(state new_state);
    bool is_alive() const noexcept { return get_state() < state::closing; }

    // What a request writes for this session into state kept outside it (a
    // module's store, an arm's session-scoped settings) is written under a
    // hold, taken before any lock the write takes. The end of the session's
    // writes waits for the holds in flight and refuses every later one, so
    // the cleanup that follows it finds whatever was written, and nothing
    // comes after it. The holder keeps the session itself.
    class write_hold {
    public:
        write_hold() noexcept = default;
        write_hold(write_hold&& other) noexcept
            : _session(std::exchange(other._session, nullptr)) {}
        write_hold& operator=(write_hold&& other) noexcept;
        write_hold(const write_hold&) = delete;
        write_hold& operator=(const write_hold&) = delete;
        ~write_hold();
        // False: the session's writes have ended, write nothing.
        explicit operator bool() const noexcept { return _session != nullptr; }

    private:
        friend class session;
        explicit write_hold(const session* s) noexcept : _session(s) {}
        const session* _session = nullptr;
    };
    [[nodiscard]] write_hold hold_writes() const;
    // Waits for the holds in flight; no lock may be held by the caller. The
    // session manager ends them before the cleanup it does ahead of stop().
    void end_writes();
    bool writes_ended() const noexcept { return _writes_ended.load(); }
    // A test's seam, called when set with the session whenever a hold is
    // asked for, before it is taken: between a request's look-up of its
    // session and its write.
    static void set_write_seam_for_test(void (*seam)(const session&)) noexcept;

    void set_peer_info(session_info::peer_info peer);

    sessions_manager* get_manager() const noexcept { return _manager.load(); }
    void set_manager(sessions_manager* manager) noexcept { _manager.store(manager); }

    serialization::serial_options get_serial_options() const;
    devices_manager& get_devices_manager() const noexcept { return _devices_manager; }

    static float default_force_gate_gain() noexcept;
    // Bands of 2^32: each session's generations start in a band of its own.
    static std::uint64_t next_generation_seed() noexcept;

    // Announcements.
    void flag_config_updated(const config_flag& flag);
    // The caller holds the session mutex.
    void flag_config_updated_no_lock(const config_flag& flag);
    void request_full_snapshot() noexcept;
    bool get_and_reset_config_changed() noexcept;
    std::uint64_t generation() const noexcept { return _generation.load(); }
    // Replies sent with this session's record to a client's message: what
    // handling a message leaves for its reply is kept under the count its
    // reply will be sent at.
    std::uint64_t replies_sent() const noexcept { return _replies.load(); }
    void count_reply() noexcept { _replies.fetch_add(1); }
    void _notify_peers_of_device_config_change(devices::device_family family,
                                               const std::string& device_id,
                                               const std::string& lane) const;

    // Device registry. Writers are the session manager's device update.
    std::shared_ptr<torvik3> register_device(const std::shared_ptr<devices::torvik3>& device,
                                             const std::shared_ptr<device_drive_state>& drive);
    std::shared_ptr<sarn_grip> register_device(const std::shared_ptr<devices::sarn_grip>& device);
    std::shared_ptr<sarn_grip> register_device(
        const std::shared_ptr<devices::wireless_sarn_grip>& device);
    bool rebind_device(const std::shared_ptr<devices::torvik3>& device);
    bool rebind_device(const std::shared_ptr<devices::sarn_grip>& device);
    bool rebind_device(const std::shared_ptr<devices::wireless_sarn_grip>& device);
    bool has_device(devices::device_family family, const std::string& device_id) const;
    // View = torvik3 or sarn_grip. Any arm model names every arm, and an
    // index counts the matches in the order the session took them.
    template <class View>
    std::vector<std::shared_ptr<View>> select_devices(const devices::device_selector& selector) const;
    template <class View>
    bool select_unique_device(const devices::device_selector& selector,
                              std::shared_ptr<View>& out) const;

    // Force gates and scales at a client's disconnect, each under the session
    // mutex: the closing session stops writing its gates, the sessions that
    // stay take back the arms they lent to it.
    void retire_force_gates();
    void recover_force_scale_on_owner_close(std::uint32_t closing);

    // Presets, each under the session mutex.
    void apply_preset(device_config_preset_name name);
    bool apply_preset(const devices::device_selector& selector, device_config_preset_name name);
    bool apply_preset(devices::device_family family, const std::string& device_id,
                      device_config_preset_name name);
    std::optional<device_config_preset_name> get_preset(devices::device_family family,
                                                        const std::string& device_id) const;
    std::optional<device_config_preset_name> get_preset(
        const devices::device_selector& selector) const;
    // The caller holds the session mutex.
    bool _mark_rotated_presets_custom_locked();

    // Workspace transforms, each under the session mutex; the selector forms
    // act on the one view of the selector's family that matches.
    void set_all_transform(const core::transform& t, bool set, space s) const;
    void reset_all_transform() const;
    std::optional<core::transform> get_device_transform(const devices::device_selector& sel,
                                                        space s) const;
    bool reset_device_transform(const devices::device_selector& sel);
    bool set_device_transform(const devices::device_selector& sel, const core::transform& t,
                              bool set, space s);
    bool set_device_transform_around(const devices::device_selector& sel, const core::transform& t,
                                     const glm::vec3& pivot, space s);

    // Mount, basis and mount pivot, likewise.
    std::optional<core::transform> get_device_mount(const devices::device_selector& sel, space s,
                                                    config_scope scope) const;
    std::optional<core::transform> get_device_mount(devices::device_family family,
                                                    const std::string& device_id, space s,
                                                    config_scope scope) const;
    std::optional<bool> device_has_mount_storage(const devices::device_selector& sel) const;
    bool set_device_mount(const devices::device_selector& sel, const core::transform& t, space s,
                          config_scope scope);
    bool reset_device_mount(const devices::device_selector& sel);
    void reset_all_mount();
    std::optional<core::basis_converter> get_device_basis(const devices::device_selector& sel) const;
    bool set_device_basis(const devices::device_selector& sel, const core::basis_converter& b);
    void set_all_basis(const core::basis_converter& b);
    // False for a basis that names an axis twice, with a WARNING at most once
    // a second: nothing applies it then. The caller holds the session mutex.
    bool accepts_basis_no_lock(const core::basis_converter& b);
    std::optional<glm::vec3> get_device_mount_pivot(const devices::device_selector& sel,
                                                    space s) const;
    bool set_device_mount_pivot(const devices::device_selector& sel, const glm::vec3& p, space s);
    bool clear_device_mount_pivot(const devices::device_selector& sel);
    bool follow_device_mount_pivot(const std::string& device_id, const glm::quat& rotation,
                                   std::uint64_t version);
    void refresh_all_mount_references() const;

    // --- sesscmds ---
    // Version requirement and profile. The requirement is recorded whatever
    // the outcome; true when the service's version satisfies it.
    bool check_version(const std::string& required);
    void set_profile(const std::string& profile);

    // Output options: replaced whole, or patched with the inert knobs reported.
    void set_serial_options(const serialization::serial_options& options);
    void apply_serialization_configure(const serialization::serial_options_patch& patch);

    // One session-level command of a batch; callers hold no session lock.
    void process_command(const commands::session_command& command);

    // Firmware capabilities and the arm's trigger mode, for one device picked
    // by a selector of the torvik or sarn_grip family; no value (or false)
    // when no unique device matches. Each holds the session mutex throughout.
    std::optional<bool> check_device_supported(const devices::device_selector& selector,
                                               protocol::capability capability,
                                               std::string& reason) const;
    std::optional<bool> device_supports_imu_orientation(
        const devices::device_selector& selector) const;
    std::optional<commands::body_orientation_trigger_mode> get_device_trigger_mode(
        const devices::device_selector& selector) const;
    // No answer when no single device matches; false when the arm refused
    // the mode (a freeze before its first live orientation): nothing flagged.
    std::optional<bool> set_device_trigger_mode(const devices::device_selector& selector,
                                                commands::body_orientation_trigger_mode mode);

    // The unknown-command-type WARNINGs of device commands, client-fed: each
    // text at most once a second per session. Safe under the session mutex.
    void _warn_unknown_command_type(bool wireless_grip);
    // --- end sesscmds ---

    // --- devcmds ---
    // One device command of a batch, for callers without the session mutex:
    // refused while the session is not alive, ignored when marked no_execute.
    void process_command(const std::string& device_id, const commands::torvik_command& command);
    void process_command(const std::string& device_id, const commands::sarn_grip_command& command);
    void process_command(const std::string& device_id,
                         const commands::wireless_sarn_grip_command& command);
    // Takes out of a batch about to be held the entries of every device this
    // session holds no view of, warning as the command path does: the hold
    // buffer keeps only what can be applied. Entries with empty lists hold
    // nothing and stay. Takes the session mutex.
    void drop_unheld_devices(commands::system_commands& batch);
    // The caller holds the session mutex and has checked both.
    void _process_command_locked(const std::string& device_id,
                                 const commands::torvik_command& command);
    void _process_command_locked(const std::string& device_id,
                                 const commands::sarn_grip_command& command);
    void _process_command_locked(const std::string& device_id,
                                 const commands::wireless_sarn_grip_command& command);
    // A command the hold buffer replays, applied as the form above does it,
    // with what `held` found for its arm before (found again when it no longer
    // stands) and the tick's one reading of the events' clock.
    void _process_held_command_locked(held_arm& held, const std::string& device_id,
                                      const commands::torvik_command& command,
                                      std::uint64_t now_ms);

    // True when a control command for the device must be refused: the client
    // drives it below the minimum rate. The caller holds the session mutex.
    bool low_device_rate_gate(const std::string& device_id, devices::device_family family);
    bool low_device_rate_gate(control_rate_gates::record& record, const std::string& device_id,
                              devices::device_family family, std::uint64_t now_ms);
    // Whether to log that a connected device is missing from this session's
    // replies; `count` is the misses held back since the last line.
    unregistered_miss classify_unregistered_miss_at(std::uint64_t now_ms, devices::device_type type,
                                                    const std::string& device_id,
                                                    std::uint32_t& count) const;
    unregistered_miss classify_unregistered_miss(devices::device_type type,
                                                 const std::string& device_id,
                                                 std::uint32_t& count) const;
    // --- end devcmds ---

    // Guards the info, the output options and the device operations.
    std::mutex& mutex() const noexcept { return _mutex; }

    session_devices devices;

private:
    // `profile` is read by the caller, under the session mutex.
    void _announce_config_updated(const config_flag& flag, const std::string& profile);

    mutable std::mutex _mutex;
    const std::uint32_t _id;
    const std::uint64_t _token;
    session_info _info;
    std::atomic<state> _state{state::init};
    mutable std::atomic<std::uint32_t> _write_holds{0};
    std::atomic<bool> _writes_ended{false};
    serialization::serial_options _serial_options;
    devices_manager& _devices_manager;
    std::atomic<sessions_manager*> _manager{nullptr};
    std::atomic<bool> _config_changed{false};
    std::atomic<std::uint64_t> _generation;
    std::atomic<std::uint64_t> _replies{0};
    // --- sesscmds state ---
    // Per knob, under the session mutex.
    std::unordered_map<std::string, core::time_gate> _inert_knob_gates;
    // A leaf: taken alone, or last under the session mutex.
    std::mutex _unknown_type_mutex;
    core::time_gate _unknown_type_gate{1000};
    core::time_gate _unknown_wireless_type_gate{1000};
    // --- end sesscmds state ---
    // --- devcmds state ---
    // Under the session mutex.
    control_rate_gates _rate_gates;
    core::time_gate _unknown_arm_warning{1000};
    core::time_gate _refused_basis_warning{1000};
    core::time_gate _unknown_grip_warning{1000};
    mutable unregistered_misses _misses;
    // --- end devcmds state ---
};

std::string_view to_string(session::state s) noexcept;

}  // namespace korva::service::sessions
