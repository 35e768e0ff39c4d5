#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "core/setting_value.hpp"

namespace boost::asio {
class io_context;
}

namespace korva::service {

namespace events {
class event_bus;
}

// How the main loop paces its tick dispatch; written only through the registry.
struct dispatch_settings {
    core::setting_value<std::uint32_t> ceiling_hz{32000};
    core::setting_value<std::uint32_t> lower_bound_hz{60};
    core::setting_value<std::int32_t> in_flight_cap{30};
    core::setting_value<bool> adaptive_enabled{false};
    core::setting_value<std::uint64_t> report_period_ms{10000};
    core::setting_value<std::uint32_t> floor_hz{1000};
    core::setting_value<std::uint32_t> burst_threshold{200};
    core::setting_value<std::uint64_t> burst_reset_ms{500};
    core::setting_value<std::uint64_t> recovery_ms{500};
    core::setting_value<std::uint32_t> recovery_step_hz{1000};
    core::setting_value<std::uint32_t> backoff_pct{90};
};

inline dispatch_settings s_dispatch;

// The service's heartbeat: whoever has new input wakes the loop with
// schedule_tick, which throttles wake-ups to the rate cap and bounds the ticks
// waiting for the loop's own thread. Each tick measures the tick rate, runs the
// on-tick callbacks in id order, then the engine's step (modules, ready arms
// and grips), and last drains the event bus.
class main_loop {
public:
    // Modules and ready devices, once per tick after the on-tick callbacks.
    class tick_driver {
    public:
        virtual ~tick_driver() = default;
        virtual void drive_tick() = 0;
    };

    struct options {
        const dispatch_settings* settings = &s_dispatch;
        events::event_bus* bus = nullptr;  // null: the process's bus
        // Monotonic nanoseconds; null: the steady clock.
        std::function<std::int64_t()> now_ns;
        // Between two checks of a waiting quiesce; null: a 1 ms sleep.
        std::function<void()> pause;
    };

    // The process's loop, created on first use and never destroyed; its
    // thread ends when the library is unloaded or the process exits.
    static main_loop* get_instance();

    // Tests make their own; the destructor joins the loop's thread, so no
    // callback may still be blocked then.
    explicit main_loop(options opts);
    ~main_loop();
    main_loop(const main_loop&) = delete;
    main_loop& operator=(const main_loop&) = delete;

    // Ids count up from 0 and are never reused. A change made during a tick
    // applies from the next one.
    std::uint32_t register_on_tick(std::function<void()> callback);
    void unregister_on_tick(std::uint32_t id);

    // Any thread; never blocks longer than the loop's mutex.
    void schedule_tick();

    // No tick runs after it; waits for the one in flight. The destructor ends
    // the thread the same way.
    void end_thread();

    void resume() noexcept;
    // Stops further ticks and waits for those in flight; from inside a tick
    // it logs and returns at once.
    void quiesce();

    // Reads the ceiling and the lower bound, which the start configuration
    // may have changed since the loop was created.
    void start_lower_bound_ticker(boost::asio::io_context& io);
    void stop_lower_bound_ticker();

    // The engine sets it once started and clears it only after quiesce.
    void set_tick_driver(tick_driver* driver) noexcept;

    // The thread inside a tick right now, or a default id outside ticks.
    std::thread::id tick_thread() const noexcept { return _tick_thread.load(); }
    std::thread::id loop_thread() const noexcept { return _thread.get_id(); }

    struct wake_up_counts {
        std::uint64_t dispatched = 0;
        std::uint64_t absorbed = 0;  // within one rate-cap period of the last tick
        std::uint64_t dropped = 0;   // in-flight cap reached
    };
    wake_up_counts wake_ups() const;
    std::int32_t in_flight() const noexcept { return _in_flight.load(); }
    std::uint32_t rate_cap_hz() const;
    // 0 while no ticker runs.
    std::int64_t lower_bound_period_ms() const;
    // The tick histogram's bounds, µs, as of the last tick.
    std::pair<std::uint32_t, std::uint32_t> histogram_bounds_us() const;

private:
    struct state;
    void run();
    void tick();

    std::unique_ptr<state> _s;
    std::atomic<std::int32_t> _in_flight{0};
    std::atomic<bool> _running{true};
    std::atomic<std::thread::id> _tick_thread{};
    std::atomic<tick_driver*> _driver{nullptr};
    std::thread _thread;
};

}  // namespace korva::service
