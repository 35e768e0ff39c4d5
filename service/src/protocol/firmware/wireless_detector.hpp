#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "core/setting_value.hpp"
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

// Consecutive SLIP buffer overflows before the passive scan gives up on a port.
inline core::setting_value<std::uint32_t> s_max_consecutive_overflows{3};

enum class wireless_detection_status : std::uint32_t {
    unknown = 0,
    failed = 1,
    unsupported = 2,
    wireless_sarn_grip = 3,
};

// The name; a value outside the enumeration gives its decimal number.
std::string to_string(wireless_detection_status status);

// Cuts a byte stream into SLIP frames and looks for the transceiver's status
// frame. Holds no port: the probe feeds it its blocks, and so can a fuzzer.
class slip_scan {
public:
    enum class outcome { scanning, detected, gave_up };
    static constexpr std::size_t k_buffer = 255;
    static constexpr std::uint8_t k_status_header = 0xDA;

    slip_scan(std::string port_name, std::uint32_t overflow_limit)
        : _port(std::move(port_name)), _limit(overflow_limit) {}

    void restart() noexcept;
    outcome feed(std::span<const std::uint8_t> block);
    std::uint32_t overflows() const noexcept { return _overflows; }

private:
    // False when the overflow limit is reached.
    bool append(std::span<const std::uint8_t> run);
    bool process();

    std::string _port;
    std::uint32_t _limit;
    std::uint32_t _overflows = 0;
    std::array<std::uint8_t, k_buffer> _buffer{};
    std::size_t _fill = 0;
    std::vector<std::uint8_t> _decoded;
};

// Listens, never writes, for the transceiver's status stream. Every port
// operation runs on the I/O thread; completions of an earlier scan do
// nothing. A scan without a status frame ends after `timeout_s`.
class wireless_detector : public device_client_observable {
public:
    wireless_detector(std::string port_name, boost::asio::io_context& io,
                      std::int64_t timeout_s = 5);
    ~wireless_detector() override;
    wireless_detector(const wireless_detector&) = delete;
    wireless_detector& operator=(const wireless_detector&) = delete;

    // Counts as running from its return until the scan ends.
    void start();
    void stop();
    void reset();

    wireless_detection_status status() const noexcept { return _status.load(); }
    bool running() const noexcept { return _running.load(); }
    const std::string& port_name() const noexcept { return _port_name; }

    // {"port_name", "status"}; safe from any thread.
    core::json::value to_json() const;

private:
    using attempt_t = std::uint64_t;

    void begin(attempt_t attempt);
    void read_buffer(attempt_t attempt);
    void on_read(attempt_t attempt);
    void on_deadline();
    void finish(attempt_t attempt, wireless_detection_status status, bool set);
    bool stop_locked(std::unique_lock<std::mutex>& lock);

    const std::string _port_name;
    const std::int64_t _timeout_s;
    boost::asio::io_context& _io;
    std::atomic<wireless_detection_status> _status{wireless_detection_status::unknown};
    std::atomic<bool> _running{false};

    std::mutex _mutex;  // attempt changes, port open and close
    attempt_t _attempt = 0;
    bool _active = false;
    std::unique_ptr<detail::serial_port> _port;
    std::shared_ptr<detail::async_gate> _gate;
    timeout _deadline;
    std::array<std::uint8_t, 20> _block{};
    slip_scan _scan;
};

}  // namespace korva::protocol
