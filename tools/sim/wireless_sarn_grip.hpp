#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>
#include <condition_variable>

#include "sim/scripted_device.hpp"

namespace korva::sim {

// SLIP-framed devices of the wireless grip: its USB transceiver and, for
// pairing, its handle on a cable. Every frame is built here byte by byte,
// independently of the service's records, so tests cross-check the layout.

// Type, index, length, payload and the 8-bit sum; `corrupt` spoils the sum.
bytes checksummed(std::uint8_t type, std::uint8_t index, const bytes& payload,
                  bool corrupt = false);
// Stuffed and closed by one END.
bytes slip(const bytes& raw);
// Unstuffed bytes of one message (its END dropped); nothing for a bad escape.
std::optional<bytes> unslip(std::span<const std::uint8_t> wire);
// Up to and including the first END.
std::size_t slip_frame(std::span<const std::uint8_t> input);
// A leading wakeup byte 0x0A on its own, else slip_frame: stray wakeups must
// not glue onto the next frame.
std::size_t wakeup_or_slip_frame(std::span<const std::uint8_t> input);

class wireless_transceiver {
public:
    enum class variant { base, v2, extended, v3 };
    // Raw field values, as the handle sends them.
    struct status {
        std::uint8_t index = 0;
        std::uint16_t handle_id = 0x1234;
        std::uint8_t hall = 0;     // 0..31
        std::uint8_t buttons = 0;  // bit 0 "a", 1 "b", 2 "c"
        std::array<std::int16_t, 4> quaternion{0x7FFF, 0, 0, 0};  // w, x, y, z
        std::uint8_t battery = 200;
        std::array<std::int16_t, 3> acceleration{};  // x, y, z
        std::uint16_t angular_rate = 0;
        std::array<std::uint8_t, 12> extension{};  // v3 sends the first 7
    };
    struct handle {
        std::uint16_t id = 0x1234;
        std::uint8_t device_type = 0x21;
        std::uint8_t hardware = 3;
        std::uint8_t firmware_major = 1;
        std::uint8_t firmware_minor = 7;
    };

    static constexpr std::uint8_t k_transceiver_info = 0xC2;
    static constexpr std::uint8_t k_handle_info = 0xD0;
    static constexpr std::uint8_t k_parameter_set = 0xD1;
    static constexpr std::uint8_t k_status = 0xDA;

    wireless_transceiver();
    ~wireless_transceiver();
    wireless_transceiver(const wireless_transceiver&) = delete;
    wireless_transceiver& operator=(const wireless_transceiver&) = delete;

    const std::string& path() const noexcept { return _device.path(); }
    scripted_device& device() noexcept { return _device; }

    // Raw frames (type to checksum), before stuffing.
    static bytes status_frame(const status& s, variant v, bool corrupt = false);
    static bytes handle_info_frame(const handle& h, std::uint8_t result = 0,
                                   std::uint8_t slot = 0);
    static bytes transceiver_info_frame(std::uint8_t major, std::uint8_t minor);
    // Type, index, length 1, status, sum.
    static bytes short_reply(std::uint8_t type, std::uint8_t status, std::uint8_t index = 0);

    // Grips it answers handle info requests for; others get an error reply.
    void add_handle(const handle& h);
    void set_firmware(std::uint8_t major, std::uint8_t minor);
    // The status of the next parameter-write replies (0: applied).
    void set_parameter_status(std::uint8_t status);
    // Whether parameter writes are answered at once; a test sends late ones
    // itself with send_parameter_reply.
    void answer_parameter_sets(bool answer);
    void send_parameter_reply(std::uint8_t status);
    // The next `n` transceiver info requests go unanswered.
    void lose_transceiver_info_replies(std::size_t n);
    // Handle info replies carry this result and slot.
    void set_handle_info_result(std::uint8_t result, std::uint8_t slot = 0);
    void stay_silent();
    void answer_normally();
    // Handshake mode: a lone wakeup byte 0x0A gets one stuffed status frame,
    // whose type byte 0xDA doubles as the reply code. Otherwise it is ignored.
    void answer_wakeup(bool on);

    // Unsolicited frames, each stuffed, `interval` apart.
    void stream(const std::vector<bytes>& raw_frames,
                std::chrono::milliseconds interval = std::chrono::milliseconds(0));
    // A status frame every `interval` from a thread of its own, until
    // stop_status_stream(); set_stream_status changes what it sends.
    void start_status_stream(const status& s, variant v, std::chrono::milliseconds interval);
    void set_stream_status(const status& s, variant v);
    void stop_status_stream();
    // Status frames the stream has sent.
    std::size_t streamed() const;

    // Wire bytes sent in pieces of `piece` bytes, `gap` apart.
    void send_split(const bytes& wire, std::size_t piece, std::chrono::milliseconds gap);

    // What the host wrote, unstuffed, in order.
    std::vector<bytes> requests() const;

private:
    response answer(std::span<const std::uint8_t> message);

    mutable std::mutex _mutex;
    std::map<std::uint16_t, handle> _handles;
    std::uint8_t _major = 2;
    std::uint8_t _minor = 5;
    std::uint8_t _parameter_status = 0;
    std::uint8_t _info_result = 0;
    std::uint8_t _info_slot = 0;
    bool _silent = false;
    bool _answer_wakeup = false;
    bool _answer_parameter_sets = true;
    std::size_t _lose_transceiver_info = 0;

    std::condition_variable _stream_changed;
    status _stream_status;
    variant _stream_variant = variant::base;
    std::chrono::milliseconds _stream_interval{0};
    bool _streaming = false;
    std::size_t _streamed = 0;
    std::thread _stream;

    scripted_device _device;
};

// A port that speaks pairing frames (the transceiver's or the cabled
// handle's): answers each frame through its handler, by default with an OK
// reply of the same type and index. The replies to one frame are written at once.
class pairing_port {
public:
    struct frame {
        std::uint8_t type = 0;
        std::uint8_t index = 0;
        bytes payload;
        bool operator==(const frame&) const = default;
    };
    using handler = std::function<std::vector<frame>(const frame&)>;

    pairing_port();

    const std::string& path() const noexcept { return _device.path(); }
    scripted_device& device() noexcept { return _device; }

    static bytes encode(const frame& f);
    void set_handler(handler h);
    // Frames received that decoded cleanly.
    std::vector<frame> frames() const;

private:
    response answer(std::span<const std::uint8_t> message);

    mutable std::mutex _mutex;
    handler _handler;
    std::vector<frame> _frames;
    scripted_device _device;
};

}  // namespace korva::sim
