// Session views shared by threads as the service shares them: the main loop
// drives forces and moves the workspace, reply threads read the getters,
// HTTP handlers change scales, gates and the motion lock, and the manager
// registers views while others walk older snapshots of the lists.
// build: own translation unit

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/engine/engine.hpp"
#include "service/events/event_gates.hpp"
#include "service/main_loop.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/torvik3.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"
#include "support/torvik3_arm.hpp"

namespace korva::service::sessions {
namespace {

// Two workspaces a reader must see whole: one or the other, never a mix.
core::transform workspace_of(float k) {
    core::transform t;
    t.position = glm::vec3(k);
    t.scale = glm::vec3(k);
    return t;
}

bool whole(const core::transform& t) {
    const bool a = t.position == glm::vec3(1.f) && t.scale == glm::vec3(1.f);
    const bool b = t.position == glm::vec3(2.f) && t.scale == glm::vec3(2.f);
    const bool none = t.position == glm::vec3(0.f) && t.scale == glm::vec3(1.f);
    return a || b || none;
}

// The bus's subscriptions change only between ticks: while the engine's
// channel subscribes and unsubscribes, no tick may drain the bus.
struct main_loop_paused {
    main_loop_paused() { main_loop::get_instance()->quiesce(); }
    ~main_loop_paused() { main_loop::get_instance()->resume(); }
};

class SessionViewsConcurrency : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.make_ready(1));
        service_engine.devices().adopt_torvik3_for_test(rig.device);
    }

    main_loop_paused paused;  // first made, last gone
    test::log_capture log;
    test::simulated_arm_rig rig;
    test::io_thread io;
    // Never started: its devices manager serves the lookups.
    service::engine service_engine{io.context()};
    std::shared_ptr<device_drive_state> drive = std::make_shared<device_drive_state>();
};

TEST_F(SessionViewsConcurrency, ScalesGatesWorkspaceAndMotionLockChangeWhileForcesAndGettersRun) {
    auto a = std::make_shared<torvik3>(rig.device, 1);
    auto b = std::make_shared<torvik3>(rig.device, 2);
    for (auto& [v, tag] : {std::pair{a, 11u}, std::pair{b, 12u}}) {
        v->bind_drive_state(drive);
        v->set_force_gate_tag(tag);
    }
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // the main loop: commands, modules, navigation, the send
        for (int i = 0; i < 3000; ++i) {
            (void)a->add_cursor_force({0.1f, 0.f, 0.f}, space::application);
            (void)a->add_module_force({0.f, 0.1f, 0.f}, space::workspace);
            (void)b->add_joints_torques({0.1f, 0.1f, 0.1f});
            (void)a->add_uniform_damping(0.2f);
            (void)a->set_workspace_transform(workspace_of(i % 2 ? 1.f : 2.f), false,
                                             space::workspace);
            rig.device->send_forces();
        }
        done = true;
    });
    threads.emplace_back([&] {  // HTTP handlers and commands
        for (int i = 0; !done; ++i) {
            (void)a->set_force_scale(i % 3 ? 1.5f : 0.f, config_scope::session);
            a->set_force_scale_overlay(i % 2 ? 0.5f : 1.f);
            (void)a->set_force_gate_gain(i % 2 ? 0.2f : 0.7f);
            (void)b->set_force_scale(i % 2 ? 2.f : 0.5f, config_scope::device);
            if (i % 4 == 0)
                a->set_motion_lock(glm::vec3(0.01f), glm::quat(1.f, 0.f, 0.f, 0.f), 0.5f, true,
                                   false);
            else if (i % 4 == 2)
                a->clear_motion_lock();  // no bake: the workspace stays one of the two
            if (i % 16 == 0) (void)a->reset_force_gate();
            if (i % 32 == 0) a->recover_force_scale_if_borrower_left(2);
        }
    });
    threads.emplace_back([&] {  // reply threads building snapshots
        for (int i = 0; !done; ++i) {
            (void)a->get_cursor_position(space::application);
            (void)a->get_cursor_velocity(space::application);
            (void)a->get_cursor_offset(space::application);
            (void)a->get_force_scale(config_scope::session);
            (void)a->get_force_scale(config_scope::device);
            (void)a->get_force_gate_gain();
            (void)a->get_force_scale_overlay();
            (void)b->is_driven();
            if (!whole(a->get_workspace_transform(space::workspace))) ++torn;
        }
    });
    threads.emplace_back([&] {  // another session wanting the arm
        for (int i = 0; !done; ++i) {
            (void)b->add_cursor_force({0.f, 0.f, 0.1f}, space::device);
            if (i % 8 == 0) b->release_if_owned();
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(torn.load(), 0);
}

TEST_F(SessionViewsConcurrency, RegistrationsRaceReadersOfOlderSnapshots) {
    session s(1, service_engine.devices());
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int writer = 0; writer < 2; ++writer)
        threads.emplace_back([&, writer] {  // the manager's updates
            for (int i = 0; i < 100; ++i) {
                auto v = std::make_shared<torvik3>(1, std::to_string(writer * 1000 + i),
                                                   devices::device_type::torvik3,
                                                   devices::torvik_handedness::right);
                v->bind_drive_state(drive);
                s.devices.add(v);
            }
        });
    threads.emplace_back([&] {  // readers walking what they copied
        while (!done) {
            const auto lists = s.devices.snapshot();
            for (const auto& v : lists->arms) {
                (void)v->get_force_scale(config_scope::session);
                (void)v->get_workspace_transform(space::application);
                (void)v->device_id().size();
            }
        }
    });
    threads[0].join();
    threads[1].join();
    done = true;
    threads[2].join();
    EXPECT_EQ(s.devices.snapshot()->arms.size(), 200u);
}

}  // namespace
}  // namespace korva::service::sessions
