#include "service/main_loop.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <limits>
#include <mutex>
#include <semaphore>

#include "core/frequency.hpp"
#include "core/lasting.hpp"
#include "core/log.hpp"
#include "core/report_gate.hpp"
#include "core/setting_binding.hpp"
#include "core/stats.hpp"
#include "core/time.hpp"
#include "protocol/detail/timers.hpp"
#include "service/engine/engine.hpp"
#include "service/events/event_system.hpp"
#include "service/events/rate_events.hpp"
#include "service/settings/setting_defs.hpp"

namespace korva::service {

namespace {

const bool s_registered = [] {
    using core::bind_setting;
    using settings::setting_def_of;
    auto& d = s_dispatch;
    bind_setting(setting_def_of("rate/dispatch/ceiling_hz"), d.ceiling_hz);
    bind_setting(setting_def_of("rate/dispatch/lower_bound_hz"), d.lower_bound_hz);
    bind_setting(setting_def_of("rate/dispatch/in_flight_cap"), d.in_flight_cap);
    bind_setting(setting_def_of("rate/dispatch/adaptive/enabled"), d.adaptive_enabled);
    bind_setting(setting_def_of("rate/dispatch/adaptive/report_period_ms"), d.report_period_ms);
    bind_setting(setting_def_of("rate/dispatch/adaptive/floor_hz"), d.floor_hz);
    bind_setting(setting_def_of("rate/dispatch/adaptive/burst_threshold"), d.burst_threshold);
    bind_setting(setting_def_of("rate/dispatch/adaptive/burst_reset_ms"), d.burst_reset_ms);
    bind_setting(setting_def_of("rate/dispatch/adaptive/recovery_ms"), d.recovery_ms);
    bind_setting(setting_def_of("rate/dispatch/adaptive/recovery_step_hz"), d.recovery_step_hz);
    bind_setting(setting_def_of("rate/dispatch/adaptive/backoff_pct"), d.backoff_pct);
    return true;
}();

constexpr std::uint32_t histogram_bins = 1000;
constexpr std::int64_t rate_report_period_ms = 5000;
constexpr std::int64_t ns_per_ms = 1'000'000;

std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whole milliseconds from `since` to `now`; a clock that went back gives 0.
std::uint64_t ms_between(std::int64_t since, std::int64_t now) noexcept {
    return now > since ? static_cast<std::uint64_t>(now - since) / ns_per_ms : 0;
}

// A rate of 0 Hz would have an endless period and absorb every wake-up.
std::uint32_t at_least_1(std::uint32_t hz) noexcept { return std::max<std::uint32_t>(hz, 1); }

// A period in whole µs that fits the histogram's u32 bounds.
std::uint32_t period_us(std::uint32_t hz) noexcept {
    return static_cast<std::uint32_t>(core::frequency(at_least_1(hz)).get_us_period());
}

// Ticks of a loop quiesced for more than 71 minutes exceed u32 µs.
std::uint32_t interval_sample_us(std::int64_t interval_ns) noexcept {
    if (interval_ns <= 0) return 0;
    const auto us = static_cast<std::uint64_t>(interval_ns) / 1000;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(us, std::numeric_limits<std::uint32_t>::max()));
}

using callback_list = std::vector<std::pair<std::uint32_t, std::function<void()>>>;

}  // namespace

struct main_loop::state {
    explicit state(options o)
        : settings(*o.settings),
          bus(o.bus ? *o.bus : events::event_bus::instance()),
          now_ns(o.now_ns ? std::move(o.now_ns) : std::function<std::int64_t()>(steady_now_ns)),
          pause(o.pause ? std::move(o.pause)
                        : std::function<void()>([] {
                              std::this_thread::sleep_for(std::chrono::milliseconds(1));
                          })) {}

    const dispatch_settings& settings;
    events::event_bus& bus;
    const std::function<std::int64_t()> now_ns;
    const std::function<void()> pause;

    // Loop thread wake-ups: one per posted tick, plus one to leave.
    std::counting_semaphore<> wake{0};
    std::atomic<bool> leaving{false};

    // ---- under the mutex ----
    mutable std::mutex mutex;
    core::frequency rate_cap{32000};
    core::frequency lower_bound{60};
    std::uint32_t burst_drops = 0;
    std::uint32_t learned_ceiling_hz = 0;  // 0: no halving yet
    std::optional<std::int64_t> last_drop_ns;
    std::int64_t last_dispatch_ns = 0;
    std::optional<std::int64_t> last_drop_report_ms;
    std::uint32_t drops_since_report = 0;
    std::unique_ptr<protocol::repeat> ticker;
    wake_up_counts counts;
    // Bounds for the loop thread to rebuild the histogram with.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> pending_bounds;
    std::pair<std::uint32_t, std::uint32_t> bounds{};
    // Set with pending_bounds, so that a tick takes the mutex only then: every
    // wake-up takes it, and a tick waiting for it sleeps behind them.
    std::atomic<bool> bounds_pending{false};

