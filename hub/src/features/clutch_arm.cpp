#include "features/clutch_arm.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "features/navigation_replies.hpp"
#include "framework/async.hpp"
#include "framework/log.hpp"
#include "framework/runtime_current.hpp"
#include "hid/dsl/condition_parser.hpp"
#include "service/service_management.hpp"
#include "service/service_session_settings.hpp"
#include "triggers/manager.hpp"

namespace device_manager::features::clutch_arm {

std::atomic<std::uint32_t> HOLDERS{0};
std::atomic<bool> ARMED_FULL{false};
std::atomic<bool> PANEL_HELD{false};
std::atomic<bool> PANEL_ENGAGED{false};
std::atomic<bool> HOLD_DOWN{false};
std::atomic<bool> SAVE_DOWN{false};
std::atomic<bool> ENGAGED_ANNOUNCED{false};
std::atomic<bool> ANNOUNCED{false};

namespace {

using framework::LogLevel;
using framework::OneShot;
using framework::Task;
using service::session_socket::StopWatch;
namespace sm = service::service_management;

constexpr std::string_view log_target = "device_manager::features::clutch_arm";
constexpr std::chrono::milliseconds resubscribe_pause{500};

void log(LogLevel level, std::string_view message) { framework::log_write(level, log_target, message); }

struct ArmedRecord {
    std::vector<std::string> sessions;  // in arming order
    Body body = Body::none;
    // Disarms that did not land; retried until they do or the schedule ends.
    std::vector<std::string> stranded;
    bool retrying = false;
    std::vector<std::string> disarmed_at_exit;
};

framework::AsyncMutex ARMED;
ArmedRecord armed_record;

std::atomic<framework::AppHandle*> APP{nullptr};

// A running grip watch: aborted by firing its stop and waking its receive.
struct Watch {
    std::shared_ptr<OneShot> stop = std::make_shared<OneShot>();
    std::mutex mutex;
    std::optional<triggers::GripChannel::Interrupter> interrupter;

