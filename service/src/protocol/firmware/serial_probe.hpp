#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "protocol/device_client_listener.hpp"
#include "protocol/detail/timers.hpp"

namespace boost::asio {
class io_context;
}

namespace korva::protocol {

namespace detail {
class async_gate;
class serial_port;
}  // namespace detail

// One numbered attempt at a time on one serial port, under one deadline. The
// port work runs on the I/O thread; completions of an earlier attempt do
// nothing, and the running flag belongs to the latest start().
class serial_probe : public device_client_observable {
public:
    serial_probe(const serial_probe&) = delete;
    serial_probe& operator=(const serial_probe&) = delete;

    // Counts as running from its return until the attempt ends.
    void start();
    void stop();

    bool running() const noexcept { return _running.load(); }
    const std::string& port_name() const noexcept { return _port_name; }
    std::int64_t timeout_s() const noexcept { return _timeout_s; }

protected:
    using attempt_t = std::uint64_t;

    // `tag` opens the probe's log lines: "[tag][port name] ...".
    serial_probe(std::string_view tag, std::string port_name, std::int64_t timeout_s,
                 boost::asio::io_context& io);
    ~serial_probe() override;

    // The first thing a derived destructor does: no handler runs after it.
    void shut_down();
    // Whether `attempt` is still the current one; takes the lock.
    bool current(attempt_t attempt);
    // Opens the port for `attempt` when it is still the current one. A port
    // that will not open gets open_failed(), then the attempt ends unstarted.
    bool open_locked(attempt_t attempt);
    // Ends the current attempt, or voids one not yet open; `lock` is released
    // before listeners run. False when there was no open attempt.
    bool stop_locked(std::unique_lock<std::mutex>& lock);

    const std::string_view _tag;
    const std::string _port_name;
    const std::int64_t _timeout_s;

    std::mutex _mutex;  // attempt changes, port open and close
    attempt_t _attempt = 0;
    bool _active = false;  // the port is open for the current attempt
    std::unique_ptr<detail::serial_port> _port;
    std::shared_ptr<detail::async_gate> _gate;
    timeout _deadline;

private:
    // On the I/O thread, for the attempt start() numbered.
    virtual void begin(attempt_t attempt) = 0;
    virtual void on_deadline() = 0;
    // Under the lock: the verdict for a port that will not open.
    virtual void open_failed() = 0;
    virtual std::string status_name() const = 0;
    // Ends the current attempt before its port was open.
    void abandon_locked();

    boost::asio::io_context& _io;
    std::atomic<bool> _running{false};
};

}  // namespace korva::protocol
