#include "protocol/detail/timer_impl.hpp"

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/log.hpp"

namespace korva::protocol::detail {
namespace {

using clock_t = std::chrono::steady_clock;

// now + period, saturated to the clock's range instead of wrapping.
clock_t::time_point expiry_after(std::int64_t period_ms) {
    using rep = clock_t::duration::rep;
    static_assert(std::is_same_v<clock_t::duration, std::chrono::nanoseconds>);
    const rep now = clock_t::now().time_since_epoch().count();
    rep delta = 0;
    rep sum = 0;
    if (__builtin_mul_overflow(static_cast<rep>(period_ms), rep{1'000'000}, &delta) ||
        __builtin_add_overflow(now, delta, &sum))
        return period_ms > 0 ? clock_t::time_point::max() : clock_t::time_point::min();
    return clock_t::time_point(clock_t::duration(sum));
}

}  // namespace

struct timer_impl::waiter {
    explicit waiter(boost::asio::io_context& io) : timer(io) {}
    boost::asio::steady_timer timer;
};

std::shared_ptr<timer_impl> timer_impl::create(mode m, std::int64_t period_ms,
                                               boost::asio::io_context& io, callback_t callback,
                                               void* argument) {
    return std::make_shared<timer_impl>(key{}, m, period_ms, io, std::move(callback), argument);
}

timer_impl::timer_impl(key, mode m, std::int64_t period_ms, boost::asio::io_context& io,
                       callback_t callback, void* argument)
    : _mode(m),
      _period(period_ms),
      _timer(std::make_unique<waiter>(io)),
      _callback(std::move(callback)),
      _argument(argument) {
    if (!_callback) KORVA_WARNING("callback is nullptr: nothing will trigger on timer expiry");
}

timer_impl::~timer_impl() = default;

std::int64_t timer_impl::period() const {
    std::lock_guard lock(_mutex);
    return _period;
}

void timer_impl::arm(std::int64_t period_ms) {
    std::lock_guard lock(_mutex);
    arm_locked(period_ms);
}

void timer_impl::arm_if_idle(std::int64_t period_ms) {
    std::lock_guard lock(_mutex);
    if (_armed) return;
    arm_locked(period_ms);
}

void timer_impl::arm_locked(std::int64_t period_ms) {
    KORVA_FAIL_IF_MSG(_detached, "timer armed after detach(): the owning handle is gone");
    _period = period_ms;
    _armed = true;
    ++_generation;
    set_expiry_locked();
}

void timer_impl::set_expiry_locked() {
    _expiry = expiry_after(_period);
    if (_waiting && _wait_expiry <= _expiry) return;
    start_wait_locked();
}

void timer_impl::start_wait_locked() {
    // Setting the expiry cancels a pending wait; it completes as aborted.
    _wait_expiry = _expiry;
    _waiting = true;
    const auto wait = ++_wait;
    _timer->timer.expires_at(_wait_expiry);
    _timer->timer.async_wait(
        [self = shared_from_this(), wait](const boost::system::error_code& error) {
            self->on_wait(wait, static_cast<bool>(error));
        });
}

void timer_impl::disarm() {
    std::lock_guard lock(_mutex);
    ++_generation;
    _armed = false;
    ++_wait;
    _waiting = false;
    _timer->timer.cancel();
}

void timer_impl::disarm_keeping_wait() {
    std::lock_guard lock(_mutex);
    ++_generation;
    _armed = false;
}

void timer_impl::detach() {
    {
        std::lock_guard lock(_mutex);
        ++_generation;
        _detached = true;
        _armed = false;
        ++_wait;
        _waiting = false;
        _timer->timer.cancel();
    }
    _gate.close();
}

void timer_impl::bind_owner(std::weak_ptr<const void> owner) {
    std::lock_guard lock(_mutex);
    _owner = std::move(owner);
    _has_owner = true;
}

void timer_impl::on_wait(std::uint64_t wait, bool failed) {
    std::shared_ptr<const void> owner;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(_mutex);
        if (wait != _wait) return;
        _waiting = false;
        if (!_armed || failed) return;
        // Pushed back while this wait was in flight.
        if (clock_t::now() < _expiry) {
            start_wait_locked();
            return;
        }
        generation = _generation;
        if (_has_owner) {
            owner = _owner.lock();
            if (!owner) {
                _armed = false;
                return;
            }
        }
    }
    {
        async_gate::pass pass(_gate);
        if (!pass) {
            std::lock_guard lock(_mutex);
            _armed = false;
            return;
        }
        if (_callback) _callback(_argument);

        std::lock_guard lock(_mutex);
        if (generation == _generation && !_detached) {
            if (_mode == mode::one_shot) {
                _armed = false;
            } else if (_armed) {
                set_expiry_locked();
            }
        }
    }
    // The owner is released last, after the gate: its destructor may detach us.
}

}  // namespace korva::protocol::detail
