#pragma once
// Another application's session holding an arm as an application does: it
// sends its force again and again, reading each answer, until the test lets
// go. A session that sent one force and then fell silent lost the arm once
// the service's control time-out (2 s) passed, which a slow machine reaches
// before the test has read what it waits for.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "support/ws_client.hpp"

namespace hub_test {

class HoldingSession {
public:
    HoldingSession(std::uint16_t port, const std::string& profile, const std::string& arm) : _ws(port, "/") {
        if (!_ws.upgraded()) return;
        _hello = korva::test::receive_session_hello(_ws);
        if (_hello.id.empty()) return;
        if (!_ws.send(R"({"session":{"configure":{"profile":{"name":")" + profile + R"("}}}})")) return;
        _force = R"({"torvik3":[{"device_id":")" + arm +
                 R"(","commands":{"set_cursor_force":{"vector":{"x":0,"y":0,"z":0}}}}]})";
        _sending = std::thread([this] { hold(); });
    }
    ~HoldingSession() { close(); }
    HoldingSession(const HoldingSession&) = delete;
    HoldingSession& operator=(const HoldingSession&) = delete;

    // Connected, configured and sending.
    bool started() const { return !_force.empty(); }
    const korva::test::session_hello& hello() const { return _hello; }
    // Stops sending; the session stays open, silent.
    void let_go() {
        {
            std::lock_guard l(_mutex);
            _stop = true;
        }
        _wake.notify_all();
        if (_sending.joinable()) _sending.join();
    }

    // Lets go and ends the session.
    void close() {
        let_go();
        _ws.close();
    }

private:
    // An application's pace: each force a moment after the last answer.
    void hold() {
        std::unique_lock l(_mutex);
        while (!_stop) {
            l.unlock();
            const bool sent = _ws.send(_force) && _ws.receive(std::chrono::seconds(10));
            l.lock();
            if (!sent) return;
            _wake.wait_for(l, std::chrono::milliseconds(100), [this] { return _stop; });
        }
    }

    korva::test::ws_client _ws;
    korva::test::session_hello _hello;
    std::string _force;
    std::mutex _mutex;
    std::condition_variable _wake;
    bool _stop = false;
    std::thread _sending;
};

}  // namespace hub_test
