#include "protocol/firmware/serial_probe.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/log.hpp"
#include "protocol/detail/async_gate.hpp"
#include "protocol/detail/serial_port.hpp"

namespace korva::protocol {

serial_probe::serial_probe(std::string_view tag, std::string port_name, std::int64_t timeout_s,
                           boost::asio::io_context& io)
    : _tag(tag),
      _port_name(std::move(port_name)),
      _timeout_s(timeout_s),
      _port(std::make_unique<detail::serial_port>(io)),
      _gate(std::make_shared<detail::async_gate>()),
      _deadline(
          timeout_s * 1000, io,
          [this, gate = _gate](void*) {
              detail::async_gate::pass pass(*gate);
              if (pass) on_deadline();
          },
          nullptr),
      _io(io) {}

serial_probe::~serial_probe() = default;

void serial_probe::shut_down() {
    _deadline.detach();
    _gate->close();
    stop();
}

void serial_probe::start() {
    attempt_t attempt;
    {
        std::lock_guard lock(_mutex);
        if (_running.load()) {
            KORVA_WARNING("[{}][port {}] start() called while already running: skipping", _tag,
                          _port_name);
            return;
        }
        attempt = ++_attempt;
        _running = true;
    }
    boost::asio::post(_io, [this, gate = _gate, attempt] {
        detail::async_gate::pass pass(*gate);
        if (pass) begin(attempt);
    });
}

bool serial_probe::current(attempt_t attempt) {
    std::lock_guard lock(_mutex);
    return attempt == _attempt;
}

bool serial_probe::open_locked(attempt_t attempt) {
    if (attempt != _attempt) return false;
    const auto ec = detail::open_terminal(*_port, _port_name);
    if (!ec) return true;
    KORVA_ERROR("[{}][port {}] unable to open serial port: {}", _tag, _port_name, ec.message());
    open_failed();
    abandon_locked();
    return false;
}

void serial_probe::abandon_locked() {
    ++_attempt;
    _running = false;
}

bool serial_probe::stop_locked(std::unique_lock<std::mutex>& lock) {
    if (!_active) {
        if (_running.load()) {
            // Started, not yet open on the I/O thread: the posted open is void.
            abandon_locked();
            return false;
        }
        lock.unlock();
        KORVA_TRACE("[{}][port {}] stop() called but already stopped", _tag, _port_name);
        return false;
    }
    KORVA_DEBUG("[{}][port {}] stopping (status={})", _tag, _port_name, status_name());
    const auto ended = ++_attempt;
    _active = false;
    _port->close();
    _deadline.stop();
    lock.unlock();
    notify_all(&device_client_listener::on_stop);
    KORVA_INFO("[{}][port {}] stopped", _tag, _port_name);
    // A start() made meanwhile owns the flag now.
    lock.lock();
    if (_attempt == ended) _running = false;
    return true;
}

void serial_probe::stop() {
    std::unique_lock lock(_mutex);
    stop_locked(lock);
}

}  // namespace korva::protocol
