#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace korva::protocol::detail {

// Lets an object with completion handlers in flight shut down from any thread:
// handlers pass the gate on entry and leave it on exit; close() turns away
// those that have not entered and waits for those inside. It presumes one
// handler thread, the I/O thread.
class async_gate {
public:
    // `slice` is how long close() waits before it complains and waits again.
    explicit async_gate(std::chrono::milliseconds slice = std::chrono::seconds(1));
    async_gate(const async_gate&) = delete;
    async_gate& operator=(const async_gate&) = delete;

    // False once closed: the handler must return at once, touching nothing.
    bool enter();
    void leave();
    // Final. Returns when no handler is inside, or at once when called from the
    // handler inside, on its own thread (waiting would deadlock).
    void close();

    // Enters on construction and leaves on destruction when it entered.
    class pass {
    public:
        explicit pass(async_gate& gate) : _gate(gate), _entered(gate.enter()) {}
        ~pass() {
            if (_entered) _gate.leave();
        }
        pass(const pass&) = delete;
        pass& operator=(const pass&) = delete;
        explicit operator bool() const noexcept { return _entered; }

    private:
        async_gate& _gate;
        bool _entered;
    };

private:
    std::mutex _mutex;
    std::condition_variable_any _condition;
    std::int32_t _in_flight = 0;
    std::thread::id _inside_thread;
    bool _closed = false;
    std::chrono::milliseconds _slice;
};

}  // namespace korva::protocol::detail
