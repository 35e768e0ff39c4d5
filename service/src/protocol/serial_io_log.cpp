#include "protocol/serial_io_log.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace korva::protocol {

struct serial_io_log::ring {
    std::array<serial_io_record, k_capacity> records{};
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    std::uint64_t count = 0;
};

static_assert((serial_io_log::k_capacity & (serial_io_log::k_capacity - 1)) == 0);

namespace {

std::uint64_t steady_now_us() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

constexpr std::uint64_t k_mask = serial_io_log::k_capacity - 1;

}  // namespace

serial_io_log::serial_io_log(clock_fn now_us)
    : _now_us(now_us ? std::move(now_us) : clock_fn(steady_now_us)) {}

serial_io_log::~serial_io_log() = default;

void serial_io_log::record(std::uint8_t dir, std::uint8_t code, const std::uint8_t* data,
                           std::size_t len) {
    if (!_armed.load() || !data || len == 0) return;
    const std::uint64_t now = _now_us();
    // A re-arming that lands between the flag test and the clock reading puts
    // armed_at after now: that is no expiry.
    const std::uint64_t armed_at = _armed_at_us.load();
    if (now > armed_at && now - armed_at > k_window_us) {
        // Under the lock, so that an arm() made meanwhile is not undone.
        std::lock_guard lock(_mutex);
        if (_armed_at_us.load() == armed_at) _armed = false;
        return;
    }
    serial_io_record entry;
    entry.t_us = now;
    entry.dir = dir;
    entry.code = code;
    entry.len = static_cast<std::uint8_t>(std::min(len, k_max_bytes));
    std::memcpy(entry.data.data(), data, entry.len);

    std::lock_guard lock(_mutex);
    if (!_armed.load()) return;
    entry.seq = _next_seq++;
    auto& r = *_ring;
    if (r.count == k_capacity)
        r.tail = (r.tail + 1) & k_mask;
    else
        ++r.count;
    r.records[r.head] = entry;
    r.head = (r.head + 1) & k_mask;
}

serial_io_snapshot serial_io_log::copy_since(std::uint64_t since) const {
    serial_io_snapshot out;
    std::lock_guard lock(_mutex);
    out.next_seq = _next_seq;
    out.oldest_seq = _next_seq;
    if (!_ring) return out;
    const auto& r = *_ring;
    out.records.reserve(r.count);
    for (std::uint64_t i = 0; i < r.count; ++i)
        out.records.push_back(r.records[(r.tail + i) & k_mask]);
    if (!out.records.empty()) out.oldest_seq = out.records.front().seq;
    const auto first =
        std::partition_point(out.records.begin(), out.records.end(),
                             [since](const serial_io_record& rec) { return rec.seq < since; });
    out.records.erase(out.records.begin(), first);
    return out;
}

void serial_io_log::arm() {
    std::lock_guard lock(_mutex);
    if (!_ring) _ring = std::make_unique<ring>();
    _armed_at_us = _now_us();
    _armed = true;
}

void serial_io_log::disarm() {
    _armed = false;
    std::lock_guard lock(_mutex);
    if (!_ring) return;
    _ring->head = 0;
    _ring->tail = 0;
    _ring->count = 0;
}

std::uint64_t serial_io_log::next_seq() const {
    std::lock_guard lock(_mutex);
    return _next_seq;
}

}  // namespace korva::protocol
