#pragma once
// A steady clock that moves only when the test says: every pause waits until
// the clock has been advanced past its end (or its stop fires), and the test
// can wait until a task has started a pause of a given length.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/async.hpp"
#include "service/session_socket.hpp"

namespace hub_test {

class PausedClock final : public device_manager::service::session_socket::Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;

    time_point now() override {
        std::lock_guard l(_mutex);
        return _now;
    }
    device_manager::framework::Task<bool> sleep(std::chrono::nanoseconds d,
                                                device_manager::service::session_socket::StopWatch& stop) override {
        auto wake = std::make_shared<device_manager::framework::OneShot>();
        const auto armed = stop.arm([wake] { wake->fire(); });
        if (stop.fired()) co_return true;
        {
            std::lock_guard l(_mutex);
            _pending.push_back({_now + d, d, wake});
        }
        _cv.notify_all();
        auto waiting = wake->wait();
        co_await std::move(waiting);
        {
            std::lock_guard l(_mutex);
            std::erase_if(_pending, [&](const Pause& p) { return p.wake == wake; });
        }
        co_return stop.fired();
    }

    void advance(std::chrono::nanoseconds d) {
        std::vector<std::shared_ptr<device_manager::framework::OneShot>> due;
        {
            std::lock_guard l(_mutex);
            _now += d;
            for (const auto& p : _pending)
                if (p.until <= _now) due.push_back(p.wake);
        }
        for (auto& w : due) w->fire();
    }

    // Waits (20 s at most) until `count` pauses of length `d` are pending.
    bool wait_for_pauses(std::chrono::nanoseconds d, std::size_t count = 1) {
        std::unique_lock l(_mutex);
        const bool ok = _cv.wait_for(l, std::chrono::seconds(20), [&] {
            return std::size_t(std::count_if(_pending.begin(), _pending.end(), [&](const Pause& p) {
                       return p.length == d && !p.wake->fired();
                   })) >= count;
        });
        if (!ok) ADD_FAILURE() << "no " << count << " pause(s) of " << d.count() << " ns began within 20 s";
        return ok;
    }
    std::size_t pending() {
        std::lock_guard l(_mutex);
        return _pending.size();
    }

private:
    struct Pause {
        time_point until;
        std::chrono::nanoseconds length;
        std::shared_ptr<device_manager::framework::OneShot> wake;
    };
    std::mutex _mutex;
    std::condition_variable _cv;
    time_point _now{std::chrono::seconds(1000)};
    std::vector<Pause> _pending;
};

}  // namespace hub_test
