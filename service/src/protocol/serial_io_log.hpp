#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace korva::protocol {

struct serial_io_record {
    std::uint64_t seq = 0;   // consecutive from 1, never reused
    std::uint64_t t_us = 0;  // steady clock, microseconds
    std::uint8_t dir = 0;    // 0 sent by the service (tx), 1 received (rx)
    std::uint8_t code = 0;   // the message's header code
    std::uint8_t len = 0;    // stored bytes, at most 64
    std::array<std::uint8_t, 64> data{};
};

struct serial_io_snapshot {
    std::vector<serial_io_record> records;  // oldest first
    std::uint64_t next_seq = 0;
    std::uint64_t oldest_seq = 0;
};

// A capture of a client's raw traffic for diagnosis. It records only while
// armed and disarms itself on the first record more than 30 s after arming.
class serial_io_log {
public:
    static constexpr std::size_t k_capacity = 8192;  // a power of two
    static constexpr std::size_t k_max_bytes = 64;
    static constexpr std::uint64_t k_window_us = 30'000'000;

    using clock_fn = std::function<std::uint64_t()>;  // microseconds

    // The clock defaults to the steady clock; tests pass their own.
    explicit serial_io_log(clock_fn now_us = {});
    ~serial_io_log();
    serial_io_log(const serial_io_log&) = delete;
    serial_io_log& operator=(const serial_io_log&) = delete;

    void record(std::uint8_t dir, std::uint8_t code, const std::uint8_t* data, std::size_t len);
    serial_io_snapshot copy_since(std::uint64_t since) const;
    void arm();
    void disarm();
    bool is_armed() const noexcept { return _armed.load(); }
    std::uint64_t next_seq() const;

private:
    struct ring;

    clock_fn _now_us;
    mutable std::mutex _mutex;
    std::atomic<bool> _armed{false};
    std::atomic<std::uint64_t> _armed_at_us{0};
    std::uint64_t _next_seq = 1;
    std::unique_ptr<ring> _ring;
};

}  // namespace korva::protocol
