#pragma once

#include <cstdint>
#include <memory>

#include "protocol/detail/timer_impl.hpp"

namespace korva::protocol {

// A one-shot deadline: started, restarted and stopped at will. Callbacks run on
// the I/O thread with the argument given here.
class timeout {
public:
    timeout(std::int64_t period_ms, boost::asio::io_context& io,
            detail::timer_impl::callback_t callback, void* argument);
    ~timeout();
    timeout(const timeout&) = delete;
    timeout& operator=(const timeout&) = delete;

    // The given period becomes the stored one.
    void start_or_reset(std::int64_t period_ms);
    void start_or_reset();
    void stop();
    // stop() for a start that follows soon: the wait in flight is kept, so the
    // pair costs no system call. It ends by itself at its expiry.
    void stop_keeping_wait();
    void detach();
    void bind_owner(std::weak_ptr<const void> owner);
    bool is_armed() const noexcept;

private:
    std::shared_ptr<detail::timer_impl> _impl;
};

// A periodic tick, each period measured from the return of the last callback.
class repeat {
public:
    repeat(std::int64_t period_ms, boost::asio::io_context& io,
           detail::timer_impl::callback_t callback, void* argument);
    ~repeat();
    repeat(const repeat&) = delete;
    repeat& operator=(const repeat&) = delete;

    // Does nothing while armed, so a running tick keeps its phase.
    void start();
    void stop();
    void detach();
    void bind_owner(std::weak_ptr<const void> owner);
    bool is_armed() const noexcept;

private:
    std::int64_t _period;
    std::shared_ptr<detail::timer_impl> _impl;
};

}  // namespace korva::protocol
