#include "features/slow_motion.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "features/clutch_arm.hpp"
#include "features/force_scale.hpp"
#include "features/navigation_replies.hpp"
#include "features/scale_replies.hpp"
#include "features/undo.hpp"
#include "features/version_gate.hpp"
#include "framework/log.hpp"
#include "framework/runtime_current.hpp"
#include "service/service_management.hpp"
#include "service/service_session_settings.hpp"

namespace device_manager::features::slow_motion {

std::atomic<bool> ENGAGED{false};
std::atomic<std::uint8_t> MODE{Idle};
std::atomic<std::uint64_t> SAVED_FORCE_SCALE_BITS{0};
std::atomic<std::uint64_t> ENGAGED_FORCE_SCALE_BITS{0};

namespace {

using framework::LogLevel;
using framework::Task;
namespace sm = service::service_management;

constexpr std::string_view log_target = "device_manager::features::slow_motion";

void log(LogLevel level, const std::string& message) { framework::log_write(level, log_target, message); }

std::atomic<framework::AppHandle*> APP{nullptr};

struct SessionHold {
    std::string session_id;
    double saved_scale = 1.0;
    double target_scale = 1.0;
    double effective_scale = 1.0;
};

// What a release could not put back: retried on the schedule, taken over by
// the next engage (whose saved scales they are), and put back at exit.
struct Pending {
    std::mutex mutex;
    std::map<std::string, double> scales;
    std::optional<double> gain;
};
Pending& pending() {
    static Pending p;
    return p;
}

double bits_to(std::uint64_t bits) { return std::bit_cast<double>(bits); }
std::uint64_t to_bits(double v) { return std::bit_cast<std::uint64_t>(v); }

std::string session_path(std::string_view route, std::string_view id) {
    return sm::ServicePath(route).query("session", id).str();
}

enum class Patched { Landed, Gone, Failed };

Task<Patched> patch_workspace_scale(std::string id, double scale,
                                    std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    auto path = sm::ServicePath("*torvik/0/state/transform").query("session", id).query("preserve_cursor", "true").str();
    device_manager::ordered_json body = {{"preserve_cursor", true}, {"transform", {{"scale", {{"x", scale}, {"y", scale}, {"z", scale}}}}}};
    auto patching = sm::service_call_raw("PATCH", std::move(path), std::move(body), timeout);
    const auto reply = co_await std::move(patching);
    if (!reply) {
        log(LogLevel::Error, "[slow-motion] session " + id + " workspace scale transport error: " + reply.error());
        co_return Patched::Failed;
    }
    if (!reply->success()) {
        log(LogLevel::Error,
            "[slow-motion] session " + id + " workspace scale rejected (HTTP " + reply->status_line() +
                "): " + navigation_replies::body_excerpt(reply->body));
        // The session has ended: nothing is left to put back.
        co_return reply->status == 404 ? Patched::Gone : Patched::Failed;
    }
    log(LogLevel::Info, fmt::format("[slow-motion] session {} workspace scale → {:.3f}", id, scale));
    co_return Patched::Landed;
}

// Puts back every pending scale and the pending gain once; true when nothing
// is left.
Task<bool> restore_pending(std::optional<std::chrono::milliseconds> timeout) {
    std::map<std::string, double> scales;
    std::optional<double> gain;
    {
        std::lock_guard l(pending().mutex);
        scales.swap(pending().scales);
        gain = std::exchange(pending().gain, std::nullopt);
    }
    std::map<std::string, double> failed;
    for (const auto& [id, scale] : scales) {
        auto patching = patch_workspace_scale(id, scale, timeout);
        if (co_await std::move(patching) == Patched::Failed) failed.emplace(id, scale);
    }
    if (gain) {
        auto writing = force_scale::write_force_scale(*gain, timeout);
        if (co_await std::move(writing)) gain.reset();
    }
    std::lock_guard l(pending().mutex);
    // A newer engage or release may have added its own meanwhile; those stay.
    pending().scales.merge(failed);
    if (gain && !pending().gain) pending().gain = gain;
    co_return pending().scales.empty() && !pending().gain;
}

Task<void> retry_restores() {
    auto retrying = undo::retry_on_schedule([]() -> Task<bool> {
        // Engaged again: the next release puts them back.
        if (ENGAGED.load() || MODE.load() != Idle) co_return true;
        auto restoring = restore_pending(std::nullopt);
        co_return co_await std::move(restoring);
    });
    co_await std::move(retrying);
}

}  // namespace

// Quitting while held would leave every session slowed and the gain lowered
// for an external service that outlives the hub: put back at once, no ramp.
Task<void> undo_at_exit(undo::ExitBudget budget) {
    if (MODE.exchange(Idle) == Legacy) {
        std::map<std::string, double> taken;
        {
            std::lock_guard l(SAVED_WS_SCALE().mutex);
            taken.swap(SAVED_WS_SCALE().scales);
        }
        const double saved = bits_to(SAVED_FORCE_SCALE_BITS.load());
        std::lock_guard l(pending().mutex);
        for (auto& [id, scale] : taken) pending().scales.insert_or_assign(id, scale);
        pending().gain = saved > 0 ? saved : 1.0;
    }
    auto restoring = restore_pending(budget.left());
    if (co_await std::move(restoring)) co_return;
    std::lock_guard l(pending().mutex);
    if (!pending().scales.empty()) {
        std::string ids = "[";
        for (const auto& [id, scale] : pending().scales) {
            if (ids.size() > 1) ids += ", ";
            ids += "\"" + id + "\"";
        }
        log(LogLevel::Error, "[slow-motion] sessions " + ids + "] not restored at exit");
    }
    if (pending().gain) log(LogLevel::Error, fmt::format("[slow-motion] force scale {:.3f} not restored at exit", *pending().gain));
}

namespace {

Task<void> engage_legacy() {
    log(LogLevel::Info, "[slow-motion] engaged");
    auto reading = force_scale::read_force_scale();
    const double saved_read = co_await std::move(reading);
    // A gain a failed release never put back is the one to keep.
    std::map<std::string, double> unrestored;
    double saved = saved_read;
    {
        std::lock_guard l(pending().mutex);
        unrestored.swap(pending().scales);
        if (pending().gain) saved = *std::exchange(pending().gain, std::nullopt);
    }
    SAVED_FORCE_SCALE_BITS.store(to_bits(saved));
    auto finding = service::service_session_settings::find_active_force_sessions();
    const auto sessions = co_await std::move(finding);
    double engaged = std::clamp(saved * (engaged_effective / mount_fallback) * gain_factor, gain_min, gain_max);
    std::vector<SessionHold> holds;
    if (!sessions.empty()) {
        engaged = std::numeric_limits<double>::max();
        for (const auto& id : sessions) {
            auto mount_reading = get_scale_x(session_path("*torvik/0/config/mount", id));
            const double mount = (co_await std::move(mount_reading)).value_or(mount_fallback);
            double ws = ws_fallback;
            if (const auto it = unrestored.find(id); it != unrestored.end()) {
                ws = it->second;
            } else {
                auto ws_reading = get_scale_x(session_path("*torvik/0/state/transform", id));
                ws = (co_await std::move(ws_reading)).value_or(ws_fallback);
            }
            const double effective = mount * ws;
            const double divisor = std::max(effective, divisor_min);
            const double candidate = std::clamp(saved * (engaged_effective / divisor) * gain_factor, gain_min, gain_max);
            engaged = std::min(engaged, candidate);
            holds.push_back({id, ws, engaged_effective / mount, effective});
        }
    } else {
        log(LogLevel::Warn, "[slow-motion] no active client session — workspace scale skipped");
    }
    ENGAGED_FORCE_SCALE_BITS.store(to_bits(engaged));
    auto lowering = force_scale::set_force_scale(engaged);
    co_await std::move(lowering);
    {
        std::lock_guard l(SAVED_WS_SCALE().mutex);
        SAVED_WS_SCALE().scales.clear();
        for (const auto& h : holds) {
            SAVED_WS_SCALE().scales.insert_or_assign(h.session_id, h.saved_scale);
            log(LogLevel::Info,
                fmt::format("[slow-motion] session {} effective {:.3f} → {:.3f} (ws {:.3f} → {:.3f}); force {:.3f} → {:.3f}",
                            h.session_id, h.effective_scale, engaged_effective, h.saved_scale, h.target_scale, saved,
                            engaged));
        }
        // Sessions that are gone now keep their place in the retries.
        for (auto& [id, scale] : unrestored) SAVED_WS_SCALE().scales.emplace(id, scale);
    }
    for (const auto& h : holds) {
        auto patching = patch_workspace_scale(h.session_id, h.target_scale);
        co_await std::move(patching);
    }
    MODE.store(Legacy);
    emit_state(true);
    if (!ENGAGED.load()) {
        auto releasing = disengage();
        co_await std::move(releasing);
    }
}

Task<void> disengage_legacy() {
    log(LogLevel::Info, "[slow-motion] released — restoring");
    double saved = bits_to(SAVED_FORCE_SCALE_BITS.load());
    if (!(saved > 0)) saved = 1.0;
    double engaged = bits_to(ENGAGED_FORCE_SCALE_BITS.load());
    if (!(engaged > 0)) engaged = gain_min;
    std::map<std::string, double> taken;
    {
        std::lock_guard l(SAVED_WS_SCALE().mutex);
        taken.swap(SAVED_WS_SCALE().scales);
    }
    std::map<std::string, double> failed;
    for (const auto& [id, scale] : taken) {
        auto patching = patch_workspace_scale(id, scale);
        if (co_await std::move(patching) == Patched::Failed) failed.emplace(id, scale);
    }
    auto ramping = force_scale::ramp_force_scale(engaged, saved);
    const bool gain_landed = co_await std::move(ramping);
    emit_state(false);
    if (failed.empty() && gain_landed) co_return;
    {
        std::lock_guard l(pending().mutex);
        pending().scales.merge(failed);
        if (!gain_landed) pending().gain = saved;
    }
    if (auto* runtime = framework::current_runtime()) runtime->spawn(retry_restores());
}

}  // namespace

SavedWsScale& SAVED_WS_SCALE() {
    static SavedWsScale s;
    return s;
}

void set_app(framework::AppHandle& app) {
    framework::AppHandle* none = nullptr;
    APP.compare_exchange_strong(none, &app);
}

void emit_state(bool engaged) {
    if (auto* app = APP.load()) app->emit("slow-motion-changed", {{"engaged", engaged}});
}

Task<std::optional<double>> get_scale_x(std::string path) {
    auto getting = sm::service_call_raw("GET", std::move(path));
    const auto reply = co_await std::move(getting);
    if (!reply) co_return std::nullopt;
    co_return scale_x_of_reply(reply->body);
}

Task<void> engage() {
    auto reading = sm::get_service_version();
    const auto version = co_await std::move(reading);
    if (!version_gate::passes(version)) {
        auto legacy = engage_legacy();
        co_await std::move(legacy);
        co_return;
    }
    auto acquiring = clutch_arm::acquire_from(true, false);
    if (const auto acquired = co_await std::move(acquiring); !acquired) {
        log(LogLevel::Warn, "[slow-motion] clutch arm failed (" + acquired.error() + ") - falling back to the legacy method");
        auto legacy = engage_legacy();
        co_await std::move(legacy);
        co_return;
    }
    MODE.store(Clutch);
    emit_state(true);
    if (!ENGAGED.load()) {
        auto releasing = disengage();
        co_await std::move(releasing);
    }
}

Task<void> disengage() {
    switch (MODE.exchange(Idle)) {
    case Clutch: {
        auto releasing = clutch_arm::release();
        co_await std::move(releasing);
        emit_state(false);
        break;
    }
    case Legacy: {
        auto restoring = disengage_legacy();
        co_await std::move(restoring);
        break;
    }
    default: break;
    }
}

void reset_for_test() {
    APP = nullptr;
    ENGAGED = false;
    MODE = Idle;
    SAVED_FORCE_SCALE_BITS = 0;
    ENGAGED_FORCE_SCALE_BITS = 0;
    {
        std::lock_guard l(SAVED_WS_SCALE().mutex);
        SAVED_WS_SCALE().scales.clear();
    }
    std::lock_guard l(pending().mutex);
    pending().scales.clear();
    pending().gain.reset();
}

std::map<std::string, double> pending_restores_for_test() {
    std::lock_guard l(pending().mutex);
    return pending().scales;
}

}  // namespace device_manager::features::slow_motion
