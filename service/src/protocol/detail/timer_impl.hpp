#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "protocol/detail/async_gate.hpp"

namespace boost::asio {
class io_context;
}

namespace korva::protocol::detail {

// One asynchronous timer on the I/O context, shared by its handle and every
// wait in flight. Expiries are points of the steady clock, so a step of the
// wall clock neither fires deadlines early nor starves them. A generation
// counter makes every superseded expiry harmless. A wait in flight that is
// due no later than a new expiry is kept: it wakes, finds the expiry ahead
// and waits again, so a deadline pushed back on every exchange costs no
// system call and no cancelled completion.
class timer_impl : public std::enable_shared_from_this<timer_impl> {
public:
    enum class mode : std::uint8_t { one_shot = 0, periodic = 1 };
    using callback_t = std::function<void(void*)>;

    static std::shared_ptr<timer_impl> create(mode m, std::int64_t period_ms,
                                              boost::asio::io_context& io, callback_t callback,
                                              void* argument);
    ~timer_impl();
    timer_impl(const timer_impl&) = delete;
    timer_impl& operator=(const timer_impl&) = delete;

    void arm(std::int64_t period_ms);
    // Arms only when idle, so a running periodic timer keeps its phase.
    void arm_if_idle(std::int64_t period_ms);
    void disarm();
    // disarm() that keeps the wait in flight for a re-arm soon after; the wait
    // ends by itself at its expiry.
    void disarm_keeping_wait();
    // Final; waits for a callback running on another thread.
    void detach();
    void bind_owner(std::weak_ptr<const void> owner);

    bool is_armed() const noexcept { return _armed.load(); }
    std::int64_t period() const;

private:
    struct waiter;
    struct key {};

public:
    timer_impl(key, mode m, std::int64_t period_ms, boost::asio::io_context& io,
               callback_t callback, void* argument);

private:
    // All three expect the timer mutex held.
    void arm_locked(std::int64_t period_ms);
    void set_expiry_locked();
    void start_wait_locked();
    void on_wait(std::uint64_t wait, bool failed);

    const mode _mode;
    std::int64_t _period;
    std::atomic<bool> _armed{false};
    mutable std::mutex _mutex;
    std::uint64_t _generation = 0;
    std::chrono::steady_clock::time_point _expiry{};
    // The asynchronous wait in flight, if any: its number and its expiry.
    std::uint64_t _wait = 0;
    bool _waiting = false;
    std::chrono::steady_clock::time_point _wait_expiry{};
    bool _detached = false;
    std::unique_ptr<waiter> _timer;
    async_gate _gate;
    callback_t _callback;
    void* _argument;
    std::weak_ptr<const void> _owner;
    bool _has_owner = false;
};

}  // namespace korva::protocol::detail
