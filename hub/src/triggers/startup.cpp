#include "triggers/startup.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "features/clutch_arm.hpp"
#include "framework/log.hpp"
#include "pie/context.hpp"
#include "service/integrations.hpp"
#include "service/service_session_settings.hpp"
#include "service/sessions.hpp"
#include "triggers/reload.hpp"
#include "util/store.hpp"

namespace device_manager::triggers {

namespace {

using framework::LogLevel;
using framework::Task;
using Json = device_manager::ordered_json;

constexpr std::string_view startup_log_target = "device_manager::triggers";
constexpr const char* experiments_key = "experimentalUiVisible";
constexpr const char* unlocked_key = "freeformUnlocked";

void startup_log(LogLevel level, const std::string& message) { framework::log_write(level, startup_log_target, message); }

std::mutex services_mutex;
std::shared_ptr<const TriggerServices> current_services = std::make_shared<const TriggerServices>(default_trigger_services());

std::shared_ptr<const TriggerServices> services() {
    std::lock_guard l(services_mutex);
    return current_services;
}

// Anything but a stored JSON true is false.
bool setting_flag(framework::AppHandle& app, const char* key) {
    const auto v = util::store::settings_value_or_default(app, key, false);
    return v.is_boolean() && v.get<bool>();
}

void push_statuses(TriggerManager& m) { m.app->emit("triggers-status-changed", to_value(m.statuses)); }

// The queued session changes and whether a runner is taking them.
struct SessionChanges {
    std::mutex mutex;
    std::deque<std::optional<StartedSession>> queue;
    bool running = false;
};
SessionChanges& session_changes() {
    static SessionChanges changes;
    return changes;
}

// Ends when the queue is empty; a frame dropped with its runtime lets the
// next change start a runner again.
Task<void> run_session_changes(framework::AppHandle& app) {
    auto& changes = session_changes();
    struct Dropped {
        SessionChanges& c;
        bool armed = true;
        ~Dropped() {
            if (!armed) return;
            std::lock_guard l(c.mutex);
            c.running = false;
        }
    } dropped{changes};
    for (;;) {
        std::optional<StartedSession> next;
        {
            std::lock_guard l(changes.mutex);
            if (changes.queue.empty()) {
                changes.running = false;
                dropped.armed = false;
                co_return;
            }
            next = std::move(changes.queue.front());
            changes.queue.pop_front();
        }
        auto evaluating = session_change_task(app, std::move(next));
        co_await std::move(evaluating);
    }
}

}  // namespace

TriggerServices default_trigger_services() {
    return {
        [] { return std::chrono::steady_clock::now(); },
        [](Summon s, framework::AppHandle& app) { return pie::context::evaluate_and_show(std::move(s), app); },
        [] { return features::clutch_arm::release_panel(); },
        TriggerSources{},
        [](framework::AppHandle& app) { return GripStream::start(app); },
    };
}

void set_trigger_services_for_test(TriggerServices s) {
    std::lock_guard l(services_mutex);
    current_services = std::make_shared<const TriggerServices>(std::move(s));
}

void reset_trigger_services_for_test() { set_trigger_services_for_test(default_trigger_services()); }

void reset_session_changes_for_test() {
    auto& changes = session_changes();
    std::lock_guard l(changes.mutex);
    changes.queue.clear();
    changes.running = false;
}

Task<void> session_change_task(framework::AppHandle& app, std::optional<StartedSession> session) {
    namespace sessions = service::sessions;
    auto fetching = service::service_session_settings::try_fetch_sessions();
    const auto fetched = co_await std::move(fetching);
    // A list that cannot be read says nothing about Zuvarave: tearing the
    // gate down on one failed request would disarm a recording in progress.
    if (!fetched) co_return;
    const auto is_freeform = [](const sessions::SessionPair& s) { return sessions::is_freeform_profile(s.second); };
    const bool live = std::any_of(fetched->begin(), fetched->end(), is_freeform);
    const auto cell = trigger_manager();
    if (!cell) co_return;
    bool was = false;
    {
        std::lock_guard l(cell->mutex);
        auto& m = cell->manager;
        was = m.freeform_live;
        if (live != was) {
            startup_log(LogLevel::Info, std::string("[triggers] freeform session ") +
                                    (live ? "started - opening gated bindings" : "ended - closing gated bindings"));
            m.freeform_live = live;
            reload_manager(m);
            push_statuses(m);
        }
    }
    if (live && !was) {
        latch_freeform_unlocked(app);
        const bool unlocked = setting_flag(app, unlocked_key);
        std::lock_guard l(cell->mutex);
        auto& m = cell->manager;
        if (unlocked != m.freeform_unlocked) {
            m.freeform_unlocked = unlocked;
            reload_manager(m);
            push_statuses(m);
        }
    } else if (was && !live) {
        app.runtime().spawn(services()->release_panel());
    }
    const auto announce = [&](const sessions::SessionPair& s) {
        app.emit("freeform-session-started", Json{{"session_id", s.first}, {"profile", s.second}});
    };
    if (session && is_freeform(*session)) {
        announce(*session);
    } else if (live && !was) {
        announce(*std::find_if(fetched->begin(), fetched->end(), is_freeform));
    }
}

Task<void> drain_summons(framework::AppHandle& app, std::shared_ptr<SummonQueue> rx, SteadyClock now, ShowSummon show) {
    // Never pruned: one entry per distinct set of roots.
    std::map<std::string, std::chrono::steady_clock::time_point> last_shown;
    for (;;) {
        auto receiving = rx->recv();
        auto received = co_await std::move(receiving);
        if (!received) co_return;
        auto summon = std::move(*received);
        const auto at = now();
        auto key = Summon::debounce_key(summon);
        const auto it = last_shown.find(key);
        if (it != last_shown.end() && at - it->second < summon_debounce) continue;
        last_shown[std::move(key)] = at;
        auto showing = show(std::move(summon), app);
        co_await std::move(showing);
    }
}

void init_trigger_manager(framework::AppHandle& app) {
    const auto s = services();
    auto cell = std::make_shared<TriggerManagerCell>(app);
    auto& m = cell->manager;
    m.experiments = setting_flag(app, experiments_key);
    m.freeform_unlocked = setting_flag(app, unlocked_key);
    m.sources = s->sources;
    m.start_grip_stream = s->start_grip_stream;
    if (!install_trigger_manager(cell)) {
        startup_log(LogLevel::Warn, "[triggers] trigger manager already initialized");
        return;
    }
    app.runtime().spawn(drain_summons(app, m.summon_tx, s->now, s->show));
    reload_triggers();
    on_session_change(app, std::nullopt);
}

void reload_triggers() {
    const auto cell = trigger_manager();
    if (!cell) return;
    std::lock_guard l(cell->mutex);
    reload_manager(cell->manager);
}

void triggers_experiments_changed(framework::AppHandle& app) {
    const bool experiments = setting_flag(app, experiments_key);
    const auto cell = trigger_manager();
    if (!cell) return;
    std::lock_guard l(cell->mutex);
    auto& m = cell->manager;
    if (experiments == m.experiments) return;
    startup_log(LogLevel::Info, std::string("[triggers] experiments ") + (experiments ? "enabled" : "disabled") + " - re-registering");
    m.experiments = experiments;
    reload_manager(m);
    push_statuses(m);
}

void latch_freeform_unlocked(framework::AppHandle& app) {
    auto store = app.stores().load("settings.json");
    if (!store) {
        startup_log(LogLevel::Warn, "[triggers] freeformUnlocked latch: settings store unavailable: " + store.error());
        return;
    }
    auto& settings = **store;
    if (settings.has(unlocked_key)) return;
    settings.set(unlocked_key, true);
    if (const auto saved = settings.save(); !saved) {
        // The key stays as it was on disk, so readers in this run see it absent too.
        settings.erase(unlocked_key);
        startup_log(LogLevel::Warn, "[triggers] freeformUnlocked latch: save failed: " + saved.error());
        return;
    }
    startup_log(LogLevel::Info, "[triggers] freeformUnlocked latched - first Zuvarave session detected");
    app.emit("freeform-unlocked", nullptr);
}

void on_session_change(framework::AppHandle& app, std::optional<StartedSession> session) {
    auto& changes = session_changes();
    {
        std::lock_guard l(changes.mutex);
        changes.queue.push_back(std::move(session));
        if (changes.running) return;
        changes.running = true;
    }
    app.runtime().spawn(run_session_changes(app));
}

void register_trigger_commands(framework::Commands& c, framework::AppHandle& app) {
    using framework::Answer;
    using framework::Args;
    using framework::Invocation;
    c.add_sync("triggers_experiments_changed", [&app](const Args&, const Invocation&) -> Answer {
        triggers_experiments_changed(app);
        return Json(nullptr);
    });
    c.add_async("triggers_registration_status",
                [](Args, Invocation) -> Task<Answer> { co_return to_value(current_statuses()); });
    c.add_async("pie_reload_config", [&app](Args, Invocation) -> Task<Answer> {
        service::integrations::reload_triggers(app);
        co_return Json(nullptr);
    });
}

}  // namespace device_manager::triggers
