// The speed limiter where threads meet: batches taken over on two server
// threads while the main loop's tick steps and sends the tracked points.

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "core/time.hpp"
#include "service/modules/torvik_ux/safe_trajectory.hpp"
#include "service/sessions/commands_processor.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/torvik3.hpp"
#include "ux_rig.hpp"

namespace korva::service {
namespace {

class SafeTrajectoryConcurrency : public test::ux::ux_fixture {
protected:
    ~SafeTrajectoryConcurrency() override {
        core::settings::apply("features/safe_trajectory/enabled", false);
    }
};

TEST_F(SafeTrajectoryConcurrency, BatchesOnServerThreadsWhileTheTickSends) {
    constexpr int n = 400;
    auto& arm = add_arm(1);
    const auto id = arm.device->device_id();
    // The limiter leads an arm only once it has said where it is.
    ASSERT_TRUE(test::eventually([&] { return arm.device->get_reported_cursor_position().has_value(); }));
    auto client = std::make_shared<sessions::session>(1, devices());
    client->register_device(arm.device, std::make_shared<sessions::device_drive_state>());
    safe_trajectory limiter{devices(), engine.context()};
    command_processor::add_command_preprocessor_plugin(&limiter);
    core::settings::apply("features/safe_trajectory/enabled", true);
    core::time::delta_time = 0.001;

    std::atomic<int> running{2};
    const auto port = [&](float side) {
        command_processor proc{engine.context()};
        for (int i = 0; i < n; ++i) {
            commands::system_commands batch;
            commands::torvik_command c;
            c.type = i % 50 == 25 ? commands::torvik_command_type::set_cursor_force
                                  : commands::torvik_command_type::set_cursor_position;
            c.position = glm::vec3(side * 0.001f * static_cast<float>(i % 40), 0.f, 0.1f);
            c.vector = glm::vec3(0.f);
            batch.torvik_commands[id] = {c};
            proc.process_commands(client, batch);
        }
        --running;
    };
    std::thread a(port, 1.f), b(port, -1.f);
    while (running.load() > 0) limiter.update();
    a.join();
    b.join();
    command_processor::remove_command_preprocessor_plugin(&limiter);

    // The last batch of each thread was a position: the point keeps within
    // reach of the arm, on the way to one of the two targets.
    limiter.update();
    const auto entry = limiter.tracked(id);
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->reset);
    EXPECT_LE(glm::length(entry->commanded - arm.device->get_state(false).cursor_position),
              entry->lead_limit + 1e-6f);
}

}  // namespace
}  // namespace korva::service
