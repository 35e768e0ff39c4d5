#pragma once

// An output driver for tests that writes every call down, in order, with its
// arguments; its key() can be held on a gate so that the output thread is
// busy while a test queues, and a clock the test holds and moves.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hid/io/output_driver.hpp"

namespace hub_test {

struct DriverLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;
    bool gate_open = true;
    bool at_gate = false;
    std::optional<device_manager::hid::io::Position> where;

    void add(std::string call) {
        {
            std::lock_guard lock(mutex);
            calls.push_back(std::move(call));
        }
        changed.notify_all();
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return calls;
    }
    // Until `n` calls are in (30 s at most).
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return calls.size() >= n; });
    }
    void close_gate() {
        std::lock_guard lock(mutex);
        gate_open = false;
    }
    // Until the output thread waits at the gate (30 s at most).
    bool wait_at_gate() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return at_gate; });
    }
    void open_gate() {
        {
            std::lock_guard lock(mutex);
            gate_open = true;
        }
        changed.notify_all();
    }
};

class RecordingDriver final : public device_manager::hid::io::OutputDriver {
public:
    explicit RecordingDriver(std::shared_ptr<DriverLog> log) : _log(std::move(log)) {}
    ~RecordingDriver() override { _log->add("dropped"); }

    void move_mouse(std::int32_t x, std::int32_t y, device_manager::hid::io::CoordinateMode mode) override {
        _log->add("move " + std::to_string(x) + " " + std::to_string(y) +
                  (mode == device_manager::hid::io::CoordinateMode::Absolute ? " Absolute" : " Relative"));
    }
    void button(device_manager::hid::io::MouseButton b, device_manager::hid::io::InputDirection d) override {
        static constexpr const char* names[] = {"Left", "Middle", "Right", "Back", "Forward"};
        _log->add(std::string("button ") + names[static_cast<int>(b)] + direction(d));
    }
    void key(device_manager::hid::io::KeyCode k, device_manager::hid::io::InputDirection d) override {
        {
            // Only the output thread calls this.
            std::unique_lock lock(_log->mutex);
            _log->at_gate = true;
            _log->changed.notify_all();
            _log->changed.wait(lock, [&] { return _log->gate_open; });
            _log->at_gate = false;
        }
        _log->add("key " + device_manager::hid::io::debug_text(k) + direction(d));
    }
    void scroll(std::int32_t amount, device_manager::hid::io::ScrollAxis axis) override {
        _log->add("scroll " + std::to_string(amount) +
                  (axis == device_manager::hid::io::ScrollAxis::Vertical ? " Vertical" : " Horizontal"));
    }
    std::optional<device_manager::hid::io::Position> location() override {
        _log->add("location");
        std::lock_guard lock(_log->mutex);
        return _log->where;
    }
    std::string debug() const override { return "RecordingDriver"; }

private:
    static const char* direction(device_manager::hid::io::InputDirection d) {
        return d == device_manager::hid::io::InputDirection::Press ? " Press" : " Release";
    }
    std::shared_ptr<DriverLog> _log;
};

// Time stands still until the test moves it; a sleeper waits for that.
class HeldClock final : public device_manager::hid::io::PacingClock {
public:
    time_point now() override {
        std::lock_guard lock(_mutex);
        return _now;
    }
    void sleep_until(time_point t) override {
        std::unique_lock lock(_mutex);
        _sleeping_until = t;
        ++_sleeps;
        _changed.notify_all();
        _changed.wait(lock, [&] { return _now >= t; });
        _sleeping_until.reset();
    }
    void set(std::chrono::milliseconds since_start) {
        {
            std::lock_guard lock(_mutex);
            _now = time_point{} + since_start;
        }
        _changed.notify_all();
    }
    // Until a sleeper waits for `since_start` (30 s at most).
    bool wait_for_sleeper(std::chrono::milliseconds since_start) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return _sleeping_until == time_point{} + since_start; });
    }
    int sleeps() {
        std::lock_guard lock(_mutex);
        return _sleeps;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    time_point _now{};
    std::optional<time_point> _sleeping_until;
    int _sleeps = 0;
};

}  // namespace hub_test
