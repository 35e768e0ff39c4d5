#pragma once

// The trigger manager's life around its reload: creation at start-up with
// its summon drain, the gating inputs (the experiments preference, live
// Zuvarave sessions, the Zuvarave latch in "settings.json"), and the pages'
// trigger commands.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "framework/app_handle.hpp"
#include "framework/commands.hpp"
#include "framework/runtime.hpp"
#include "triggers/manager.hpp"

namespace device_manager::triggers {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
using ShowSummon = std::function<framework::Task<void>(Summon, framework::AppHandle&)>;

// A summon is dropped this soon after the last shown one of the same key.
inline constexpr std::chrono::milliseconds summon_debounce{400};

// What the manager's tasks reach outside of it; tests put stand-ins here.
struct TriggerServices {
    SteadyClock now;
    ShowSummon show;
    std::function<framework::Task<void>()> release_panel;
    TriggerSources sources;
    std::function<GripStream(framework::AppHandle&)> start_grip_stream;
};
TriggerServices default_trigger_services();
// Tests: services of their own for the next manager and tasks (the defaults after `reset`).
void set_trigger_services_for_test(TriggerServices services);
void reset_trigger_services_for_test();
// Tests: forgets session changes still queued by an application that is gone.
void reset_session_changes_for_test();

// One summon at a time, in sending order; never ends while the queue lives.
framework::Task<void> drain_summons(framework::AppHandle& app, std::shared_ptr<SummonQueue> rx, SteadyClock now,
                                    ShowSummon show);

void init_trigger_manager(framework::AppHandle& app);
// Nothing without a manager.
void reload_triggers();
void triggers_experiments_changed(framework::AppHandle& app);
void latch_freeform_unlocked(framework::AppHandle& app);

// (session id, profile) of a session that started.
using StartedSession = std::pair<std::string, std::string>;
// Queues one evaluation of the live sessions and returns at once; the
// evaluations run one after another in arrival order, each asking the
// service when it runs, so the gate ends matching the last answer.
void on_session_change(framework::AppHandle& app, std::optional<StartedSession> session);
// One evaluation: asks the service for its sessions and opens or closes the
// Zuvarave gate, latches the first Zuvarave session and announces it.
framework::Task<void> session_change_task(framework::AppHandle& app, std::optional<StartedSession> session);

// "triggers_experiments_changed", "triggers_registration_status", "pie_reload_config".
void register_trigger_commands(framework::Commands& commands, framework::AppHandle& app);

}  // namespace device_manager::triggers
