#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "protocol/firmware/serial_probe.hpp"

namespace korva::protocol {

enum class wired_detection_status : std::uint32_t {
    unknown = 0,
    failed = 1,
    unsupported = 2,
    timeout = 3,
    torvik3 = 4,
    sarn_grip = 5,
    wireless_sarn_grip = 6,
};

// The name; a value outside the enumeration gives its decimal number.
std::string to_string(wired_detection_status status);

// Reads the answer to the wakeup byte as it arrives, in pieces of any size.
// Holds no port: the probe feeds it, and so can a fuzzer.
class handshake_reply {
public:
    enum class outcome { need_more, torvik3, sarn_grip, wireless_sarn_grip, failed };

    static constexpr std::uint8_t k_torvik3_code = 0x0B;
    static constexpr std::uint8_t k_sarn_grip_code = 0xD0;
    static constexpr std::uint8_t k_wireless_code = 0xDA;
    // Far above the longest stuffed status frame; later bytes are dropped
    // while the END byte is awaited.
    static constexpr std::size_t k_max_frame = 512;

    explicit handshake_reply(std::string port_name) : _port(std::move(port_name)) {}

    void clear() noexcept;
    // How many bytes the next read may take, so a fixed payload is never
    // over-read.
    std::size_t wanted() const noexcept;
    // Consumes bytes; each is examined once.
    outcome feed(std::span<const std::uint8_t> bytes);

    std::uint8_t code() const noexcept { return _code; }
    const std::array<std::uint8_t, 21>& torvik3_info() const noexcept { return _torvik3; }
    const std::array<std::uint8_t, 6>& sarn_grip_info() const noexcept { return _sarn_grip; }
    std::uint16_t wireless_id() const noexcept { return _wireless_id; }

private:
    enum class stage { code, torvik3, sarn_grip, frame, done };
    outcome finish_frame();

    std::string _port;
    stage _stage = stage::code;
    std::uint8_t _code = 0;
    std::size_t _filled = 0;
    std::array<std::uint8_t, 21> _torvik3{};
    std::array<std::uint8_t, 6> _sarn_grip{};
    std::vector<std::uint8_t> _frame;
    std::uint16_t _wireless_id = 0;
};

// One wakeup handshake per start(), under one deadline.
class wired_detector : public serial_probe {
public:
    wired_detector(std::string port_name, std::int64_t timeout_s, boost::asio::io_context& io);
    ~wired_detector() override;

    void reset();
    void update_status_unsupported();

    wired_detection_status status() const noexcept { return _status.load(); }

    // {"port_name", "timeout", "status"}; safe from any thread.
    core::json::value to_json() const;

private:
    void begin(attempt_t attempt) override;
    void read_next(attempt_t attempt);
    void on_written(attempt_t attempt);
    void on_read(attempt_t attempt, std::size_t size);
    void on_error(attempt_t attempt, std::string_view stage, int value, const std::string& text);
    void on_deadline() override;
    std::string status_name() const override;
    void open_failed() override;
    // Ends `attempt` with `status`; false when it had already ended.
    bool finish(attempt_t attempt, wired_detection_status status);
    void set_status(wired_detection_status status);
    void log_detected();

    std::atomic<wired_detection_status> _status{wired_detection_status::unknown};
    const std::uint8_t _wakeup = 0x0A;
    std::array<std::uint8_t, 64> _chunk{};
    handshake_reply _reply;
};

}  // namespace korva::protocol
