#pragma once

// Which keys are held on the desktop, for the key_down conditions of
// gestures: a thread of its own reads the X server's key map every 8 ms into
// a cell the frame reads without a lock or a wait.

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "framework/input_synth.hpp"

namespace device_manager::hid::io {

using KeyMap = std::array<std::uint8_t, 32>;  // one bit per keycode
using KeycodeSet = std::bitset<256>;

// 256 bits under a sequence lock: one writer; readers retry a read that a
// write overlapped and never wait for the writer.
class KeyCell {
public:
    void store(const KeyMap& keys) noexcept;
    KeyMap load() const noexcept;
    bool any(const KeycodeSet& codes) const noexcept;

private:
    std::atomic<std::uint32_t> _sequence{0};
    std::array<std::atomic<std::uint64_t>, 4> _words{};
};

class KeyState {
public:
    // On a connection of its own to DISPLAY (or the one named); without a
    // display nothing is ever held.
    explicit KeyState(const char* display = nullptr, std::chrono::milliseconds period = std::chrono::milliseconds(8));
    ~KeyState();
    KeyState(const KeyState&) = delete;
    KeyState& operator=(const KeyState&) = delete;

    // The keycodes of a watched key name, resolved once when a gesture set is
    // installed: "shift" either Shift, "lshift" the left one, "control",
    // "alt" and "meta" likewise, a character the keys carrying it. Empty for
    // a name it cannot place.
    KeycodeSet resolve(std::string_view name);
    bool held(const KeycodeSet& codes) const noexcept { return _cell.any(codes); }
    bool watching() const noexcept { return _thread.joinable(); }
    // Key maps read so far.
    std::uint64_t reads() const noexcept { return _reads.load(std::memory_order_acquire); }

private:
    void run(std::chrono::milliseconds period);

    std::unique_ptr<framework::InputSynth> _reader;  // the thread reads the key map, resolve the mapping
    std::mutex _reader_mutex;
    KeyCell _cell;
    std::atomic<std::uint64_t> _reads{0};
    std::mutex _stop_mutex;
    std::condition_variable _stop_cv;
    bool _stop = false;
    std::thread _thread;
};

}  // namespace device_manager::hid::io
