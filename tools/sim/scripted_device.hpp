#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sim/pty_pair.hpp"

namespace korva::sim {

using bytes = std::vector<std::uint8_t>;

// One step of what the device does: after `delay` (counted from the previous
// step, or from the message it answers) it writes `data`, then hangs up when
// asked to.
struct step {
    std::chrono::microseconds delay{0};
    bytes data;
    bool hang_up = false;
};
// An empty response keeps the device silent.
using response = std::vector<step>;

inline step after(std::chrono::microseconds delay, bytes data) { return {delay, std::move(data)}; }
inline step hang_up_step(std::chrono::milliseconds delay = {}) { return {delay, {}, true}; }

// A device on the master side of a pty pair, run by a thread of its own. It
// splits what the host writes into messages with a framer and answers each by
// the next scripted response, or else by its responder. Protocol-neutral:
// each simulated device family supplies the framer and the responder.
class scripted_device {
public:
    // Size of the complete message at the front of the bytes, 0 while more are
    // needed.
    using framer = std::function<std::size_t(std::span<const std::uint8_t>)>;
    using responder = std::function<response(std::span<const std::uint8_t> message)>;

    scripted_device(framer split, responder answer);
    ~scripted_device();
    scripted_device(const scripted_device&) = delete;
    scripted_device& operator=(const scripted_device&) = delete;

    const std::string& path() const noexcept { return _path; }

    void set_responder(responder answer);
    // Answers the next message from the host, ahead of the responder; several
    // calls answer the following messages in order.
    void script_next(response r);
    // Unsolicited output, after whatever is already scheduled.
    void send(response r);
    // Unplugs the device now; the path stops opening.
    void hang_up();
    bool is_hung_up() const;
    // The speed the host set on the line, in baud (0: unknown).
    unsigned line_baud() const { return _pty.line_baud(); }
    bool client_locked() const { return _pty.client_locked(); }

    // Messages received so far, in order.
    std::vector<bytes> received() const;
    // When each of them was framed, on the steady clock, in the same order.
    std::vector<std::chrono::steady_clock::time_point> received_at() const;
    std::size_t received_count() const;
    // The messages from the `from`th on and when each was framed, appended in
    // one go: a reader that keeps up copies only what is new.
    void received_since(std::size_t from, std::vector<bytes>& messages,
                        std::vector<std::chrono::steady_clock::time_point>& at) const;
    // Waits until `count` messages have arrived; false on timeout.
    bool wait_for_received(std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until everything scheduled has been written.
    bool wait_until_idle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    using clock = std::chrono::steady_clock;
    struct scheduled {
        clock::time_point due;
        bytes data;
        bool hang_up = false;
    };

    void run();
    void schedule_locked(response r, clock::time_point start);
    void wake();
    void read_input();
    // Due steps, written outside the lock.
    void write_due();
    // False when asked to quit first.
    bool wait_for_room();

    pty_pair _pty;
    std::string _path;
    framer _split;
    int _wake_read = -1;
    int _wake_write = -1;

    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    responder _answer;
    std::deque<response> _scripted;
    std::deque<scheduled> _outgoing;
    std::vector<bytes> _received;
    std::vector<clock::time_point> _received_at;
    bytes _input;
    bool _hung_up = false;
    bool _quit = false;
    std::thread _thread;
};

}  // namespace korva::sim
