#include "service/sessions/control_rate.hpp"

#include <algorithm>
#include <cmath>

namespace korva::service::sessions {

namespace {

std::uint32_t at_least_one(double needed) {
    return static_cast<std::uint32_t>(std::max(1L, std::lround(needed)));
}

}  // namespace

control_rate_verdict control_rate_gates::measure(const std::string& device_id, std::uint64_t now_ms,
                                                 std::uint32_t min_rate_hz, std::uint32_t low_hz) {
    return measure(_records[device_id], now_ms, min_rate_hz, low_hz);
}

control_rate_verdict control_rate_gates::measure(record& r, std::uint64_t now_ms,
                                                 std::uint32_t min_rate_hz, std::uint32_t low_hz) {
    control_rate_verdict v;
    if (!r.measured_once) {
        r.measured_once = true;
        r.last_ms = now_ms;
        return v;
    }
    const std::uint64_t last_ms = r.last_ms;
    r.last_ms = now_ms;
    // Two commands within one clock reading are as fast as the clock can tell.
    if (now_ms <= last_ms) {
        r.low_hits = 0;
        r.critical_hits = 0;
        return v;
    }
    const auto rate = static_cast<std::uint32_t>(1000 / (now_ms - last_ms));
    v.rate_hz = rate;
    if (rate >= low_hz) {
        r.low_hits = 0;
        r.critical_hits = 0;
        return v;
    }
    if (rate < min_rate_hz) {
        v.needed = rate == 0 ? 1 : at_least_one(double(rate) / min_rate_hz * 4.0 + 1.0);
        ++r.critical_hits;
        if (r.critical_hits < v.needed) return v;
        // Closed until a command arrives at the minimum rate or faster.
        v.refuse = true;
        if (r.critical_event.pass(now_ms)) v.event = control_rate_verdict::report::critical;
        return v;
    }
    v.needed = rate == min_rate_hz
                   ? 3
                   : at_least_one(double(rate - min_rate_hz) / (low_hz - min_rate_hz) * 7.0 + 3.0);
    ++r.low_hits;
    if (r.low_hits < v.needed) {
        r.critical_hits = 0;
        return v;
    }
    if (r.low_event.pass(now_ms)) v.event = control_rate_verdict::report::low;
    r.low_hits = 0;
    r.critical_hits = 0;
    return v;
}

unregistered_miss unregistered_misses::classify(std::uint64_t now_ms, devices::device_type type,
                                                const std::string& device_id,
                                                std::uint32_t& count) {
    auto index = static_cast<std::size_t>(type);
    if (index >= _maps.size()) index = 0;
    std::lock_guard lock(_mutex);
    auto& map = _maps[index];
    const auto it = map.find(device_id);
    if (it == map.end()) {
        map.emplace(device_id, record{now_ms, 0, false, 0});
        count = 0;
        return unregistered_miss::first;
    }
    auto& r = it->second;
    const auto since = [now_ms](std::uint64_t then) { return now_ms >= then ? now_ms - then : 0; };
    if (since(r.first_ms) >= k_grace_ms &&
        (!r.reminded || since(r.last_ms) >= k_reminder_interval_ms)) {
        r.reminded = true;
        r.last_ms = now_ms;
        count = r.count;
        r.count = 0;
        return unregistered_miss::reminder;
    }
    ++r.count;
    return unregistered_miss::suppressed;
}

}  // namespace korva::service::sessions
