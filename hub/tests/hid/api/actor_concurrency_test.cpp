// The HID actor's queue under concurrent callers: commands from many tasks
// at once all arrive (senders wait at 64), and suspensions and resumptions
// racing registrations leave one consistent pair.
#include <atomic>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "hid/api/actor.hpp"
#include "hid/api/management.hpp"
#include "service/integrations.hpp"
#include "support/fake_app.hpp"

namespace {

using namespace std::chrono_literals;
namespace api = device_manager::hid::api;
namespace mg = device_manager::hid::api::management;
using device_manager::framework::Task;

struct Parts {
    std::atomic<int> runs{0};
    api::ActorParts make() {
        api::ActorParts p;
        p.run_session = [this](api::SessionStart s) -> Task<api::RunEnd> {
            ++runs;
            co_await s.cancel->wait();
            co_return std::nullopt;
        };
        p.bridge_start = [](device_manager::framework::AppHandle&) {};
        p.bridge_stop = [] {};
        return p;
    }
};

TEST(HIDActorConcurrency, TwoHundredCommandsFromConcurrentTasksAllArrive) {
    hub_test::FakeApp app(4);
    Parts parts;
    auto channels = api::make_hid_channels(app.runtime().io().get_executor(), {});
    api::spawn_hid_actor(app, std::move(channels.cmd_rx), std::move(channels.settings_rx), channels.gesture_queue,
                         app.data().string(), parts.make());
    const auto& handle = channels.handle;
    std::atomic<int> answered{0};
    std::vector<std::future<void>> callers;
    for (int t = 0; t < 8; ++t)
        callers.push_back(std::async(std::launch::async, [&, t] {
            for (int i = 0; i < 25; ++i) {
                if ((t + i) % 2 == 0) {
                    if (app.run(handle.register_pair_and_run({"A" + std::to_string(t), "torvik3"}, {"G", "wireless_sarn_grip"})))
                        ++answered;
                } else {
                    app.run(handle.get_registered_hid_pair());
                    ++answered;
                }
            }
        }));
    for (auto& c : callers) ASSERT_EQ(c.wait_for(120s), std::future_status::ready);
    EXPECT_EQ(answered, 200);
    EXPECT_TRUE(hub_test::eventually([&] { return parts.runs == 100; }));
    app.run(handle.shutdown());
}

TEST(HIDActorConcurrency, SuspensionsAndResumptionsRacingRegistrations) {
    mg::HID_HANDLE.reset_for_test();
    {
        hub_test::FakeApp app(4);
        Parts parts;
        mg::init_hid_manager(app, parts.make());
        const auto& handle = *mg::HID_HANDLE.get();
        std::vector<std::future<void>> callers;
        for (int t = 0; t < 4; ++t)
            callers.push_back(std::async(std::launch::async, [&, t] {
                for (int i = 0; i < 20; ++i) {
                    switch ((t + i) % 3) {
                    case 0: app.run(handle.register_pair_and_run({"A", "torvik3"}, {"G", "wireless_sarn_grip"})); break;
                    case 1: app.run(mg::stop_hid_for_session()); break;
                    default: app.run(mg::try_resume_hid());
                    }
                }
            }));
        for (auto& c : callers) ASSERT_EQ(c.wait_for(120s), std::future_status::ready);
        // Whatever the interleaving: a pair that is stopped is kept, and resuming it brings it back.
        app.run(mg::stop_hid_for_session());
        EXPECT_FALSE(app.run(handle.get_registered_hid_pair()));
        const bool kept = [] {
            auto& cell = device_manager::service::integrations::suspended_hid_pair();
            std::shared_lock l(cell.mutex);
            return cell.pair.has_value();
        }();
        EXPECT_EQ(app.run(mg::try_resume_hid()), kept);
        EXPECT_EQ(app.run(handle.get_registered_hid_pair()).has_value(), kept);
        app.run(handle.shutdown());
        // Its queue goes before the runtime it was made on.
        mg::HID_HANDLE.reset_for_test();
    }
    auto& cell = device_manager::service::integrations::suspended_hid_pair();
    std::unique_lock l(cell.mutex);
    cell.pair.reset();
}

}  // namespace
