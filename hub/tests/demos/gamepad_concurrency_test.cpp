// The gamepad runner, its pad thread and the rumble cell at once: frames
// answered while another thread plays the motors, then a stop.
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "demos/demo_rig.hpp"
#include "demos/gamepad_runner.hpp"
#include "support/fake_app.hpp"
#include "support/session_stub_server.hpp"
#include "support/test_pad.hpp"

namespace {

using namespace std::chrono_literals;
using hub_test::SessionStubServer;

TEST(GamepadThreads, FramesRumbleAndAStopMeetWithoutARace) {
    hub_test::FakeApp app;
    hub_test::LinkRig rig;
    hub_test::TestPads pads;
    device_manager::demos::gamepad_map::GamepadParams params;
    params.left_stick_x = {device_manager::demos::gamepad_map::AxisSource::CursorX, false};
    params.cursor_range = 0.05;
    params.rumble_enabled = true;
    device_manager::demos::ParamSender<device_manager::demos::gamepad_map::GamepadParams> sender(params);
    const std::string frame =
        R"({"session_id":1,"torvik3":[{"device_id":"04A1","cursor_position":{"x":0.02,"y":0,"z":0}}]})";
    SessionStubServer server({SessionStubServer::text(frame)}, [&](std::size_t i, const std::string&) {
        rig.clock->advance(1ms);
        return i < 300 ? SessionStubServer::Frames{SessionStubServer::text(frame)} : SessionStubServer::Frames{};
    });
    rig.url = server.url();
    std::optional<device_manager::demos::StopSender> stop{std::in_place};

    std::promise<void> finished;
    auto done = finished.get_future();
    auto body = [](device_manager::framework::Task<void> t, std::promise<void>& p) -> device_manager::framework::Task<void> {
        co_await std::move(t);
        p.set_value();
    };
    boost::asio::co_spawn(app.runtime().io(),
                          body(device_manager::demos::gamepad_runner::run(app, "04A1", stop->receiver(),
                                                                          sender.receiver(), rig.services(),
                                                                          pads.factory()),
                               finished),
                          boost::asio::detached);
    std::atomic<bool> playing{true};
    std::thread motors([&] {
        for (std::uint8_t v = 0; playing; ++v) {
            pads.rumble(v, static_cast<std::uint8_t>(255 - v));
            std::this_thread::yield();
        }
    });
    ASSERT_TRUE(server.wait_received(200)) << "frames answered";
    sender.set(params);
    // From the runtime, as the slot stops a runner.
    app.runtime().post([&stop] { stop->send(); });
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "the runner never ended";
    playing = false;
    motors.join();
    EXPECT_TRUE(pads.wait_presented(1));
}

}  // namespace
