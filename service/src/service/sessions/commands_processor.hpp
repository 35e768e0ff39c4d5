#pragma once

// What a parsed client message does to a session: the plug-ins through which
// modules take part, the classification and stripping of a batch, its
// application, and the hold buffer that replays the latest control commands
// on every main-loop tick.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/raw_json.hpp"
#include "core/setting_value.hpp"
#include "core/time_gate.hpp"
#include "devices/types.hpp"
#include "service/commands/system_commands.hpp"
#include "service/sessions/held_arm.hpp"

namespace korva::service {

struct service_context;

namespace sessions {
class session;
}

// Zero-order-hold window: a probe this close (ms) to a control command is suppressed.
inline core::setting_value<std::uint32_t> s_probe_control_threshold_ms{20};

// Sees, and may rewrite in place, every batch before it is applied.
class command_preprocessor_plugin {
public:
    virtual ~command_preprocessor_plugin() = default;
    virtual void preprocess_commands(const std::shared_ptr<sessions::session>& session,
                                     commands::system_commands& batch);
};

// Takes the module commands and module configuration entries it knows by name.
// `code` is the plug-in's own value for the name, handed back to its handler.
class command_handler_plugin {
public:
    virtual ~command_handler_plugin() = default;
    virtual bool can_handle_command(devices::device_family family, std::string_view name,
                                    int& code);
    virtual void handle_command(const std::shared_ptr<sessions::session>& session,
                                devices::device_family family, std::string_view device_id,
                                int code, std::string_view payload);
    virtual bool can_handle_configure(devices::device_family family, std::string_view name,
                                      int& code);
    virtual void handle_configure(const std::shared_ptr<sessions::session>& session,
                                  devices::device_family family, std::string_view device_id,
                                  int code, std::string_view payload);
    // Whether module commands of this name are held and replayed each tick.
    virtual bool default_zoh(devices::device_family family, std::string_view name) const;
};

// Adds module members to the session and device records of every snapshot.
class serialization_plugin {
public:
    // Key to raw JSON text; the same type as the device records' extra maps.
    using extra_map = std::map<std::string, core::json::raw_json>;

    virtual ~serialization_plugin() = default;
    virtual void contribute_session_full_payload(const sessions::session& session,
                                                 extra_map& state, extra_map& status,
                                                 extra_map& config);
    virtual void contribute_session_streaming_payload(const sessions::session& session,
                                                      extra_map& state, extra_map& status);
    virtual void contribute_device_full_payload(const sessions::session& session,
                                                devices::device_family family,
                                                std::string_view device_id, extra_map& state,
                                                extra_map& status, extra_map& config);
    virtual void contribute_device_streaming_payload(const sessions::session& session,
                                                     devices::device_family family,
                                                     std::string_view device_id,
                                                     extra_map& state, extra_map& status);
};

// One session's held commands. The slot is guarded by `mutex`; the replay's
// own copy belongs to the thread that replays the buffer (the main loop's, one
// replay at a time), so merges never wait for commands being applied.
struct session_command_buffer {
    struct slot {
        commands::system_commands commands;
        // Moves (under the mutex) with every change of `commands`; read
        // without it, it tells the replay whether its copy still stands.
        std::atomic<std::uint64_t> version{1};
        // Steady-clock nanoseconds of the last merge of a batch from the
        // session's own client, which alone renews the hold of its control
        // commands; 0 before the first.
        std::int64_t last_update = 0;
        // Of the last merge of any batch, another session's probe included.
        std::int64_t last_merge = 0;
        // Set while a tick applies its copy; what is merged meanwhile is also
        // gathered in `merged_while_replaying` for the write-back.
        bool replaying = false;
        bool merged_during_replay = false;
        commands::system_commands merged_while_replaying;
        // On its manager's replay list: set by the claim after a merge,
        // cleared by the tick that finds nothing left to hold.
        bool listed = false;
        // Reports batches refused for a full slot, at most once a second.
        core::time_gate full_report{1000};
    };

    struct slot slot;
    std::mutex mutex;
    // Set under the manager's mutex when the session's client disconnects:
    // the tick drops the buffer instead of replaying it.
    std::atomic<bool> retired{false};

    // The replay's own, untouched by merges.
    struct replay_state {
        // The held commands as the last tick applied them, the same as the
        // slot's while its version is `version`; capacity kept.
        commands::system_commands copy;
        std::uint64_t version = 0;  // 0: no copy
        std::int64_t last_update = 0;
        std::int64_t last_merge = 0;
        bool holds_control = false;  // of the four arm control types, marked or not
        bool holds_probe = false;
        // What was found for each arm entry of `copy`, in its order.
        std::vector<sessions::held_arm> arms;
    };
    replay_state replay;
};

class command_processor {
public:
    using session_command_buffer = service::session_command_buffer;
    using session_ptr = std::shared_ptr<sessions::session>;
    using buffer_ptr = std::shared_ptr<session_command_buffer>;

