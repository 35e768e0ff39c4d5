#include "pie/position_freeze.hpp"

#include <algorithm>

#include "features/clutch_arm.hpp"
#include "features/version_gate.hpp"
#include "framework/async.hpp"
#include "framework/log.hpp"
#include "pie/debug_list.hpp"
#include "service/json_text.hpp"
#include "service/service_management.hpp"
#include "service/service_session_settings.hpp"
#include "util/strings.hpp"

namespace device_manager::pie::position_freeze {

using framework::LogLevel;
using framework::Task;
using Json = device_manager::ordered_json;
namespace sm = service::service_management;

namespace {

constexpr std::string_view target = "device_manager::pie::position_freeze";

void log(LogLevel level, std::string_view message) { framework::log_write(level, target, message); }

struct Frozen {
    framework::AsyncMutex mutex;
    std::vector<std::string> ids;  // in freezing order, each once
};

Frozen& frozen_state() {
    static Frozen f;
    return f;
}

std::string path_of(std::string_view id) { return sm::ServicePath(navigation_route).query("session", id).str(); }

bool clutch_armed() { return features::clutch_arm::HOLDERS.load() != 0; }

// One pass over the listed sessions, under the lock the caller holds.
Task<std::size_t> release_listed(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    auto& ids = frozen_state().ids;
    // A session the clutch armed has the clutch's configuration now, and the
    // clutch deletes it; one it failed to arm is still ours to release. Its
    // lock is held across the deletes, so no arming lands between them.
    auto asking = features::clutch_arm::answered_sessions();
    const auto clutch = co_await std::move(asking);
    std::vector<std::string> theirs, ours;
    for (auto& id : std::exchange(ids, {}))
        (std::find(clutch.sessions.begin(), clutch.sessions.end(), id) != clutch.sessions.end() ? theirs : ours)
            .push_back(std::move(id));
    if (!theirs.empty()) log(LogLevel::Info, "[pie-freeze] clutch armed; leaving " + debug_list(theirs) + " to its hold");
    std::vector<std::string> kept;
    for (auto& id : ours) {
        auto call = sm::service_call_raw("DELETE", path_of(id), std::nullopt, timeout);
        const auto reply = co_await std::move(call);
        if (!reply) {
            log(LogLevel::Warn, "[pie-freeze] session " + id + " release failed: " + reply.error());
            kept.push_back(std::move(id));
        } else if (reply->success()) {
            log(LogLevel::Info, "[pie-freeze] session " + id + " released");
        } else if (reply->status == 404) {
            log(LogLevel::Info, "[pie-freeze] session " + id + " gone; nothing to release");
        } else {
            log(LogLevel::Warn, "[pie-freeze] session " + id + " release rejected (HTTP " + reply->status_line() + ")");
            kept.push_back(std::move(id));
        }
    }
    ids = std::move(kept);
    co_return ids.size();
}

}  // namespace

Json freeze_body() {
    // Members in key order, as every body to the service.
    return json::key_ordered({{"mode", "clutch"},
                              {"clutch", {{"engaged", true}, {"motion_scale", 0.0}, {"components", "position"}, {"force_scale", 0.0}}}});
}

Task<bool> freeze_allowed() {
    auto versioning = sm::get_service_version();
    if (!features::version_gate::passes(co_await std::move(versioning))) co_return false;
    auto experimental = sm::experimental_api_enabled();
    if (co_await std::move(experimental)) co_return true;
    auto unlocked = sm::freeform_unlocked();
    co_return co_await std::move(unlocked);
}

Task<void> freeze() {
    auto allowing = freeze_allowed();
    if (!co_await std::move(allowing)) {
        log(LogLevel::Info, "[pie-freeze] not freezing: needs a 3.5.3+ service and the experimental API (or Zuvarave)");
        co_return;
    }
    if (clutch_armed()) {
        log(LogLevel::Info, "[pie-freeze] clutch already armed by a shortcut; not freezing");
        co_return;
    }
    auto& state = frozen_state();
    auto locking = state.mutex.lock();
    auto guard = co_await std::move(locking);
    if (!OPEN.load()) co_return;
    const Json body = freeze_body();
    auto targeting = service::service_session_settings::navigation_client_targets();
    const auto ids = co_await std::move(targeting);
    for (const auto& id : ids) {
        if (std::find(state.ids.begin(), state.ids.end(), id) != state.ids.end()) continue;
        if (!OPEN.load()) break;
        auto opting = sm::enable_session_experimental(id);
        (void)co_await std::move(opting);
        auto call = sm::service_call_raw("POST", path_of(id), body);
        const auto reply = co_await std::move(call);
        if (!reply) {
            log(LogLevel::Warn, "[pie-freeze] session " + id + " failed: " + reply.error());
        } else if (reply->success()) {
            log(LogLevel::Info, "[pie-freeze] session " + id + " cursor frozen");
            state.ids.push_back(id);
        } else {
            log(LogLevel::Warn, "[pie-freeze] session " + id + " not frozen (HTTP " + reply->status_line() +
                                    "): " + util::strings::log_excerpt(reply->body));
        }
    }
}

Task<std::size_t> release_once() {
    auto locking = frozen_state().mutex.lock();
    auto guard = co_await std::move(locking);
    auto releasing = release_listed();
    co_return co_await std::move(releasing);
}

Task<void> release() {
    auto first = release_once();
    if (co_await std::move(first) == 0) co_return;
    auto retrying = features::undo::retry_on_schedule([]() -> Task<bool> {
        // Opened again: the next close releases what is still listed.
        if (OPEN.load()) co_return true;
        auto again = release_once();
        co_return co_await std::move(again) == 0;
    });
    if (co_await std::move(retrying) || features::undo::quitting()) co_return;
    auto locking = frozen_state().mutex.lock();
    auto guard = co_await std::move(locking);
    if (frozen_state().ids.empty() || OPEN.load()) co_return;
    log(LogLevel::Error, "[pie-freeze] " + debug_list(frozen_state().ids) +
                             " still clutched after 4 retries; reopening Quick Actions retries the release");
}

Task<void> release_on_exit(features::undo::ExitBudget budget) {
    OPEN = false;
    auto locking = frozen_state().mutex.lock();
    auto guard = co_await std::move(locking);
    auto releasing = release_listed(budget.left());
    const auto left = co_await std::move(releasing);
    if (budget.spent())
        log(LogLevel::Error, "[pie-freeze] exit release timed out after 2s");
    else if (left != 0)
        log(LogLevel::Error, "[pie-freeze] " + debug_list(frozen_state().ids) + " still clutched at exit");
}

std::vector<std::string> frozen() {
    auto& state = frozen_state();
    // Read between operations: tests ask only once the tasks have ended.
    if (auto guard = state.mutex.try_lock()) return state.ids;
    return {};
}

void reset_for_test() {
    if (auto guard = frozen_state().mutex.try_lock()) frozen_state().ids.clear();
}

}  // namespace device_manager::pie::position_freeze
