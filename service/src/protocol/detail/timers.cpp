#include "protocol/detail/timers.hpp"

namespace korva::protocol {

using detail::timer_impl;

timeout::timeout(std::int64_t period_ms, boost::asio::io_context& io,
                 timer_impl::callback_t callback, void* argument)
    : _impl(timer_impl::create(timer_impl::mode::one_shot, period_ms, io, std::move(callback),
                               argument)) {}

timeout::~timeout() { _impl->detach(); }

void timeout::start_or_reset(std::int64_t period_ms) { _impl->arm(period_ms); }
void timeout::start_or_reset() { _impl->arm(_impl->period()); }
void timeout::stop() { _impl->disarm(); }
void timeout::stop_keeping_wait() { _impl->disarm_keeping_wait(); }
void timeout::detach() { _impl->detach(); }
void timeout::bind_owner(std::weak_ptr<const void> owner) { _impl->bind_owner(std::move(owner)); }
bool timeout::is_armed() const noexcept { return _impl->is_armed(); }

repeat::repeat(std::int64_t period_ms, boost::asio::io_context& io, timer_impl::callback_t callback,
               void* argument)
    : _period(period_ms),
      _impl(timer_impl::create(timer_impl::mode::periodic, period_ms, io, std::move(callback),
                               argument)) {}

repeat::~repeat() { _impl->detach(); }

void repeat::start() { _impl->arm_if_idle(_period); }
void repeat::stop() { _impl->disarm(); }
void repeat::detach() { _impl->detach(); }
void repeat::bind_owner(std::weak_ptr<const void> owner) { _impl->bind_owner(std::move(owner)); }
bool repeat::is_armed() const noexcept { return _impl->is_armed(); }

}  // namespace korva::protocol
