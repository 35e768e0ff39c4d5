#pragma once

// Two per-session watchdogs: how often a client drives each device, and when
// the log hears again of a connected device the session has not registered.
// Callers pass the events' steady clock, so a step of the wall clock neither
// refuses a healthy stream nor lets a stalled one through.

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/time_gate.hpp"
#include "devices/types.hpp"

namespace korva::service::sessions {

// What the gate decided for one control command.
struct control_rate_verdict {
    enum class report : std::uint8_t { none, low, critical };

    bool refuse = false;
    report event = report::none;  // to publish, already rate limited
    std::uint32_t rate_hz = 0;
    std::uint32_t needed = 0;  // consecutive slow commands that close the gate
};

// One record per device id, made on first use and kept with the session.
// Not locked: the session mutex guards it.
class control_rate_gates {
public:
    static constexpr std::uint64_t k_event_interval_ms = 1000;

    struct record {
        std::uint64_t last_ms = 0;
        bool measured_once = false;
        core::time_gate low_event{k_event_interval_ms};
        core::time_gate critical_event{k_event_interval_ms};
        std::uint32_t low_hits = 0;
        std::uint32_t critical_hits = 0;
    };

    // `min_rate_hz` < `low_hz`.
    control_rate_verdict measure(const std::string& device_id, std::uint64_t now_ms,
                                 std::uint32_t min_rate_hz, std::uint32_t low_hz);
    // The same on a record found before; it stays where it is while the gates live.
    static control_rate_verdict measure(record& r, std::uint64_t now_ms, std::uint32_t min_rate_hz,
                                        std::uint32_t low_hz);
    record& record_of(const std::string& device_id) { return _records[device_id]; }

private:
    std::unordered_map<std::string, record> _records;
};

enum class unregistered_miss : std::uint8_t { suppressed = 0, first = 1, reminder = 2 };

// Misses of connected devices in a session's replies, per device type and id,
// so the log shows the first and then a reminder every 10 s. Its own leaf
// mutex: reply threads call it without the session mutex.
class unregistered_misses {
public:
    static constexpr std::uint64_t k_grace_ms = 10'000;
    static constexpr std::uint64_t k_reminder_interval_ms = 10'000;

    // `count` is the misses held back since the last report (reminder), 0
    // for the first; left as it is when suppressed.
    unregistered_miss classify(std::uint64_t now_ms, devices::device_type type,
                               const std::string& device_id, std::uint32_t& count);

private:
    struct record {
        std::uint64_t first_ms = 0;
        std::uint64_t last_ms = 0;
        bool reminded = false;
        std::uint32_t count = 0;
    };

    std::mutex _mutex;
    std::array<std::unordered_map<std::string, record>, 9> _maps;
};

}  // namespace korva::service::sessions
