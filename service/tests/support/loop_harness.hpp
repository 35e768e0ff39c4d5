#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "service/events/event_system.hpp"
#include "service/main_loop.hpp"
#include "support/test_events.hpp"

namespace korva::test {

// A main loop of its own: own settings (the catalogue's defaults), own bus
// with an any-event capture, a clock the test sets, a tick counter and a
// gate that can hold the loop thread inside a tick.
class loop_harness {
public:
    // A null clock: the steady clock.
    explicit loop_harness(bool injected_clock = true) {
        service::main_loop::options o;
        o.settings = &settings;
        o.bus = &bus;
        if (injected_clock) o.now_ns = [this] { return now.load(); };
        o.pause = [this] {
            if (pause) pause();
            else std::this_thread::yield();
        };
        loop = std::make_unique<service::main_loop>(std::move(o));
        counter_id = loop->register_on_tick([this] { on_tick(); });
    }
    ~loop_harness() {
        release();
        loop.reset();
    }
    loop_harness(const loop_harness&) = delete;
    loop_harness& operator=(const loop_harness&) = delete;

    void at(std::int64_t ns) { now.store(ns); }
    void at_us(std::int64_t us) { at(us * 1000); }
    void at_ms(std::int64_t ms) { at(ms * 1'000'000); }

    // Ticks that started their callbacks.
    std::uint64_t ticks() const { return _ticks.load(); }
    bool wait_ticks(std::uint64_t n) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(10), [&] { return _ticks >= n; });
    }
    // Until no tick is in flight.
    bool wait_idle() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (loop->in_flight() > 0)
            if (std::chrono::steady_clock::now() > deadline) return false;
            else std::this_thread::yield();
        return true;
    }
    // One wake-up at `ns` and the tick it dispatches, finished.
    bool tick_at(std::int64_t ns) {
        const auto before = ticks();
        at(ns);
        loop->schedule_tick();
        return wait_ticks(before + 1) && wait_idle();
    }

    // The next tick stays inside its callbacks until release().
    void hold() {
        std::lock_guard lock(_mutex);
        _held = true;
    }
    bool wait_held() {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(10), [&] { return _holding; });
    }
    void release() {
        std::lock_guard lock(_mutex);
        _held = false;
        _changed.notify_all();
    }

    std::atomic<std::int64_t> now{0};
    // quiesce()'s wait between two looks at the ticks in flight (a yield
    // unless set); set it before anything quiesces.
    std::function<void()> pause;
    service::dispatch_settings settings;
    service::events::event_bus bus;
    event_capture seen{bus};
    std::unique_ptr<service::main_loop> loop;
    std::uint32_t counter_id = 0;

private:
    void on_tick() {
        std::unique_lock lock(_mutex);
        ++_ticks;
        _changed.notify_all();
        if (!_held) return;
        _holding = true;
        _changed.notify_all();
        _changed.wait(lock, [&] { return !_held; });
        _holding = false;
    }

    std::mutex _mutex;
    std::condition_variable _changed;
    std::atomic<std::uint64_t> _ticks{0};
    bool _held = false;
    bool _holding = false;
};

}  // namespace korva::test
