#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "devices/torvik3.hpp"
#include "sim/torvik3.hpp"
#include "support/device_events.hpp"
#include "support/io_thread.hpp"
#include "support/patient_timeouts.hpp"
#include "support/wait.hpp"

namespace korva::test {

// A steady clock that moves only when told to, or by `step` on every read;
// once told to follow real time, it goes on from where it stands at the real
// clock's pace (a benchmark's device then reads the clock as the service's do).
class manual_steady_clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    time_point now() {
        if (_real.load(std::memory_order_relaxed))
            return std::chrono::steady_clock::now() + std::chrono::nanoseconds(_offset.load());
        return time_point(std::chrono::nanoseconds(_ns.fetch_add(_step.load()) + _step.load()));
    }
    void advance(std::chrono::nanoseconds d) { _ns += d.count(); }
    void step_every_read(std::chrono::nanoseconds d) { _step = d.count(); }
    void follow_real_time() {
        const auto real = std::chrono::steady_clock::now().time_since_epoch();
        _offset = _ns.load() - std::chrono::duration_cast<std::chrono::nanoseconds>(real).count();
        _real = true;
    }

private:
    std::atomic<std::int64_t> _ns{std::int64_t{1'000'000} * 1'000'000};  // 1000 s
    std::atomic<std::int64_t> _step{0};
    std::atomic<std::int64_t> _offset{0};
    std::atomic<bool> _real{false};
};

// A real arm object against a simulated arm on a pty, its keep-alive and
// motion timers at test speed and its clock under the test's control.
struct simulated_arm_rig {
    explicit simulated_arm_rig(protocol::fw_version fw = {7, 12}, std::uint8_t model = 5) {
        sim::torvik3::info info;
        info.id = 0x1A2B;
        info.model = model;
        info.fw_major = fw.major;
        info.fw_minor = fw.minor;
        arm.set_info(info);
    }
    ~simulated_arm_rig() {
        if (device) device->stop();
        device.reset();
    }

    void make(devices::torvik3::subtype subtype = 0) {
        devices::torvik3_timing timing;
        timing.steady = [this] { return clock.now(); };
        timing.keep_alive_ms = 20;
        timing.motion_state_poll_ms = 20;
        timing.reply_timeout_ms = reply_timeout_ms;
        timing.max_ready_retries = max_ready_retries;
        device = std::make_shared<devices::torvik3>(subtype, arm.path(), io.context(), timing);
        device->add_listener(events);
    }
    // Started, past the wake-up delay and ready.
    bool make_ready(devices::torvik3::subtype subtype = 0) {
        make(subtype);
        if (!device->start()) return false;
        // Past the delay only once the wake-up was answered: else a retry.
        if (!eventually([&] { return device->get_state(false).info_received; })) return false;
        clock.advance(std::chrono::milliseconds(5000));
        // The first keep-alive after the delay finds the arm idle; once it
        // has passed, the clock standing still keeps the arm busy.
        return events->wait_for("ready") && wait_received({172, 0});
    }
    // Until the simulated arm has received `n` messages with this code.
    bool wait_received(sim::torvik3::code c, std::size_t n = 1) {
        return eventually([&] { return arm.received(c) >= n; });
    }

    // Tests of the time-out itself set a short one.
    std::int64_t reply_timeout_ms = k_patient_reply_timeout_ms;
    // The keep-alive runs at test speed: at the arm's own limit, a loaded
    // machine could use up every pass of the ready sequence before the
    // answers come. Tests of the limit set the arm's own.
    std::int32_t max_ready_retries = 1'000'000;
    io_thread io;
    sim::torvik3 arm;
    manual_steady_clock clock;
    std::shared_ptr<device_events> events = std::make_shared<device_events>();
    std::shared_ptr<devices::torvik3> device;
};

}  // namespace korva::test