    void abort() {
        stop->fire();
        std::lock_guard l(mutex);
        if (interrupter) interrupter->interrupt();
    }
};

std::mutex GRIP_WATCH;
std::shared_ptr<Watch> grip_watch_handle;

void emit(const std::string& event, const device_manager::ordered_json& payload) {
    auto* app = APP.load();
    if (!app) return;
    try {
        app->emit(event, payload);
    } catch (...) {
        // A page that cannot take the event misses it; the flags still hold the state.
    }
}

const char* body_word(Body b) { return b == Body::full ? "full" : "freeze"; }

std::string session_path(std::string_view session) {
    return sm::ServicePath(navigation_route).query("session", session).str();
}

enum class Disarm { released, gone, failed };

// One DELETE of a session's navigation, logged as a release.
Task<Disarm> disarm(const std::string& session, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    auto reply = co_await sm::service_call_raw("DELETE", session_path(session), std::nullopt, timeout);
    if (!reply) {
        log(LogLevel::Warn, "[clutch-arm] session " + session + " release failed: " + reply.error());
        co_return Disarm::failed;
    }
    if (reply->success()) {
        log(LogLevel::Info, "[clutch-arm] session " + session + " released");
        co_return Disarm::released;
    }
    log(LogLevel::Warn, "[clutch-arm] session " + session + " release rejected (HTTP " + reply->status_line() + ")");
    // 404: the service has no navigation there any more.
    co_return reply->status == 404 ? Disarm::gone : Disarm::failed;
}

void strand(std::string session) {
    auto& s = armed_record.stranded;
    if (std::find(s.begin(), s.end(), session) == s.end()) s.push_back(std::move(session));
}

// Under `ARMED`: one more try for every stranded session.
Task<void> retry_stranded_locked() {
    auto pending = std::exchange(armed_record.stranded, {});
    for (auto& s : pending)
        if (co_await disarm(s) == Disarm::failed) strand(std::move(s));
}

Task<void> retry_stranded_on_schedule() {
    auto attempt = []() -> Task<bool> {
        auto guard = co_await ARMED.lock();
        co_await retry_stranded_locked();
        co_return armed_record.stranded.empty();
    };
    const bool landed = co_await undo::retry_on_schedule(attempt);
    auto guard = co_await ARMED.lock();
    armed_record.retrying = false;
    if (landed || undo::quitting()) co_return;
    for (const auto& s : armed_record.stranded)
        log(LogLevel::Error, "[clutch-arm] " + hid::dsl::debug_quote(s) + " still armed after " +
                                 std::to_string(undo::retry_pauses.size()) + " retries");
}

// Under `ARMED`: starts the schedule unless one runs or nothing is stranded.
void schedule_retries_locked(const boost::asio::any_io_executor& ex) {
    if (armed_record.stranded.empty() || armed_record.retrying || undo::quitting()) return;
    armed_record.retrying = true;
    boost::asio::co_spawn(ex, retry_stranded_on_schedule(), boost::asio::detached);
}

void drop_from_stranded(std::string_view session) { std::erase(armed_record.stranded, session); }

Task<void> grip_watch(std::shared_ptr<Watch> watch) {
    auto watching = StopWatch::watch(watch->stop);
    const auto stop = co_await std::move(watching);
    const auto clock = undo::clock();
    while (!stop->fired()) {
        auto rx = triggers::subscribe_grip_frames();
        if (!rx) {
            auto pausing = clock->sleep(resubscribe_pause, *stop);
            if (co_await std::move(pausing)) co_return;
            continue;
        }
        {
            std::lock_guard l(watch->mutex);
            watch->interrupter = rx->interrupter();
        }
        if (stop->fired()) co_return;
        bool previous_engaged = false;
        for (;;) {
            auto receiving = rx->recv();
            auto r = co_await std::move(receiving);
            using Kind = triggers::GripReceived::Kind;
            if (r.kind == Kind::Interrupted || stop->fired()) co_return;
            if (r.kind == Kind::Lagged) continue;
            if (r.kind == Kind::Closed) {
                HOLD_DOWN.store(false);
                SAVE_DOWN.store(false);
                refresh_engaged();
                break;
            }
            bool hold = false, save = false;
            if (r.value)
                for (const auto& reading : *r.value) {
                    hold = hold || reading.buttons.b;
                    save = save || reading.buttons.a;
                }
            if (HOLD_DOWN.exchange(hold) != hold) refresh_engaged();
            const bool save_before = SAVE_DOWN.exchange(save);
            const bool held = HOLDERS.load() > 0;
            const bool engaged = held && (PANEL_ENGAGED.load() || hold);
            if (held && save && !save_before && !ARMED_FULL.load() && previous_engaged && engaged)
                emit("clutch-save-requested", nullptr);
            previous_engaged = engaged;
        }
        {
            std::lock_guard l(watch->mutex);
            watch->interrupter.reset();
        }
        rx.reset();
        auto pausing = clock->sleep(resubscribe_pause, *stop);
        if (co_await std::move(pausing)) co_return;
    }
}

// Under `ARMED`: the state after the last holder left.
void disarmed_locked() {
    armed_record.body = Body::none;
    PANEL_ENGAGED.store(false);
    stop_grip_watch();
    refresh_engaged();
    announce_navigation_armed(false);
}

}  // namespace

void set_app_handle(framework::AppHandle& app) {
    framework::AppHandle* none = nullptr;
    APP.compare_exchange_strong(none, &app);
}

device_manager::ordered_json arm_body(bool full, bool engaged) {
    auto inputs = device_manager::ordered_json::array({{{"path", "b"}, {"prevent_default", true}}});
    if (full)
        inputs.push_back({{"path", "a"},
                          {"prevent_default", false},
                          {"settings", {{"motion_scale", 0.2}, {"force_scale", 0.8}}}});
    device_manager::ordered_json clutch = device_manager::ordered_json::object();
    clutch["engaged"] = !full && engaged;
    clutch["motion_scale"] = 0.0;
    clutch["force_scale"] = 0.0;
    clutch["components"] = "position";
    clutch["inputs"] = std::move(inputs);
    device_manager::ordered_json body = device_manager::ordered_json::object();
    body["mode"] = "clutch";
    body["clutch"] = std::move(clutch);
    return body;
}

ClutchInputs clutch_inputs() { return {}; }

device_manager::ordered_json to_json(const ClutchInputs& inputs) { return {{"hold", inputs.hold}, {"save", inputs.save}}; }

Task<Done> acquire_from(bool full, bool from_panel) {
    const auto requested = full ? Body::full : Body::freeze;
    auto guard = co_await ARMED.lock();
    if (armed_record.body == requested) {
        HOLDERS.fetch_add(1);
        co_return std::monostate{};
    }
    if (armed_record.body != Body::none)
        co_return Done::failure(std::string("clutch already armed with the ") + body_word(armed_record.body) +
                                " body \u2014 release it before arming " + body_word(requested));

    const bool experiments = co_await sm::experiments_enabled();
    if (from_panel && !full) {
        const bool live = triggers::freeform_session_live();
        const bool unlocked = co_await sm::freeform_unlocked();
        if (!experiments && !(live && unlocked))
            co_return Done::failure("recording a starting position needs a live Zuvarave session");
    } else {
        const bool live = triggers::freeform_fully_live();
        if (!experiments && !(!full && live))
            co_return Done::failure(full ? "the workspace clutch is an experiment \u2014 enable Experiments in Settings"
                                         : "clutch navigation needs a live Zuvarave session in the foreground (or "
                                           "Experiments enabled)");
    }

    const auto targets = co_await service::service_session_settings::navigation_client_targets();
    if (targets.empty()) co_return Done::failure("no active client session to hold");

    // Stranded sessions that are not about to be armed again get another try first.
    {
        auto pending = std::exchange(armed_record.stranded, {});
        for (auto& s : pending) {
            if (std::find(targets.begin(), targets.end(), s) != targets.end()) {
                armed_record.stranded.push_back(std::move(s));
                continue;
            }
            if (co_await disarm(s) == Disarm::failed) strand(std::move(s));
        }
    }

    const auto body = arm_body(full, from_panel);
    std::string last_error;
    for (const auto& s : targets) {
        co_await sm::enable_session_experimental(s);
        auto reply = co_await sm::service_call_raw("POST", session_path(s), body);
        if (!reply) {
            log(LogLevel::Error, "[clutch-arm] session " + s + " failed: " + reply.error());
            last_error = reply.error();
            continue;
        }
        if (reply->success()) {
            log(LogLevel::Info, full ? "[clutch-arm] session " + s + " armed - grip b holds, grip a slow motion"
                                     : "[clutch-arm] session " + s + " armed - grip b holds (pure freeze)");
            armed_record.sessions.push_back(s);
            drop_from_stranded(s);
            continue;
        }
        const auto text = navigation_replies::body_excerpt(reply->body);
        log(LogLevel::Error, "[clutch-arm] session " + s + " rejected (HTTP " + reply->status_line() + "): " + text);
        last_error = reply->body.empty() ? "clutch rejected (HTTP " + reply->status_line() + ")" : text;
    }
    if (armed_record.sessions.empty()) co_return Done::failure(last_error);

    armed_record.body = requested;
    HOLDERS.store(1);
    PANEL_ENGAGED.store(!full && from_panel);
    ARMED_FULL.store(full);
    start_grip_watch(co_await boost::asio::this_coro::executor);
    refresh_engaged();
    announce_navigation_armed(true);
    co_return std::monostate{};
}

Task<void> release() {
    auto guard = co_await ARMED.lock();
    const auto holders = HOLDERS.load();
    if (holders == 0) {
        // Nothing armed; stranded sessions still get their try.
        co_await retry_stranded_locked();
        co_return;
    }
    if (holders > 1) {
        HOLDERS.fetch_sub(1);
        co_return;
    }
    HOLDERS.store(0);
    auto sessions = std::exchange(armed_record.sessions, {});
    co_await retry_stranded_locked();
    for (auto& s : sessions)
        if (co_await disarm(s) == Disarm::failed) strand(std::move(s));
    schedule_retries_locked(co_await boost::asio::this_coro::executor);
    disarmed_locked();
}

Task<void> release_panel() {
    if (!PANEL_HELD.exchange(false)) co_return;
    PANEL_ENGAGED.store(false);
    refresh_engaged();
    co_await release();
}

Task<Done> record_start() {
    bool idle = false;
    if (!PANEL_HELD.compare_exchange_strong(idle, true)) co_return std::monostate{};
    auto armed = co_await acquire_from(false, true);
    if (!armed) PANEL_HELD.store(false);
    co_return armed;
}

void refresh_engaged() {
    const bool engaged = HOLDERS.load() > 0 && (PANEL_ENGAGED.load() || HOLD_DOWN.load());
    if (ENGAGED_ANNOUNCED.exchange(engaged) != engaged) emit("clutch-engaged-changed", engaged);
}

void announce_navigation_armed(bool armed) {
    if (ANNOUNCED.exchange(armed) != armed) emit("navigation-armed", armed);
}

void start_grip_watch(const boost::asio::any_io_executor& ex) {
    auto watch = std::make_shared<Watch>();
    // The abort fires from any worker: the watch's stop and its pauses meet
    // on one strand (of the runtime's io_context where there is one, which
    // ThreadSanitizer can follow).
    if (auto* runtime = framework::current_runtime())
        boost::asio::co_spawn(boost::asio::make_strand(runtime->io()), grip_watch(watch), boost::asio::detached);
    else
        boost::asio::co_spawn(boost::asio::make_strand(ex), grip_watch(watch), boost::asio::detached);
    std::shared_ptr<Watch> previous;
    {
        std::lock_guard l(GRIP_WATCH);
        previous = std::exchange(grip_watch_handle, std::move(watch));
        if (previous) previous->abort();
    }
}

void stop_grip_watch() {
    {
        std::lock_guard l(GRIP_WATCH);
        if (auto watch = std::exchange(grip_watch_handle, nullptr)) watch->abort();
    }
    HOLD_DOWN.store(false);
    SAVE_DOWN.store(false);
    if (const auto cell = triggers::trigger_manager()) {
        std::optional<triggers::GripStream> dropped;
        std::lock_guard l(cell->mutex);
        if (!cell->manager.grip_stream_needed) dropped = std::exchange(cell->manager.grip_stream, std::nullopt);
    }
}

Task<std::vector<std::string>> stranded_sessions() {
    auto guard = co_await ARMED.lock();
    co_return armed_record.stranded;
}

Task<bool> retrying() {
    auto guard = co_await ARMED.lock();
    co_return armed_record.retrying;
}

Task<Answered> answered_sessions() {
    auto guard = co_await ARMED.lock();
    auto sessions = armed_record.sessions;
    for (const auto* more : {&armed_record.stranded, &armed_record.disarmed_at_exit})
        for (const auto& s : *more)
            if (std::find(sessions.begin(), sessions.end(), s) == sessions.end()) sessions.push_back(s);
    co_return Answered{std::move(guard), std::move(sessions)};
}

Task<void> undo_at_exit(undo::ExitBudget budget) {
    auto guard = co_await ARMED.lock();
    auto sessions = std::exchange(armed_record.sessions, {});
    for (auto& s : std::exchange(armed_record.stranded, {}))
        if (std::find(sessions.begin(), sessions.end(), s) == sessions.end()) sessions.push_back(std::move(s));
    armed_record.disarmed_at_exit = sessions;
    for (const auto& s : sessions)
        if (co_await disarm(s, budget.left()) == Disarm::failed)
            log(LogLevel::Error, "[clutch-arm] " + hid::dsl::debug_quote(s) + " still armed at exit");
    if (HOLDERS.exchange(0) > 0) {
        PANEL_HELD.store(false);
        disarmed_locked();
    }
}

void reset_for_test() {
    stop_grip_watch();
    armed_record = {};
    HOLDERS.store(0);
    for (auto* flag : {&ARMED_FULL, &PANEL_HELD, &PANEL_ENGAGED, &HOLD_DOWN, &SAVE_DOWN, &ENGAGED_ANNOUNCED, &ANNOUNCED})
        flag->store(false);
    APP.store(nullptr);
}

}  // namespace device_manager::features::clutch_arm