    struct batch_flags {
        bool has_probe = false;
        bool has_control = false;
        bool has_other = false;
        bool probes_dropped = false;
        bool cross_dropped = false;
        bool full_state_requested = false;

        friend bool operator==(const batch_flags&, const batch_flags&) = default;
    };

    // Commands held for less than this are replayed; older ones are dropped.
    static constexpr std::int64_t k_hold_window_ns = 50'000'000;
    // Held commands a slot takes at most. A client holds one command of a
    // type per device it holds, so only a flood comes near; a batch that
    // would take the slot past it is not merged at all.
    static constexpr std::size_t k_slot_capacity = 256;

    explicit command_processor(service_context& context) noexcept : _context(context) {}

    // Registries shared by every processor. Changed only while no batch is
    // processed (module construction and destruction); a pointer added twice
    // is called twice, and remove takes out every copy.
    static void add_command_preprocessor_plugin(command_preprocessor_plugin* plugin);
    static void remove_command_preprocessor_plugin(command_preprocessor_plugin* plugin);
    static void add_command_handler_plugin(command_handler_plugin* plugin);
    static void remove_command_handler_plugin(command_handler_plugin* plugin);
    static void add_serialization_plugin(serialization_plugin* plugin);
    static void remove_serialization_plugin(serialization_plugin* plugin);
    static const std::vector<serialization_plugin*>& serialization_plugins() noexcept;

    static batch_flags classify(const commands::system_commands& batch) noexcept;
    static void strip_control_commands(commands::system_commands& batch) noexcept;
    static void strip_probe_commands(commands::system_commands& batch) noexcept;
    // For a batch aimed at another client's session (no-op otherwise): takes
    // out the arm control commands and the profile (a client names only its
    // own application) and, unless both clients share a profile, the arms'
    // force scale and force gate too, which would change the other client's
    // forces at once. Gives the classification of what is left, with
    // `cross_dropped` when a command was taken out.
    static batch_flags strip_cross_session_commands(commands::system_commands& batch,
                                                    std::string_view sender_profile,
                                                    std::string_view target_profile) noexcept;

    // Preprocessors, session commands, device commands, module entries. While
    // the context refuses client commands nothing happens at all.
    void process_commands(const session_ptr& session, commands::system_commands& batch);
    void process_oneshot_commands(const session_ptr& session, commands::system_commands& batch);

    // Hold buffer.
    static bool should_zoh(const commands::torvik_command& c) noexcept;
    static bool should_zoh(const commands::session_command& c) noexcept;
    static bool should_zoh(const commands::sarn_grip_command& c) noexcept;
    static bool should_zoh(const commands::wireless_sarn_grip_command& c) noexcept;
    static bool should_zoh(devices::device_family family, const commands::extra_command& c);
    // Leaves `source` empty; both halves take its ids.
    static void split_oneshot_and_replayable(commands::system_commands& source,
                                             commands::system_commands& oneshot,
                                             commands::system_commands& replayable);
    batch_flags enqueue_commands(const buffer_ptr& buffer, commands::system_commands& batch,
                                 batch_flags flags);
    batch_flags enqueue_commands(const buffer_ptr& buffer, commands::system_commands& batch);
    void merge_incoming(const buffer_ptr& buffer, commands::system_commands& batch);
    // The caller holds the buffer's mutex.
    static void _merge_locked(struct session_command_buffer::slot& slot,
                              const commands::system_commands& batch);
    static bool has_recent_control(const struct session_command_buffer::slot& slot) noexcept;
    // One tick of one session: the held commands once more, each probe once.
    // False when nothing is left to hold: the buffer then leaves the replay
    // list until `claim_replay` puts it back. `now_ms` is the tick's reading
    // of the events' clock; one thread at a time replays a buffer.
    bool reapply_latest_commands(const session_ptr& session, const buffer_ptr& buffer);
    bool reapply_latest_commands(const session_ptr& session, const buffer_ptr& buffer,
                                 std::uint64_t now_ms);
    // True once after a merge gave a buffer that is off the replay list
    // something to hold: the caller then puts it on the list.
    static bool claim_replay(session_command_buffer& buffer);
    // Device entries of a slot's command maps, empty or not.
    static std::size_t held_entries(const commands::system_commands& held) noexcept;

private:
    // `process_commands`, or with `held` the replay's: its arms through what
    // was found for them before, at the tick's time.
    void apply(const session_ptr& session, commands::system_commands& batch,
               std::vector<sessions::held_arm>* held, std::uint64_t now_ms);

    service_context& _context;
};

}  // namespace korva::service
