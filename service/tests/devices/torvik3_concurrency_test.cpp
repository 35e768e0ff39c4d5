#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devices/torvik3.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"
#include "support/torvik3_arm.hpp"

namespace {

using namespace korva::protocol;
using namespace std::chrono_literals;

// Commands, ticks, handlers and readers at once: no race, and a copy of the
// record never shows half of one command.
TEST(Torvik3DeviceConcurrency, CommandsTicksHandlersAndReadersShareTheRecord) {
    korva::test::log_capture capture;
    korva::test::simulated_arm_rig rig;
    ASSERT_TRUE(rig.make_ready(1));
    auto& arm = *rig.device;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // the main loop
        for (int i = 0; i < 20000; ++i) {
            const float f = float(i % 100) / 100.f;
            arm.add_end_effector_force({f, f, f});
            arm.send_forces();
        }
        done = true;
    });
    threads.emplace_back([&] {  // a session
        for (int i = 0; !done; ++i) {
            arm.add_directional_damping({0.1f, 0.1f, 0.1f});
            arm.add_uniform_damping(0.5f);
            arm.set_force_scale(i % 2 ? 1.f : 0.5f);
            arm.set_force_gate_gain(i % 2 ? 0.2f : 0.6f, 1);
            (void)arm.set_force_gate_gain_if_tagged(1, 0.3f, 1);
            arm.probe_positional_information();
            if (i % 50 == 0) arm.set_torque_scaling(i % 100 == 0);
        }
    });
    threads.emplace_back([&] {  // the arm's reports, besides the I/O thread's
        for (int i = 0; !done; ++i) {
            const float v = i % 2 ? 0.01f : -0.01f;
            arm.on_end_effector_state_received(
                create_torvik3_end_effector_state_payload({0, 0, 0}, {v, v, v}));
            arm.on_motion_state_received(
                create_torvik3_motion_state_payload({0, 0, 0}, {v, 0, 0}, {0, 0, 0}, {v, v, v}));
            arm.on_state_notification_received({17, 2, {69, 0}});
        }
    });
    threads.emplace_back([&] {  // snapshots
        for (int i = 0; !done; ++i) {
            const auto s = arm.get_state(i % 2 == 0);
            const auto c = s.current_cursor_force;
            if (c.x != c.y || c.y != c.z) ++torn;
            (void)arm.get_cursor_position_output();
            (void)arm.get_force_gate_gain();
            (void)arm.runtime_supported(capability::motor_driver);
            if (i % 100 == 0) arm.set_spoofing(i % 200 == 0);
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(torn, 0);
    EXPECT_TRUE(arm.get_state(false).ready);
}

// The summary the modules read without the state lock is never half of one
// report: position and joint velocities come from the same motion frame.
TEST(Torvik3DeviceConcurrency, TheMotionSummaryIsReadWholeWhileReportsArrive) {
    korva::test::log_capture capture;
    korva::test::io_thread io;
    // Not started: only this test's reports reach it.
    korva::devices::torvik3 arm(0, "/dev/ttyACM7", io.context());
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reports([&] {
        for (int i = 0; i < 20000; ++i) {
            const float v = float(i % 100) / 100.f;
            arm.on_motion_state_received(
                create_torvik3_motion_state_payload({0, 0, 0}, {v, v, v}, {v, v, v}, {0, 0, 0}));
            if (i % 100 == 0) arm.set_spoofing(i % 200 == 0);
        }
        done = true;
    });
    std::thread reader([&] {
        while (!done) {
            const auto m = arm.get_motion_summary();
            const auto p = m.cursor_position;
            const auto w = m.angular_velocity;
            if (p.x != p.y || p.y != p.z || w.a0 != w.a1 || w.a1 != w.a2 || p.x != w.a0) ++torn;
            const auto q = arm.get_cursor_position_output();
            if (q.x != q.y || q.y != q.z) ++torn;
        }
    });
    reports.join();
    reader.join();
    EXPECT_EQ(torn, 0);
}

}  // namespace
