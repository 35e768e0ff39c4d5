#pragma once

// Everything the pointing device does to the desktop goes through one
// `OutputDriver`. `create_threaded_driver` puts a driver behind a queue read
// by an output thread of its own, so that the frame path only enqueues: the
// thread merges queued pointer moves, paces scroll to one injection every
// 8 ms and, once the queue closes, releases whatever it left pressed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "framework/expected.hpp"

namespace device_manager::hid::io {

enum class CoordinateMode : std::uint8_t { Absolute, Relative };
enum class MouseButton : std::uint8_t { Left, Middle, Right, Back, Forward };
enum class InputDirection : std::uint8_t { Press, Release };
enum class ScrollAxis : std::uint8_t { Horizontal, Vertical };

// A keyboard key the hub injects; `Unicode` types one character.
struct KeyCode {
    enum class Name : std::uint8_t {
        Alt, Backspace, Control, Delete, DownArrow, Escape,
        F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
        LControl, LeftArrow, LShift, Meta, RControl, Return, RightArrow, RShift, Shift, Space, Tab, UpArrow,
        Unicode,
    };
    Name name = Name::Escape;
    char32_t character = 0;  // Unicode only

    static KeyCode unicode(char32_t c) noexcept { return {Name::Unicode, c}; }
    bool operator==(const KeyCode& o) const noexcept {
        return name == o.name && (name != Name::Unicode || character == o.character);
    }
};

// "Shift", "F12", "Unicode('z')".
std::string debug_text(KeyCode key);

using Position = std::pair<std::int32_t, std::int32_t>;  // px

class OutputDriver {
public:
    virtual ~OutputDriver() = default;
    virtual void move_mouse(std::int32_t x, std::int32_t y, CoordinateMode mode) = 0;
    virtual void button(MouseButton button, InputDirection direction) = 0;
    virtual void key(KeyCode key, InputDirection direction) = 0;
    virtual void scroll(std::int32_t amount, ScrollAxis axis) = 0;
    // Blocks until it is known; none when it cannot be read.
    virtual std::optional<Position> location() = 0;
    virtual std::string debug() const = 0;
};

// ---- the queue's messages ----------------------------------------------------
struct MoveMouse {
    std::int32_t x = 0, y = 0;
    CoordinateMode mode = CoordinateMode::Relative;
};
struct ButtonAction {
    MouseButton button = MouseButton::Left;
    InputDirection direction = InputDirection::Press;
};
struct KeyAction {
    KeyCode key;
    InputDirection direction = InputDirection::Press;
};
struct ScrollAction {
    std::int32_t amount = 0;
    ScrollAxis axis = ScrollAxis::Vertical;
};
struct LocationReply;  // a one-shot answer slot
struct LocationAction {
    std::shared_ptr<LocationReply> reply;
};
using InputAction = std::variant<MoveMouse, ButtonAction, KeyAction, ScrollAction, LocationAction>;

// The output thread's time: the pacing reads it and sleeps on it, so that
// tests can hold and move it.
class PacingClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~PacingClock() = default;
    virtual time_point now() = 0;
    virtual void sleep_until(time_point t) = 0;
};
std::shared_ptr<PacingClock> steady_pacing_clock();

inline constexpr std::chrono::milliseconds scroll_period{8};

struct OutputQueue;  // the queue and the thread's end, shared by the senders and the thread

// Forwards each call to the output thread; never blocks but in `location`.
class ChannelOutputDriver final : public OutputDriver {
public:
    explicit ChannelOutputDriver(std::shared_ptr<OutputQueue> queue);
    ~ChannelOutputDriver() override;
    ChannelOutputDriver(const ChannelOutputDriver&) = delete;
    ChannelOutputDriver& operator=(const ChannelOutputDriver&) = delete;

    void move_mouse(std::int32_t x, std::int32_t y, CoordinateMode mode) override;
    void button(MouseButton button, InputDirection direction) override;
    void key(KeyCode key, InputDirection direction) override;
    void scroll(std::int32_t amount, ScrollAxis axis) override;
    std::optional<Position> location() override;
    std::string debug() const override;

    // Closes the queue and waits, at most until the deadline, until the
    // thread has handled what was queued and released what it pressed.
    // True when it has.
    bool drain(std::chrono::steady_clock::time_point deadline);

private:
    void send(InputAction action);
    std::shared_ptr<OutputQueue> _queue;
};

// Starts the output thread over `driver`; the system's error when the thread cannot start.
Expected<std::unique_ptr<ChannelOutputDriver>> create_threaded_driver(
    std::unique_ptr<OutputDriver> driver, std::shared_ptr<PacingClock> clock = steady_pacing_clock());

// Sums that stop at the 32-bit limits instead of wrapping.
std::int32_t saturating_add(std::int32_t a, std::int32_t b) noexcept;

}  // namespace device_manager::hid::io
