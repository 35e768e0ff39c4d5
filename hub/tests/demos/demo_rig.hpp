#pragma once
// What the demo tests give a runner in place of the running hub: a clock that
// moves only when told (its pauses pass at once, recorded), the session
// address and service version, a listing of force sessions and a recording
// pointing device.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "demos/demo_link.hpp"
#include "support/stub_server.hpp"

namespace hub_test {

class FakeClock final : public device_manager::demos::demo_link::Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    time_point now() override { return time_point(std::chrono::nanoseconds(_ns.load())); }
    device_manager::framework::Task<bool> sleep(std::chrono::nanoseconds d,
                                                device_manager::service::session_socket::StopWatch& stop) override {
        std::size_t n = 0;
        std::function<void(std::size_t)> hook;
        {
            std::lock_guard l(_mutex);
            _sleeps.push_back(d);
            n = _sleeps.size();
            hook = on_sleep;
        }
        if (hook) hook(n);
        _ns += d.count();
        co_return stop.fired();
    }
    void advance(std::chrono::nanoseconds d) { _ns += d.count(); }
    std::vector<std::chrono::nanoseconds> sleeps() const {
        std::lock_guard l(_mutex);
        return _sleeps;
    }
    // Called with the pause's number (from 1) before it passes; set before the runner starts.
    std::function<void(std::size_t)> on_sleep;

private:
    std::atomic<std::int64_t> _ns{1'000'000'000};
    mutable std::mutex _mutex;
    std::vector<std::chrono::nanoseconds> _sleeps;
};

// A loopback address with nothing listening on it.
inline std::string closed_url() { return "ws://127.0.0.1:" + std::to_string(closed_port()); }

struct LinkRig {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::string url = "ws://127.0.0.1:1";
    std::string version = "3.6.0";
    std::vector<std::string> force_sessions;
    std::atomic<int> resumes{0};
    std::chrono::milliseconds handshake = std::chrono::seconds(5);

    device_manager::demos::demo_link::Services services() {
        device_manager::demos::demo_link::Services s;
        s.ws_url = [this]() -> device_manager::framework::Task<std::string> { co_return url; };
        s.service_version = [this]() -> device_manager::framework::Task<std::string> { co_return version; };
        s.force_sessions = [this]() -> device_manager::framework::Task<std::vector<std::string>> {
            co_return force_sessions;
        };
        s.resume_pointing_device = [this]() -> device_manager::framework::Task<void> {
            ++resumes;
            co_return;
        };
        s.clock = clock;
        s.handshake_timeout = handshake;
        return s;
    }
};

}  // namespace hub_test
