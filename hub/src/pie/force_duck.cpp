#include "pie/force_duck.hpp"

#include <algorithm>

#include "framework/ordered_json.hpp"

#include "features/version_gate.hpp"
#include "framework/async.hpp"
#include "framework/log.hpp"
#include "pie/debug_list.hpp"
#include "service/service_management.hpp"
#include "service/service_session_settings.hpp"

namespace device_manager::pie::force_duck {

using framework::LogLevel;
using framework::Task;
using Json = device_manager::ordered_json;
namespace sm = service::service_management;

namespace {

constexpr std::string_view target = "device_manager::pie::force_duck";

void log(LogLevel level, std::string_view message) { framework::log_write(level, target, message); }

struct State {
    framework::AsyncMutex mutex;
    std::vector<Ducked> entries;  // in ducking order, each session once
};

State& duck_state() {
    static State s;
    return s;
}

std::string path_of(std::string_view id) { return sm::ServicePath(force_scale_route).query("session", id).str(); }

// One pass over the listed sessions, under the lock the caller holds. A
// session that answers 404 has ended; every other failure stays listed.
Task<std::size_t> restore_listed(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    auto& entries = duck_state().entries;
    std::vector<Ducked> kept;
    for (auto& entry : std::exchange(entries, {})) {
        const auto& id = entry.session_id;
        auto call = entry.saved_gain
                        ? sm::service_call_raw("POST", path_of(id), Json{{"gain", *entry.saved_gain}}, timeout)
                        : sm::service_call_raw("DELETE", path_of(id), std::nullopt, timeout);
        const auto reply = co_await std::move(call);
        if (!reply) {
            log(LogLevel::Warn, "[pie-duck] session " + id + " restore failed: " + reply.error());
            kept.push_back(std::move(entry));
        } else if (reply->success()) {
            log(LogLevel::Info, "[pie-duck] session " + id + " force scale restored");
        } else {
            log(LogLevel::Debug, "[pie-duck] session " + id + " restore skipped (HTTP " + reply->status_line() + ")");
            if (reply->status != 404) kept.push_back(std::move(entry));
        }
    }
    entries = std::move(kept);
    co_return entries.size();
}

Task<std::size_t> restore_once() {
    auto locking = duck_state().mutex.lock();
    auto guard = co_await std::move(locking);
    auto restoring = restore_listed();
    co_return co_await std::move(restoring);
}

std::vector<std::string> ids_of(const std::vector<Ducked>& entries) {
    std::vector<std::string> ids;
    for (const auto& e : entries) ids.push_back(e.session_id);
    return ids;
}

}  // namespace

Task<std::optional<double>> read_gain(std::string session_id) {
    auto call = sm::service_call_raw("GET", path_of(session_id));
    const auto reply = co_await std::move(call);
    if (!reply) co_return std::nullopt;
    co_return gain_of_reply(reply->status, reply->body);
}

Task<void> duck() {
    auto versioning = sm::get_service_version();
    if (!features::version_gate::passes(co_await std::move(versioning))) co_return;
    auto& state = duck_state();
    auto locking = state.mutex.lock();
    auto guard = co_await std::move(locking);
    if (!PIE_OPEN.load()) co_return;
    const Json body = {{"gain", 0.0}};
    auto finding = service::service_session_settings::find_active_force_sessions();
    const auto ids = co_await std::move(finding);
    for (const auto& id : ids) {
        const bool listed = std::any_of(state.entries.begin(), state.entries.end(),
                                        [&](const Ducked& d) { return d.session_id == id; });
        if (listed) continue;
        if (!PIE_OPEN.load()) break;
        auto reading = read_gain(id);
        const auto saved = co_await std::move(reading);
        auto call = sm::service_call_raw("POST", path_of(id), body);
        const auto reply = co_await std::move(call);
        if (!reply) {
            log(LogLevel::Warn, "[pie-duck] session " + id + " failed: " + reply.error());
        } else if (reply->success()) {
            log(LogLevel::Info, "[pie-duck] session " + id + " force scale → 0");
            state.entries.push_back({id, saved});
        } else {
            log(LogLevel::Debug, "[pie-duck] session " + id + " not ducked (HTTP " + reply->status_line() + ")");
        }
    }
}

Task<void> restore() {
    auto first = restore_once();
    if (co_await std::move(first) == 0) co_return;
    auto retrying = features::undo::retry_on_schedule([]() -> Task<bool> {
        // Opened again: the next close restores what is still listed.
        if (PIE_OPEN.load()) co_return true;
        auto again = restore_once();
        co_return co_await std::move(again) == 0;
    });
    if (co_await std::move(retrying) || features::undo::quitting()) co_return;
    auto locking = duck_state().mutex.lock();
    auto guard = co_await std::move(locking);
    if (duck_state().entries.empty() || PIE_OPEN.load()) co_return;
    log(LogLevel::Error, "[pie-duck] " + debug_list(ids_of(duck_state().entries)) +
                             " still ducked after 4 retries; the next close retries the restore");
}

Task<void> restore_on_exit(features::undo::ExitBudget budget) {
    PIE_OPEN = false;
    auto locking = duck_state().mutex.lock();
    auto guard = co_await std::move(locking);
    auto restoring = restore_listed(budget.left());
    if (co_await std::move(restoring) != 0)
        log(LogLevel::Error, "[pie-duck] " + debug_list(ids_of(duck_state().entries)) + " still ducked at exit");
}

std::vector<Ducked> ducked() {
    if (auto guard = duck_state().mutex.try_lock()) return duck_state().entries;
    return {};
}

void reset_for_test() {
    if (auto guard = duck_state().mutex.try_lock()) duck_state().entries.clear();
}

}  // namespace device_manager::pie::force_duck
