#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "sim/scripted_device.hpp"

namespace korva::sim {

// A wired grip on a pty: answers a state update with a status update, a wakeup
// with its device info and an error query with an error update, each encoded
// here byte by byte, independently of the service's own records. Everything
// else it receives goes unanswered.
class sarn_grip {
public:
    struct status {
        std::uint16_t id = 0x1234;
        std::uint8_t error = 0;
        std::uint8_t hall = 0;
        std::array<float, 4> orientation{1.0f, 0.0f, 0.0f, 0.0f};  // w, x, y, z
        std::uint8_t aux_tag = 0;
        std::array<std::uint8_t, 4> aux_data{};
    };
    struct info {
        std::uint8_t prefix = 0;
        std::uint16_t id = 0x1234;
        std::uint8_t model = 1;
        std::uint8_t hw = 2;
        std::uint8_t fw = 3;
    };
    struct error_update {
        std::uint16_t value = 0;
        std::uint8_t extra = 0;
    };

    static constexpr std::uint8_t k_wakeup = 0x0A;
    static constexpr std::uint8_t k_error = 0xEA;
    static constexpr std::uint8_t k_state_update = 0xDB;

    sarn_grip();

    const std::string& path() const noexcept { return _device.path(); }
    scripted_device& device() noexcept { return _device; }

    void set_status(const status& s);
    void set_info(const info& i);
    void set_error_update(const error_update& e);
    // Every later answer comes this long after its request, and never
    // sooner than the line carries the request and the answer at the speed
    // the host set (115200 baud when it set none known here): a grip polled
    // as fast as it answers is polled at that pace, not the pty's.
    void set_reply_delay(std::chrono::milliseconds delay);
    // Answers nothing until answer_normally().
    void stay_silent();
    void answer_normally();

    static bytes encode(const status& s);
    static bytes encode(const info& i);
    static bytes encode(const error_update& e);
    // Host-to-grip framing: wakeup 1 byte, error query 3, state update 5, any
    // other byte stands alone.
    static std::size_t frame(std::span<const std::uint8_t> input);

    // State updates received so far.
    std::size_t state_updates() const;

private:
    response answer(std::span<const std::uint8_t> message);

    mutable std::mutex _mutex;
    status _status;
    info _info;
    error_update _error;
    std::chrono::milliseconds _delay{0};
    bool _silent = false;
    scripted_device _device;
};

}  // namespace korva::sim
