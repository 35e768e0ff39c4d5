#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "core/json/value.hpp"
#include "protocol/firmware/wired_detector.hpp"
#include "protocol/firmware/wireless_detector.hpp"

namespace korva::devices {

enum class detection_status : std::uint32_t {
    pending = 0,
    torvik3 = 1,
    torvik3x = 2,
    sarn_grip = 3,
    wireless_sarn_grip = 4,
    unusable = 5,
};

// The name; a value outside the enumeration gives its decimal number.
std::string to_string(detection_status status);

// Classifies one port: wakeup handshakes first, then the passive scan. Once
// no longer pending the verdict stays until reset().
class detector {
public:
    detector(std::string port_name, std::uint32_t max_retries, std::int64_t timeout_s,
             boost::asio::io_context& io);
    ~detector();
    detector(const detector&) = delete;
    detector& operator=(const detector&) = delete;

    // One detection step; the sets are the ports described as transceivers
    // and as torvik3x.
    void update(const std::set<std::string>& transceiver_ports,
                const std::set<std::string>& torvik3x_ports);
    void start();
    void stop();
    void reset();

    core::json::value to_json() const;

    const std::string& port_name() const noexcept { return _port_name; }
    std::uint32_t retry() const noexcept { return _retry; }
    bool fallback_wireless_passive() const noexcept { return _fallback_wireless_passive; }

    detection_status status = detection_status::pending;

private:
    void fall_back();

    std::string _port_name;
    std::uint32_t _max_retries;
    std::uint32_t _retry = 0;
    bool _need_reset = false;
    bool _fallback_wireless_passive = false;
    protocol::wired_detector _wired;
    protocol::wireless_detector _wireless;
};

}  // namespace korva::devices