    // ---- under the callbacks mutex ----
    std::mutex callbacks_mutex;
    // Copied by each tick without allocating; rebuilt on registration.
    std::shared_ptr<const callback_list> callbacks = std::make_shared<const callback_list>();
    std::uint32_t next_id = 0;

    // ---- loop thread only ----
    std::array<core::stats::histogram_bin, histogram_bins> bins{};
    core::stats::timing_histogram histogram;
    std::int64_t last_tick_ns = 0;
    std::optional<std::int64_t> last_rate_report_ms;
    core::report_gate tick_errors{1'000'000'000};

    void init_histogram(std::uint32_t min_us, std::uint32_t max_us) {
        core::stats::init_timing_histogram(
            histogram, bins.data(), histogram_bins, min_us, max_us,
            core::stats::histogram_scale_type::log2,
            core::stats::report_decay_factor(std::chrono::milliseconds(rate_report_period_ms)));
    }
};

namespace {

std::atomic<main_loop*> process_loop{nullptr};

// The process's loop outlives every service, but its thread runs this
// library's code: a host that unloads the library would leave it spinning or
// waking in pages that are gone. Static destructors run before the unmapping.
// With no service left nothing reaches the loop, the bus or the log's sinks
// any more, and a host that loads the library again gets new ones: they go,
// rather than stay unreachable. A process that exits with its service running
// keeps them, the loop's thread included, for that service's threads (and a
// late stop by the host still finds the loop ticking).
struct process_end {
    ~process_end() {
        if (core::any_service_alive() || engine::get_instance()) return;
        auto* loop = process_loop.exchange(nullptr);
        if (loop) loop->end_thread();
        delete loop;
        events::event_bus::release_instance();
        core::log::release_sinks();
    }
} end_process;

}  // namespace

main_loop* main_loop::get_instance() {
    static main_loop* const instance = [] {
        auto* loop = new main_loop(options{});
        process_loop.store(loop);
        return loop;
    }();
    return instance;
}

main_loop::main_loop(options opts) : _s(std::make_unique<state>(std::move(opts))) {
    auto& s = *_s;
    const auto ceiling = at_least_1(s.settings.ceiling_hz.load());
    const auto lower = at_least_1(s.settings.lower_bound_hz.load());
    s.rate_cap = core::frequency(ceiling);
    s.lower_bound = core::frequency(lower);
    s.bounds = {period_us(ceiling), period_us(lower)};
    s.init_histogram(s.bounds.first, s.bounds.second);
    s.last_dispatch_ns = s.now_ns();
    s.last_tick_ns = s.last_dispatch_ns;
    _thread = std::thread([this] { run(); });
}

main_loop::~main_loop() {
    stop_lower_bound_ticker();
    end_thread();
}

void main_loop::end_thread() {
    _s->leaving.store(true);
    _s->wake.release();
    // From a tick (an exit inside a callback) the thread cannot wait for itself.
    if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) _thread.join();
}

std::uint32_t main_loop::register_on_tick(std::function<void()> callback) {
    std::lock_guard lock(_s->callbacks_mutex);
    auto list = std::make_shared<callback_list>(*_s->callbacks);
    const auto id = _s->next_id++;
    list->emplace_back(id, std::move(callback));
    _s->callbacks = std::move(list);
    return id;
}

void main_loop::unregister_on_tick(std::uint32_t id) {
    std::lock_guard lock(_s->callbacks_mutex);
    const auto& current = *_s->callbacks;
    if (std::none_of(current.begin(), current.end(), [&](const auto& e) { return e.first == id; }))
        return;
    auto list = std::make_shared<callback_list>();
    for (const auto& e : current)
        if (e.first != id) list->push_back(e);
    _s->callbacks = std::move(list);
}

