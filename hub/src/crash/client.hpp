#pragma once

// The crash-reporting client: reports through the before-send callback to the
// destination over HTTPS, one session per run, pending sends bounded at close.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "crash/destination.hpp"
#include "crash/report.hpp"

namespace device_manager::crash {

struct ClientOptions {
    std::optional<Destination> destination;  // none: the client sends nothing
    std::string release;
    std::function<std::optional<Report>(Report)> before_send;
    // Session items are sent only while this holds.
    std::function<bool()> session_gate;
    bool session_tracking = false;
    std::string ca_file;  // trust roots; empty: the system's
    std::chrono::milliseconds shutdown_timeout{2000};
};

class Client {
public:
    explicit Client(ClientOptions options);
    ~Client();  // close()
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool enabled() const noexcept { return _enabled.load(); }
    const ClientOptions& options() const noexcept { return _options; }
    // The run's session, empty without session tracking.
    const std::string& session_id() const noexcept { return _session.session; }
    const std::string& session_started() const noexcept { return _session.started; }

    // Through before_send, then sent in the background; false when dropped.
    bool capture(Report report);
    // A session item of another run's session (the reporter copy ending the
    // session of the process it served).
    void send_session(SessionItem item);
    // Ends the session with `status` and gives pending sends the shutdown
    // time-out; afterwards nothing is sent. Once.
    void close(SessionStatus status = SessionStatus::exited);

private:
    void post_session(SessionItem item);
    bool post(std::string body);

    ClientOptions _options;
    SessionItem _session;
    std::atomic<bool> _enabled{false};
    std::atomic<unsigned> _errors{0};
    struct Sender;
    std::unique_ptr<Sender> _sender;
};

}  // namespace device_manager::crash
