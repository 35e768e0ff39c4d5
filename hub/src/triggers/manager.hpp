#pragma once

// The trigger manager's record, once per process behind one plain mutex,
// and the small queries other features ask of it. The reload that fills it
// and the start-up that installs it live beside it. Nothing that runs under
// the lock awaits, calls an edge sink or asks `freeform_session_live`.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "actions/action_model.hpp"
#include "framework/app_handle.hpp"
#include "pie/context_record.hpp"
#include "triggers/grip_stream.hpp"
#include "triggers/reload_plan.hpp"
#include "triggers/sources/source.hpp"
#include "triggers/trigger_model.hpp"

namespace device_manager::triggers {

// Shared by the manager and the group's edge sink.
struct GroupRuntime {
    std::vector<actions::ActionSpec> actions;  // empty when the group has pie roots
    sources::TriggerKindIndex kind = 0;
    std::atomic<bool> held{false};
};

struct Summon {
    std::vector<SummonRoot> roots;
    std::optional<std::string> device_id;
    std::optional<std::string> hold_button;
    pie::PiePlacement placement = pie::PiePlacement::Center;
    sources::TriggerKindIndex source = 0;

    // The roots' ids joined with "+"; empty without a root.
    static std::string debounce_key(const Summon& s);
};

// Unbounded, one reader: summons are shown one after another in sending order.
class SummonQueue {
public:
    void send(Summon s);
    std::optional<Summon> try_recv();
    // None once closed and empty.
    framework::Task<std::optional<Summon>> recv();
    // The manager's end: a waiting reader wakes and ends.
    void close();

private:
    std::mutex _mutex;
    std::deque<Summon> _queue;
    bool _closed = false;
    std::optional<framework::detail::Waiter> _waiter;
};

BindingStatus binding_status(std::string binding_id, std::string source, std::string state,
                             std::optional<std::string> detail = std::nullopt);

// The sources groups are registered with; tests record in their place.
struct TriggerSources {
    std::function<sources::Registered(const sources::TriggerCtx&)> register_binding =
        [](const sources::TriggerCtx& ctx) { return sources::source_for(sources::kind_index(ctx.kind)).register_binding(ctx); };
    std::function<sources::RegistrationHandle(framework::AppHandle&, const GripStream&, const std::string& button,
                                              const MultiTap&, sources::EdgeSink press, sources::EdgeSink multi_tap)>
        register_pair = [](framework::AppHandle& app, const GripStream& stream, const std::string& button,
                           const MultiTap& gesture, sources::EdgeSink press, sources::EdgeSink multi_tap) {
            return sources::register_pair(app, stream, button, gesture, std::move(press), std::move(multi_tap));
        };
};

struct TriggerManager {
    explicit TriggerManager(framework::AppHandle& a) : app(&a) {}
    // A manager that goes (only tests drop one) ends its drain.
    ~TriggerManager() { summon_tx->close(); }
    TriggerManager(const TriggerManager&) = delete;
    TriggerManager& operator=(const TriggerManager&) = delete;
    framework::AppHandle* app;
    std::optional<GripStream> grip_stream;
    std::vector<sources::RegistrationHandle> registrations;
    std::vector<std::shared_ptr<GroupRuntime>> runtimes;
    std::vector<BindingStatus> statuses;
    std::shared_ptr<SummonQueue> summon_tx = std::make_shared<SummonQueue>();
    bool grip_stream_needed = false;
    bool freeform_live = false;
    bool experiments = false;
    bool freeform_unlocked = false;
    // How a stream is started; tests point it at their own stand-ins.
    std::function<GripStream(framework::AppHandle&)> start_grip_stream = [](framework::AppHandle& a) {
        return GripStream::start(a);
    };
    TriggerSources sources;
};

struct TriggerManagerCell {
    explicit TriggerManagerCell(framework::AppHandle& app) : manager(app) {}
    std::mutex mutex;
    TriggerManager manager;
};

// Set once; false (and nothing changed) when a manager is already there.
bool install_trigger_manager(std::shared_ptr<TriggerManagerCell> cell);
// None before installation.
std::shared_ptr<TriggerManagerCell> trigger_manager();
// Tests only: forgets the installed manager.
void reset_trigger_manager_for_test();

std::vector<BindingStatus> current_statuses();
bool freeform_session_live();
bool freeform_fully_live();
// Starts the grip stream first when there is none; none without a manager.
std::optional<GripReceiver> subscribe_grip_frames();

}  // namespace device_manager::triggers