void main_loop::schedule_tick() {
    if (!_running.load()) return;
    auto& s = *_s;
    const auto& cfg = s.settings;
    std::unique_lock lock(s.mutex);
    const std::int64_t now = s.now_ns();
    const std::uint32_t ceiling = at_least_1(cfg.ceiling_hz.load());
    const std::uint32_t floor = cfg.floor_hz.load();
    const bool adaptive = cfg.adaptive_enabled.load();
    std::uint32_t cap = s.rate_cap.get_hertz();

    if (adaptive) {
        // A ceiling lowered while adapting binds at once, like without adapting.
        if (cap > ceiling) cap = ceiling;
        const std::uint64_t target =
            s.learned_ceiling_hz == 0
                ? ceiling
                : std::min<std::uint64_t>(ceiling, std::uint64_t{s.learned_ceiling_hz} *
                                                       cfg.backoff_pct.load() / 100);
        const std::uint64_t quiet_ms = s.last_drop_ns ? ms_between(*s.last_drop_ns, now) : 0;
        if (cap < target && s.last_drop_ns && quiet_ms > cfg.recovery_ms.load()) {
            const auto step = cfg.recovery_step_hz.load();
            const auto raised = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(std::uint64_t{cap} + step, target));
            KORVA_INFO("[main_loop] dispatch-rate recovery: {} -> {} Hz (+{} Hz step, target {} "
                       "Hz, no drops for {} ms)",
                       cap, raised, step, target, quiet_ms);
            cap = raised;
            s.last_drop_ns = now;
        }
    } else {
        cap = ceiling;
    }
    if (cap != s.rate_cap.get_hertz()) s.rate_cap = core::frequency(at_least_1(cap));

    if (now - s.last_dispatch_ns < s.rate_cap.get_ns_period()) {
        ++s.counts.absorbed;
        return;
    }

    if (_in_flight.load() < std::max<std::int32_t>(cfg.in_flight_cap.load(), 1)) {
        _in_flight.fetch_add(1);
        s.last_dispatch_ns = now;
        ++s.counts.dispatched;
        // The loop thread wakes after the mutex is free: woken under it, it
        // would wait for this caller before it could run the tick.
        lock.unlock();
        s.wake.release();
        return;
    }

    ++s.counts.dropped;
    if (s.last_drop_ns && ms_between(*s.last_drop_ns, now) > cfg.burst_reset_ms.load())
        s.burst_drops = 1;
    else
        ++s.burst_drops;
    s.last_drop_ns = now;

    cap = s.rate_cap.get_hertz();
    if (adaptive && s.burst_drops >= cfg.burst_threshold.load() && floor < cap) {
        const auto lowered = at_least_1(std::max(cap / 2, floor));
        s.learned_ceiling_hz = cap;
        KORVA_WARNING("[main_loop] back-pressure: lowering dispatch rate {} -> {} Hz ({} drops in "
                      "burst, learned ceiling {} Hz)",
                      cap, lowered, s.burst_drops, cap);
        s.rate_cap = core::frequency(lowered);
        s.burst_drops = 0;
    }

    const std::uint64_t period_ms = cfg.report_period_ms.load();
    const std::int64_t now_ms = now / ns_per_ms;
    if (s.last_drop_report_ms &&
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, now_ms - *s.last_drop_report_ms)) <
            period_ms) {
        ++s.drops_since_report;
        return;
    }
    s.last_drop_report_ms = now_ms;
    const std::uint32_t count = s.drops_since_report + 1;
    s.drops_since_report = 0;
    cap = s.rate_cap.get_hertz();
    KORVA_DEBUG("[main_loop] {} tick wake-ups dropped in last {}ms - adaptive cap now {} Hz "
                "(ceiling {} Hz, floor {} Hz). Forces still update via the in-flight tick.",
                count, period_ms, cap, ceiling, floor);
    try {
        s.bus.enqueue(events::event<events::sim_cmd_dropped_event_data>(
            fmt::format("{} tick wake-ups dropped in {}ms - main_loop adaptive cap (current_hz={}, "
                        "ceiling_hz={})",
                        count, period_ms, cap, ceiling),
            {"", "tick_backpressure", count}));
    } catch (const std::exception&) {
        // Without memory for the text the drop stays counted only.
    }
}

void main_loop::resume() noexcept { _running.store(true); }

void main_loop::quiesce() {
    _running.store(false);
    if (_tick_thread.load() == std::this_thread::get_id()) {
        KORVA_ERROR("[main_loop] quiesce called from inside a main-loop tick: skipping the wait; "
                    "teardown continues without tick quiescence");
        return;
    }
    for (std::uint64_t waits = 0; _in_flight.load() > 0;) {
        _s->pause();
        if (++waits % 1000 == 0)
            KORVA_ERROR("[main_loop] quiesce: waited {}s on {} in-flight tick(s): a tick is "
                        "stalled or blocked on a lock held by the quiescing thread",
                        waits / 1000, _in_flight.load());
    }
}

