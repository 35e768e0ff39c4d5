#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "core/setting_value.hpp"
#include "protocol/firmware/serial_probe.hpp"

namespace korva::protocol {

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

// Listens, never writes, for the transceiver's status stream. A scan without
// a status frame ends after `timeout_s`.
class wireless_detector : public serial_probe {
public:
    wireless_detector(std::string port_name, boost::asio::io_context& io,
                      std::int64_t timeout_s = 5);
    ~wireless_detector() override;

    void reset();

    wireless_detection_status status() const noexcept { return _status.load(); }

    // {"port_name", "status"}; safe from any thread.
    core::json::value to_json() const;

private:
    void begin(attempt_t attempt) override;
    void read_buffer(attempt_t attempt);
    void on_read(attempt_t attempt);
    void on_deadline() override;
    std::string status_name() const override;
    void open_failed() override;
    void finish(attempt_t attempt, wireless_detection_status status, bool set);

    std::atomic<wireless_detection_status> _status{wireless_detection_status::unknown};
    std::array<std::uint8_t, 20> _block{};
    slip_scan _scan;
};

}  // namespace korva::protocol
