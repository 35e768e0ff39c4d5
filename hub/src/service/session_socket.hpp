#pragma once

// A client of the service's session WebSocket for the hub's own sessions:
// connect and handshake raced against a stop signal, text sends, reads with
// a size limit of their own, and pauses that the stop signal cuts short, all
// on a clock that tests replace.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "framework/async.hpp"
#include "framework/runtime.hpp"

namespace device_manager::service::session_socket {

template <class T>
using Task = framework::Task<T>;

// A stop signal watched once for its owner's whole life. The owner runs on
// one strand, as does the watch: when the signal fires, whatever the owner
// armed (a pending read, connect or timer) is cancelled.
class StopWatch {
public:
    // Watches from the calling coroutine's executor.
    static Task<std::shared_ptr<StopWatch>> watch(std::shared_ptr<framework::OneShot> stop);

    bool fired() const { return _stop->fired(); }

    class Armed {
    public:
        explicit Armed(StopWatch* w) : _w(w) {}
        Armed(const Armed&) = delete;
        Armed& operator=(const Armed&) = delete;
        ~Armed() { _w->_cancel = nullptr; }

    private:
        StopWatch* _w;
    };
    // Until the guard goes, a firing signal calls `cancel` (on the strand).
    [[nodiscard]] Armed arm(std::function<void()> cancel) {
        _cancel = std::move(cancel);
        return Armed(this);
    }

    explicit StopWatch(std::shared_ptr<framework::OneShot> stop) : _stop(std::move(stop)) {}

private:
    void on_fired() {
        if (auto cancel = std::move(_cancel)) cancel();
    }
    std::shared_ptr<framework::OneShot> _stop;
    std::function<void()> _cancel;
};

// The steady clock, or the tests' own.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    // Waits `d` unless the stop fires first; true when it fired. Neither side
    // is preferred when both are ready.
    virtual Task<bool> sleep(std::chrono::nanoseconds d, StopWatch& stop) = 0;
    static std::shared_ptr<Clock> steady();
};

constexpr std::size_t max_message_bytes = 1024 * 1024;
constexpr std::chrono::milliseconds handshake_limit{5000};

class SessionSocket {
public:
    struct Message {
        enum class Kind { Text, Binary, Closed, End, Error, Stopped };
        Kind kind = Kind::End;
        std::string_view text;  // Text: valid until the next read
        std::string error;      // Error
    };

    struct Impl;
    explicit SessionSocket(std::shared_ptr<Impl> impl);
    ~SessionSocket();
    SessionSocket(const SessionSocket&) = delete;
    SessionSocket& operator=(const SessionSocket&) = delete;

    // The error text, or nothing once sent. The text is read while the send
    // runs: it must outlive the awaited send.
    Task<std::optional<std::string>> send(std::string_view text);
    // The send raced against the stop: a stop that wins leaves the socket
    // unfit for more, so the session ends there. A read that meets the end
    // of the stream (or its close) while the send runs, or before it, fails
    // the send as well: that is Ended, and the read reports how it ended.
    struct SendResult {
        enum class Kind { Sent, Failed, Stopped, Ended };
        Kind kind = Kind::Sent;
        std::string error;  // Failed
    };
    Task<SendResult> send(std::string_view text, StopWatch& stop);
    // The next message; a message over the limit is a read error.
    Task<Message> read(StopWatch& stop);
    // Sends the close frame and waits (boundedly) for the answer; errors ignored.
    Task<void> close();

private:
    std::shared_ptr<Impl> _impl;
};

struct Stopped {};
using Connected = std::variant<std::unique_ptr<SessionSocket>, std::string, Stopped>;

// Opens "ws://host:port[/path]" from the calling coroutine's executor (a
// strand shared with the StopWatch). A connect and handshake not done
// within `handshake_timeout` fail the attempt.
Task<Connected> connect(std::string url, StopWatch& stop,
                        std::chrono::milliseconds handshake_timeout = handshake_limit);
// The same with the connect and handshake bounded on `clock` as well.
Task<Connected> connect(std::string url, StopWatch& stop, std::shared_ptr<Clock> clock,
                        std::chrono::milliseconds handshake_timeout = handshake_limit);
inline constexpr std::string_view handshake_timed_out = "the handshake was not completed in time";

}  // namespace device_manager::service::session_socket