void main_loop::start_lower_bound_ticker(boost::asio::io_context& io) {
    auto& s = *_s;
    std::lock_guard lock(s.mutex);
    if (s.ticker) {
        KORVA_DEBUG("[main_loop] start_lower_bound_ticker: already running, skipping");
        return;
    }
    KORVA_INFO("[main_loop] lower-bound ticker starting");
    // The start configuration is applied by now; the loop was created before.
    const auto ceiling = at_least_1(s.settings.ceiling_hz.load());
    const auto lower = at_least_1(s.settings.lower_bound_hz.load());
    s.rate_cap = core::frequency(ceiling);
    s.lower_bound = core::frequency(lower);
    s.pending_bounds = std::pair{period_us(ceiling), period_us(lower)};
    s.bounds_pending.store(true);
    const std::int64_t period_ms = std::max<std::int64_t>(1, 1000 / lower);
    s.ticker = std::make_unique<protocol::repeat>(
        period_ms, io, [](void* self) { static_cast<main_loop*>(self)->schedule_tick(); }, this);
    s.ticker->start();
}

void main_loop::stop_lower_bound_ticker() {
    std::unique_ptr<protocol::repeat> ticker;
    {
        std::lock_guard lock(_s->mutex);
        ticker = std::move(_s->ticker);
    }
    if (!ticker) return;
    KORVA_INFO("[main_loop] lower-bound ticker stopping");
    // Outside the mutex: detaching waits for an expiry in flight, which may
    // be waiting for the mutex in schedule_tick.
    ticker->detach();
}

void main_loop::set_tick_driver(tick_driver* driver) noexcept { _driver.store(driver); }

main_loop::wake_up_counts main_loop::wake_ups() const {
    std::lock_guard lock(_s->mutex);
    return _s->counts;
}

std::uint32_t main_loop::rate_cap_hz() const {
    std::lock_guard lock(_s->mutex);
    return _s->rate_cap.get_hertz();
}

std::int64_t main_loop::lower_bound_period_ms() const {
    std::lock_guard lock(_s->mutex);
    return _s->ticker ? std::max<std::int64_t>(1, 1000 / _s->lower_bound.get_hertz()) : 0;
}

std::pair<std::uint32_t, std::uint32_t> main_loop::histogram_bounds_us() const {
    std::lock_guard lock(_s->mutex);
    return _s->bounds;
}

void main_loop::run() {
    auto& s = *_s;
    for (;;) {
        s.wake.acquire();
        if (s.leaving.load()) return;
        tick();
    }
}

void main_loop::tick() {
    auto& s = *_s;
    if (!_running.load()) {
        _in_flight.fetch_sub(1);
        return;
    }
    _tick_thread.store(std::this_thread::get_id());

    const auto guarded = [&](const char* step, auto&& call) noexcept {
        try {
            call();
        } catch (const std::exception& ex) {
            std::uint32_t suppressed = 0;
            if (s.tick_errors.pass(s.now_ns(), suppressed))
                KORVA_ERROR("[main_loop] {} threw: {} ({} similar errors suppressed)", step,
                            ex.what(), suppressed);
        } catch (...) {
            std::uint32_t suppressed = 0;
            if (s.tick_errors.pass(s.now_ns(), suppressed))
                KORVA_ERROR("[main_loop] {} threw an unknown exception ({} similar errors "
                            "suppressed)",
                            step, suppressed);
        }
    };

    if (s.bounds_pending.exchange(false)) {
        std::lock_guard lock(s.mutex);
        if (s.pending_bounds) {
            s.bounds = *s.pending_bounds;
            s.pending_bounds.reset();
            s.init_histogram(s.bounds.first, s.bounds.second);
        }
    }
    std::shared_ptr<const callback_list> callbacks;
    {
        std::lock_guard lock(s.callbacks_mutex);
        callbacks = s.callbacks;
    }

    core::time::update();
    const std::int64_t now = s.now_ns();
    core::stats::add_sample_histogram(s.histogram, interval_sample_us(now - s.last_tick_ns));
    s.last_tick_ns = now;

    const std::int64_t now_ms = now / ns_per_ms;
    if (!s.last_rate_report_ms || now_ms - *s.last_rate_report_ms >= rate_report_period_ms) {
        s.last_rate_report_ms = now_ms;
        std::uint32_t min_us = 0, max_us = 0, mean_us = 0, median_us = 0;
        core::stats::update_stats_from_histogram(s.histogram, min_us, max_us, mean_us, median_us);
        core::stats::decay_histogram(s.histogram);
        const auto hz = [](std::uint32_t us) {
            return core::frequency(std::chrono::microseconds(us)).get_hertz();
        };
        s.bus.enqueue(events::event<events::system_rate_info_data>(
            "", {hz(max_us), hz(min_us), hz(mean_us), hz(median_us)}));
    }

    for (const auto& [id, callback] : *callbacks) guarded("on-tick callback", callback);
    callbacks.reset();
    if (auto* driver = _driver.load()) guarded("tick driver", [&] { driver->drive_tick(); });
    guarded("event dispatch", [&] { s.bus.dispatch_all(); });

    _tick_thread.store(std::thread::id{});
    _in_flight.fetch_sub(1);
}

}  // namespace korva::service
