#pragma once

// The SDF effects of every session, per arm, and their evaluation on each
// main-loop tick. The tick's mutex is taken before the listings' and before
// a session's and an arm view's; the listings' is taken before none.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <glm/vec3.hpp>

#include "core/client_reports.hpp"
#include "service/modules/sdf_hfx/sdf_hfx.hpp"
#include "service/modules/sdf_hfx/sdf_hfx_serialization.hpp"
#include "service/sessions/session_listener.hpp"

namespace korva::service::sessions {
class session;
class torvik3;
}  // namespace korva::service::sessions

namespace korva::modules::sdf_hfx {

class sdf_hfx_manager : public service::sessions::session_listener,
                        public std::enable_shared_from_this<sdf_hfx_manager> {
public:
    using session_ptr = std::shared_ptr<service::sessions::session>;
    using view_ptr = std::shared_ptr<service::sessions::torvik3>;
    // Steady nanoseconds.
    using clock = std::int64_t (*)() noexcept;

    struct tick_entry {
        std::uint32_t group = 0;    // the arm's, counted by the collect
        sdf_hfx* stored = nullptr;  // valid while the store's revision holds
        std::uint32_t session_id = 0;
        std::string device_id;
        std::string hfx_id;
        glm::vec3 cursor{0.f};  // workspace
        sdf_hfx effect;         // a copy, evaluated in place
        cursor_force_result result;
        view_ptr device;
    };
    struct device_force_context {
        std::uint32_t session_id = 0;
        std::string device_id;
        view_ptr device;
        glm::vec3 force{0.f};  // workspace axes
        bool probe = false;
        bool drove = false;  // the force went to the arm (a probe takes no drive lock)
    };

    // What a client's input makes the store or the module report, each kind
    // at most once a second per session.
    enum class report : std::uint8_t {
        device_not_registered,
        device_not_found,
        unreadable_entry,
        zero_normal,
        update_session_missing,
        update_device_missing,
        update_effect_missing,
        removing,
        clear_session_missing,
        clear_device_missing,
        clear_effect_missing,
    };

    // A set refused by the limit: the arm, the effects the set gave it, how
    // many of the set's effects were taken before the refusal, what the
    // session would then have held on the arm, and the limit. Or refused
    // whole, reported by no one, because the session's writes had ended.
    struct refusal {
        std::string device_id;
        std::size_t sent = 0;
        std::size_t kept = 0;
        std::size_t would_hold = 0;
        std::size_t limit = 0;
        bool gone = false;
        std::string text() const;
        // As the client is answered: refused, or partly when some were kept.
        std::string answer() const;
    };
    using set_result = std::optional<refusal>;

    // Always owned by a shared pointer: it subscribes to sessions through it.
    explicit sdf_hfx_manager(clock now_ns = nullptr);

    // Every change a session makes is made under its write hold, and
    // refused once its writes have ended: sets answer `gone`, updates false.
    // Both forms refuse, whole, a set that would leave the session more
    // effects on the arm than `features/sdf/max_count` (0: no limit). What
    // other sessions hold on the arm never counts: each has its own limit.
    // The refusal is returned every time; its invalid-value event, naming
    // the session and the arm, goes out once a second per session and arm
    // with the count held back since.
    set_result set(const session_ptr& session, const view_ptr& view, sdf_hfx effect, space s);
    set_result set(const session_ptr& session, const view_ptr& view,
                   std::vector<sdf_hfx> effects, space s);
    bool update(const session_ptr& session, const view_ptr& view, const sdf_hfx_patch& patch,
                space s);
    // Single sets and updates in order under one lock: a client's thousands
    // of entries in one request then cost the tick one wait, not thousands.
    // The first effect the limit refuses ends the set: it and those after
    // it are not taken.
    using placed_effect = std::pair<view_ptr, sdf_hfx>;
    set_result set(const session_ptr& session, std::vector<placed_effect> effects, space s);
    bool update(const session_ptr& session, const view_ptr& view,
                std::span<const sdf_hfx_patch> patches, space s);
    // Patches of one arm as they are read: the ids the arm holds are looked
    // up once, before, so that the list is read without the lock. The
    // patches of held effects are then applied in order under one lock;
    // those of any other id only add to one report. Thousands of unknown ids
    // thus build no list, hold the tick for no look-up and format one line.
    class update_batch {
    public:
        void add(const sdf_hfx_patch& patch);

    private:
        friend class sdf_hfx_manager;
        report missing_kind = report::update_effect_missing;
        std::unordered_set<std::string> held;
        std::vector<sdf_hfx_patch> kept;
        std::string first_missing;
        std::size_t missing = 0;
    };
    update_batch begin_update(std::uint32_t session_id, const std::string& device_id) const;
    bool update(const session_ptr& session, const view_ptr& view, const update_batch& batch,
                space s);
    // An empty, "*" or "all" device or effect id is every one of that level.
    // Given the session, its reports leave no gate behind once it stopped.
    bool clear(std::uint32_t session_id, std::string device_id, std::string hfx_id);
    bool clear(const service::sessions::session& session, std::string device_id,
               std::string hfx_id);
    void clear_all();

    bool exists(std::uint32_t session_id, const std::string& device_id,
                const std::string& hfx_id) const;
    // Copies; the three first throw std::out_of_range for a missing key.
    // Only the first reads the evaluation state; the others read listings.
    sdf_hfx get_effect(std::uint32_t session_id, const std::string& device_id,
                       const std::string& hfx_id) const;
    device_sdf_map get_effects(std::uint32_t session_id, const std::string& device_id) const;
    session_sdf_map get_effects(std::uint32_t session_id) const;
    all_sdf_map get_effects() const;
    std::optional<session_sdf_map> try_get_effects(std::uint32_t session_id) const;
    session_map get_sessions() const;
    // Only that session's entry.
    session_map get_sessions(std::uint32_t session_id) const;

    // Listings never take the tick's lock: each session's effects are a map
    // replaced whole on every change of them, handed out as it is. The
    // session's, when it holds effects on some arm (an arm may hold none).
    std::optional<held_session> listed(std::uint32_t session_id) const;
    // Every session's, by id, gathered a few at a time: a change that comes
    // in meanwhile waits for a few pointer copies, never for the whole.
    std::vector<held_session> listed() const;
    // Those the selector may match: a session named by its id alone.
    std::vector<held_session> listed(const service::sessions::session_selector& selector) const;

    // Held, the tick and every change of the store wait.
    std::unique_lock<std::mutex> hold_tick_lock_for_test() const {
        return std::unique_lock(_mutex);
    }

    // A session entry's refusal, told in the session's next reply; refusals
    // kept for an earlier reply are dropped.
    void keep_for_reply(const service::sessions::session& session, refusal refused);
    std::vector<refusal> refusals_for_reply(const service::sessions::session& session) const;

    void set_state_output_enabled(const service::sessions::session& session, bool enabled);
    bool is_state_output_enabled(std::uint32_t session_id, bool fallback) const;

    // Main-loop thread only.
    void tick();
    // The arms the last tick handed a force or a probe, in order.
    std::span<const device_force_context> last_contexts() const noexcept {
        return {_contexts.data(), _context_count};
    }

    // Told by each session the store holds effects of, and by both session
    // managers of every session (those refused before they held any
    // included): whatever the store kept for the session goes.
    void on_session_stop(const std::uint32_t& session_id) override;

    // Whether a report of this kind for the session may go out now;
    // `suppressed` is how many were held back since the last one.
    // `calls` reports at once count as that many. Given by id, a session
    // stopping meanwhile may leave its gate to the table's bound.
    bool pass_report(report kind, const service::sessions::session& session,
                     std::uint32_t& suppressed, std::size_t calls = 1);
    bool pass_report(report kind, std::uint32_t session_id, std::uint32_t& suppressed,
                     std::size_t calls = 1);

    // What the store keeps for sessions beside their effects: report gates,
    // and the entries of replies and output switches.
    struct kept_counts {
        std::size_t report_gates = 0;
        std::size_t refusal_gates = 0;
        std::size_t session_entries = 0;
    };
    kept_counts kept_for_test() const;

private:
    void subscribe_no_lock(const session_ptr& session);
    set_result set_no_lock(const session_ptr& session, const view_ptr& view, sdf_hfx effect,
                           space s);
    // Kept in step with every change: the session is among the arm's
    // holders while it holds effects on the arm.
    void hold_no_lock(std::uint32_t session_id, const std::string& device_id,
                      device_sdf_map& effects);
    void release_no_lock(std::uint32_t session_id, const std::string& device_id);
    // The session's listing made anew from what it holds, after a change.
    // Costs what the session holds, never what the others do.
    void relist_no_lock(std::uint32_t session_id);
    void update_no_lock(const session_ptr& session, const view_ptr& view,
                        const sdf_hfx_patch& patch, space s);
    // The created or updated event and the log line of a stored effect.
    static void announce(std::uint32_t session_id, const std::string& device_id,
                         const sdf_hfx& stored, bool inserted);
    // Defaults, the workspace and the distance function.
    static void prepare(const view_ptr& view, sdf_hfx& effect, space s);
    std::uint64_t now_ms() const noexcept;
    // A set of `sent` effects, the first on that arm, refused whole because
    // the session's writes had ended.
    static refusal gone(std::string device_id, std::size_t sent);
    // `count` patches of effects the store lacks, the first of them `hfx_id`.
    void report_missing_update(const service::sessions::session& session,
                               const std::string& device_id, report kind,
                               std::string_view hfx_id, std::size_t count);
    void report_refusal(const service::sessions::session& session, const refusal& refused);
    // Who: the session, or its id.
    template <class Who>
    bool pass_report_of(report kind, const Who& who, std::uint32_t& suppressed,
                        std::size_t calls);
    template <class Who>
    bool clear_reported(const Who& who, std::uint32_t session_id, std::string device_id,
                        std::string hfx_id);

    clock _now_ns;
    mutable std::mutex _mutex;
    all_sdf_map _effects;
    session_map _sessions;
    std::unordered_map<std::string, double> _zero_force_time;  // seconds, per arm
    // What listings and replies read; the tick never takes it.
    mutable std::mutex _listing_mutex;
    std::map<std::uint32_t, held_session> _listed;
    // What a session's entries left for its replies, until it stops: its
    // output switch, and a refused entry's answer for the reply counted
    // `reply`. Made only under the session's write hold (its stop erases it
    // after); sessions gone without a stop are swept out once
    // `k_session_entries` are held.
    struct session_entry {
        std::weak_ptr<const service::sessions::session> session;
        std::optional<bool> state_output;
        std::uint64_t reply = 0;
        std::vector<refusal> refused;  // the last per arm
    };
    static constexpr std::size_t k_session_entries = 1024;
    // The caller holds the session's write hold and the listings' lock.
    session_entry& session_entry_no_lock(const service::sessions::session& session);
    std::unordered_map<std::uint32_t, session_entry> _session_entries;
    core::client_report_gates<report> _report_gates;
    core::client_report_gates<std::string> _refusal_gates;  // by session and arm
    // Scratch of the tick: elements and their texts keep their capacity.
    std::vector<tick_entry> _entries;
    std::size_t _entry_count = 0;
    std::vector<device_force_context> _contexts;
    std::size_t _context_count = 0;
    std::optional<std::int64_t> _last_time_ns;
    // The sessions that hold effects on each arm. Only one session of a
    // manager drives an arm at a time, and only its effects are evaluated:
    // each tick looks at the arm's drivers of the last tick and at
    // `k_waiting_looks` of the others in turn, so that however many
    // sessions hold effects on the arm, they cost the tick the same.
    static constexpr std::size_t k_waiting_looks = 2;
    struct holder {
        std::weak_ptr<service::sessions::session> session;
        device_sdf_map* effects = nullptr;
    };
    struct arm_holders {
        std::unordered_map<std::uint32_t, holder> by_session;
        std::vector<std::uint32_t> order;    // by the time each came
        std::vector<std::uint32_t> drivers;  // the sessions the last tick drove it for
        std::size_t next = 0;                // in `order`, the next waiting one to look at
    };
    std::unordered_map<std::string, arm_holders> _arms;
    // One tick's look at a holder: its force context, or none.
    void visit_no_lock(std::uint32_t session_id, const std::string& device_id,
                       const holder& held, std::uint32_t& group, bool synced);
    // Bumped by every change of the store, under the mutex.
    std::uint64_t _revision = 0;
    std::uint64_t _collected_revision = 0;
    // The revision the last write-back left every copy equal to its effect.
    std::optional<std::uint64_t> _synced_revision;
};

}  // namespace korva::modules::sdf_hfx
