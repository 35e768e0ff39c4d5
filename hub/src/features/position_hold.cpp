#include "features/position_hold.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "features/clutch_arm.hpp"
#include "features/navigation_replies.hpp"
#include "features/version_gate.hpp"
#include "framework/log.hpp"
#include "service/service_management.hpp"

namespace device_manager::features::position_hold {

std::atomic<std::uint8_t> KEY_OWNER{no_owner};
std::atomic<std::uint8_t> ENGAGED_BY{no_owner};
std::atomic<bool> PIE_LATCHED{false};

namespace {

using framework::LogLevel;
using framework::Task;
namespace sm = service::service_management;

constexpr std::string_view log_target = "device_manager::features::position_hold";

void log(LogLevel level, std::string_view message) { framework::log_write(level, log_target, message); }

// The hold flag as this hub left it: set by a request of ours that landed and
// not yet cleared by one. Each set counts, so a clear retried from an older
// hold stops once a newer hold is engaged.
std::atomic<bool> flag_set{false};
std::atomic<std::uint64_t> sets{0};

Task<bool> clutch_route() { co_return version_gate::passes(co_await sm::get_service_version()); }

Task<Expected<bool>> send_hold(bool held, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    const std::string method = held ? "POST" : "DELETE";
    // Built before the co_await: gcc 12 destroys a conditional's temporary it
    // never constructed when the conditional sits in the awaited call.
    std::string route(hold_route);
    std::optional<device_manager::ordered_json> body;
    if (held) body = device_manager::ordered_json::object();
    auto reply = co_await sm::service_call_raw(method, std::move(route), std::move(body), timeout);
    if (!reply) {
        log(LogLevel::Error, "[position-hold] hold " + method + " transport error: " + reply.error());
        co_return Expected<bool>::failure(reply.error());
    }
    if (!reply->success()) {
        log(LogLevel::Error, "[position-hold] hold " + method + " rejected (HTTP " + reply->status_line() +
                                 "): " + navigation_replies::body_excerpt(reply->body));
        co_return Expected<bool>::failure("hold " + method + " rejected (HTTP " + reply->status_line() + ")");
    }
    if (held) sets.fetch_add(1);
    flag_set.store(held);
    clutch_arm::announce_navigation_armed(held);
    log(LogLevel::Info, held ? "[position-hold] requested hold \u2014 button A now drives the navigation clutch"
                             : "[position-hold] released hold \u2014 button A now no longer drives the navigation clutch");
    co_return held;
}

Task<void> retry_clear(std::uint64_t generation) {
    auto attempt = [generation]() -> Task<bool> {
        // A hold engaged since: the flag is wanted again.
        if (sets.load() != generation || !flag_set.load()) co_return true;
        co_return static_cast<bool>(co_await send_hold(false));
    };
    co_await undo::retry_on_schedule(attempt);
}

}  // namespace

Task<Expected<bool>> legacy_set(bool held) {
    auto r = co_await send_hold(held);
    if (!held && !r && flag_set.load())
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor, retry_clear(sets.load()),
                              boost::asio::detached);
    co_return r;
}

Task<void> on_pressed(bool clutch_navigation, std::uint8_t owner) {
    const char* action = clutch_navigation ? "clutchNavigation" : "workspaceClutch";
    std::optional<std::string> failed;
    if (co_await clutch_route()) {
        auto armed = co_await clutch_arm::acquire_from(!clutch_navigation, false);
        if (!armed) failed = armed.error();
    } else if (clutch_navigation) {
        failed = "clutch navigation needs a 3.5.3+ service (no legacy hold fallback)";
    } else {
        auto held = co_await legacy_set(true);
        if (!held) failed = held.error();
    }
    if (failed) {
        log(LogLevel::Warn, std::string("[position-hold] ") + action + " arm failed: " + *failed);
        co_return;
    }
    ENGAGED_BY.store(owner);
    // Released while the engage ran: that release found nothing to end.
    if (KEY_OWNER.load() != owner) co_await disengage(clutch_navigation);
}

Task<void> disengage(bool clutch_navigation) {
    auto owner = clutch_navigation ? clutch_navigation_owner : workspace_clutch_owner;
    if (!ENGAGED_BY.compare_exchange_strong(owner, no_owner)) co_return;
    if (clutch_navigation || co_await clutch_route()) {
        co_await clutch_arm::release();
        co_return;
    }
    auto cleared = co_await legacy_set(false);
    if (!cleared) log(LogLevel::Warn, "[position-hold] hold release failed: " + cleared.error());
}

Task<Expected<bool>> toggle() {
    if (co_await clutch_route()) {
        if (PIE_LATCHED.load()) {
            co_await clutch_arm::release();
            PIE_LATCHED.store(false);
            co_return false;
        }
        auto armed = co_await clutch_arm::acquire_from(true, false);
        if (!armed) co_return Expected<bool>::failure(armed.error());
        PIE_LATCHED.store(true);
        co_return true;
    }
    auto reply = co_await sm::service_call_raw("GET", std::string(hold_route));
    const auto held = navigation_replies::toggled_hold(reply ? std::optional<std::string_view>(reply->body) : std::nullopt);
    co_return co_await legacy_set(held);
}

Task<void> undo_at_exit(undo::ExitBudget budget) {
    if (!flag_set.load()) co_return;
    auto cleared = co_await send_hold(false, budget.left());
    if (!cleared) log(LogLevel::Error, "[position-hold] hold still set at exit: " + cleared.error());
}

void reset_for_test() {
    KEY_OWNER.store(no_owner);
    ENGAGED_BY.store(no_owner);
    PIE_LATCHED.store(false);
    flag_set.store(false);
}

}  // namespace device_manager::features::position_hold
