#include "service/sessions/control_rate.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

namespace korva::service::sessions {

namespace {

std::int64_t steady_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<control_rate_clock> g_clock{&steady_ns};

std::uint32_t at_least_one(double needed) {
    return static_cast<std::uint32_t>(std::max(1L, std::lround(needed)));
}

}  // namespace

std::int64_t control_rate_now_ns() noexcept { return g_clock.load(std::memory_order_relaxed)(); }

void set_control_rate_clock(control_rate_clock clock) noexcept {
    g_clock.store(clock ? clock : &steady_ns, std::memory_order_relaxed);
}

control_rate_verdict control_rate_gates::measure(const std::string& device_id, std::int64_t now_ns,
                                                 std::uint32_t min_rate_hz, std::uint32_t low_hz) {
    auto& r = _records[device_id];
    control_rate_verdict v;
    if (!r.measured_once) {
        r.measured_once = true;
        r.last_ns = now_ns;
        return v;
    }
    const std::int64_t interval_ns = now_ns - r.last_ns;
    r.last_ns = now_ns;
    // Two commands within one clock reading are as fast as the clock can tell.
    if (interval_ns <= 0) {
        r.low_hits = 0;
        r.critical_hits = 0;
        return v;
    }
    const auto rate = static_cast<std::uint32_t>(
        std::min<std::int64_t>(1'000'000'000 / interval_ns, UINT32_MAX));
    v.rate_hz = rate;
    if (rate >= low_hz) {
        r.low_hits = 0;
        r.critical_hits = 0;
        return v;
    }
    const auto now_ms = static_cast<std::uint64_t>(now_ns / 1'000'000);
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
