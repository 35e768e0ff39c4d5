// The gamepad runner against a scripted session server: the platform's
// missing pad, a test pad's states, the rumble played as force, the rates,
// the state events and each way the pad thread or the link ends.
#include <chrono>
#include <cmath>
#include <future>
#include <numbers>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "demos/demo_rig.hpp"
#include "demos/gamepad_runner.hpp"
#include "support/fake_app.hpp"
#include "support/log_file.hpp"
#include "support/session_stub_server.hpp"
#include "support/test_pad.hpp"

namespace {

using namespace std::chrono_literals;
namespace gpr = device_manager::demos::gamepad_runner;
namespace gm = device_manager::demos::gamepad_map;
using device_manager::demos::ParamSender;
using device_manager::demos::StopSender;
using hub_test::SessionStubServer;
using Frames = SessionStubServer::Frames;
using Json = device_manager::ordered_json;

const std::string pad_zero_force =
    R"({"torvik3":[{"device_id":"04A1","commands":{"set_cursor_force":{"vector":{"x":0.000000,"y":0.000000,"z":0.000000}}}}]})";

std::string pad_snapshot(double x, bool a = false) {
    device_manager::ordered_json arm;
    arm["device_id"] = "04A1";
    arm["cursor_position"] = {{"x", x}, {"y", 0.0}, {"z", 0.0}};
    device_manager::ordered_json grip;
    grip["device_id"] = "G1";
    grip["state"]["buttons"] = {{"a", a}, {"b", false}, {"c", false}};
    grip["state"]["orientation"] = {{"x", 0.0}, {"y", 0.0}, {"z", 0.0}, {"w", 1.0}};
    return R"({"session_id":1,"torvik3":[)" + arm.dump() + R"(],"wireless_sarn_grip":[)" + grip.dump() + "]}";
}

double force_x(const std::string& m) {
    return Json::parse(m)["torvik3"][0]["commands"]["set_cursor_force"]["vector"]["x"].get<double>();
}

gm::GamepadParams pad_defaults() {
    gm::GamepadParams p;
    p.deadzone = 0.1;
    p.cursor_range = 0.05;
    p.grip_range_deg = 45;
    p.left_stick_x = {gm::AxisSource::CursorX, false};
    p.button_a = gm::XboxButton::A;
    p.rumble_enabled = true;
    p.rumble_gain = 2;
    return p;
}


class GamepadRun : public ::testing::Test {
protected:
    ~GamepadRun() override {
        stop.reset();
        if (done.valid()) done.wait_for(60s);
    }
    void start(device_manager::demos::virtual_pad::PadFactory factory) {
        auto finished = std::make_shared<std::promise<void>>();
        done = finished->get_future();
        auto body = [](device_manager::framework::Task<void> t, std::shared_ptr<std::promise<void>> p)
            -> device_manager::framework::Task<void> {
            co_await std::move(t);
            p->set_value();
        };
        boost::asio::co_spawn(
            app.runtime().io(),
            body(gpr::run(app, "04A1", stop->receiver(), params->receiver(), rig.services(), std::move(factory)),
                 finished),
            boost::asio::detached);
    }
    // The runner's messages after its configure answered with the next frame,
    // the clock a millisecond on, until it has sent `count` messages.
    // `first_taken`: the second frame waits until the pad has taken the
    // first, which otherwise can queue behind it and be all the pad sees.
    void serve_frames(std::size_t count, double x = 0.03, double step = 0, bool first_taken = false) {
        server.emplace(Frames{SessionStubServer::text(pad_snapshot(x))},
                       [this, count, x, step, first_taken](std::size_t i, const std::string&) {
                           if (i == 0 || i + 1 >= count) return Frames{};
                           if (i == 1 && first_taken) (void)pads.wait_entered(1);
                           rig.clock->advance(1ms);
                           return Frames{SessionStubServer::text(pad_snapshot(x + step * static_cast<double>(i), i % 2 == 1))};
                       });
        rig.url = server->url();
    }
    void finish() { ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "the runner never ended"; }
    std::vector<std::string> forces() {
        std::vector<std::string> out;
        for (const auto& m : server->received())
            if (m.find("set_cursor_force") != std::string::npos) out.push_back(m);
        return out;
    }

    hub_test::LogFile log;
    hub_test::FakeApp app;
    hub_test::LinkRig rig;
    hub_test::TestPads pads;
    std::optional<SessionStubServer> server;
    std::optional<StopSender> stop{std::in_place};
    std::optional<ParamSender<gm::GamepadParams>> params{std::in_place, pad_defaults()};
    std::future<void> done;
};

TEST_F(GamepadRun, WithoutAPadOnThisPlatformThePageIsToldAndNoForceLeaves) {
    serve_frames(5);
    start(device_manager::demos::virtual_pad::platform_factory());
    finish();
    const std::string text(device_manager::demos::virtual_pad::unavailable_text);
    EXPECT_EQ(text.size(), 86u);
    EXPECT_TRUE(log.has("[gamepad] Starting runner for device 04A1"));
    EXPECT_TRUE(log.has("[gamepad] " + text));
    const auto errors = app.events("gamepad-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload, text);
    ASSERT_TRUE(server->wait_received(1));
    EXPECT_EQ(server->received(), (std::vector<std::string>{std::string(gpr::configure_json)}));
    EXPECT_FALSE(log.has("Runner stopped"));
    EXPECT_FALSE(log.has("Virtual pad thread"));
}

TEST_F(GamepadRun, APadThatDiesAtItsCreationIsOnlyLogged) {
    pads.create = hub_test::TestPads::Create::Die;
    serve_frames(5);
    start(pads.factory());
    finish();
    EXPECT_TRUE(log.has("[gamepad] Virtual pad thread died during init"));
    EXPECT_TRUE(app.events("gamepad-error").empty());
    EXPECT_TRUE(forces().empty());
}

TEST_F(GamepadRun, NoServiceGivesTheConnectErrorAndAStopInAWaitEndsQuietly) {
    rig.url = hub_test::closed_url();
    start(pads.factory());
    finish();
    const auto errors = app.events("gamepad-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload, "Could not connect to the haptic service.");

    stop.emplace();
    rig.clock->on_sleep = [this](std::size_t n) {
        if (n == 6) stop->send();  // the second wait of this run
    };
    hub_test::LogFile quiet;
    start(pads.factory());
    finish();
    EXPECT_EQ(app.events("gamepad-error").size(), 1u);
    EXPECT_FALSE(quiet.has("Cancel received"));
    EXPECT_FALSE(quiet.has("Failed to connect"));
}

TEST_F(GamepadRun, FramesDriveThePadAndItsRumblePlaysAsForceAlongX) {
    pads.rumble(255, 0);
    serve_frames(40);
    start(pads.factory());
    ASSERT_TRUE(server->wait_received(40));
    ASSERT_TRUE(pads.wait_presented(1));
    stop->send();
    finish();

    const auto presented = pads.presented();
    EXPECT_NEAR(presented.back().lx, 0.5 / 0.9, 1e-12);
    const auto f = forces();
    ASSERT_GE(f.size(), 39u);
    // The n-th answer follows n - 1 milliseconds after the pad was ready.
    for (std::size_t n = 1; n < 38; ++n) {
        const double t = static_cast<double>(n - 1) / 1000;
        EXPECT_NEAR(force_x(f[n - 1]), 2 * std::sin(2 * std::numbers::pi * 35 * t), 1e-6) << n;
    }
    EXPECT_EQ(f.back(), pad_zero_force);
    EXPECT_TRUE(log.has("[gamepad] Virtual Xbox 360 pad ready"));
    EXPECT_TRUE(log.has("[gamepad] Runner stopped"));
    // The pad thread unplugs once it sees the states end; bounded.
    for (int i = 0; i < 600 && !log.has("[gamepad] Virtual pad thread exiting (unplugging)"); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(log.has("[gamepad] Virtual pad thread exiting (unplugging)"));
}

TEST_F(GamepadRun, StatesGoOutEvery16MsWithTheRumbleCellAndTheRateOfTheLastSecond) {
    auto p = pad_defaults();
    p.rumble_enabled = false;
    params.emplace(p);  // the start command's parameters
    pads.rumble(7, 9);
    serve_frames(1200);
    start(pads.factory());
    ASSERT_TRUE(server->wait_received(1200));
    stop->send();
    finish();
    for (const auto& m : forces()) EXPECT_EQ(force_x(m), 0) << "rumble off";
    const auto states = app.events("gamepad-state");
    ASSERT_GE(states.size(), 70u);
    ASSERT_LE(states.size(), 76u);
    EXPECT_EQ(states.front().payload["hz"], 0);
    EXPECT_NEAR(states.back().payload["hz"].get<double>(), 1000, 2);
    EXPECT_EQ(states.back().payload["rumble"], Json::parse(R"({"large":7,"small":9})"));
    EXPECT_EQ(states.back().payload["state"].size(), 20u);
}

TEST_F(GamepadRun, StatesQueuedWhileThePadIsBusyArePresentedOnceAsTheNewest) {
    pads.hold(true);
    serve_frames(13, 0.03, 0.0001, true);
    start(pads.factory());
    ASSERT_TRUE(pads.wait_entered(1));
    ASSERT_TRUE(server->wait_received(13)) << "ten more frames answered while the pad was held";
    pads.hold(false);
    ASSERT_TRUE(pads.wait_presented(2));
    stop->send();
    finish();
    const auto presented = pads.presented();
    ASSERT_EQ(presented.size(), 2u);
    // The first frame's state, held; then the newest of the eleven queued behind it.
    EXPECT_NEAR(presented.front().lx, (0.03 / 0.05 - 0.1) / 0.9, 1e-12);
    EXPECT_NEAR(presented.back().lx, ((0.03 + 11 * 0.0001) / 0.05 - 0.1) / 0.9, 1e-12);
}

TEST_F(GamepadRun, APadGoneWhileRunningStopsTheRunner) {
    pads.fail_at = 3;
    server.emplace(Frames{SessionStubServer::text(pad_snapshot(0.03))}, [this](std::size_t i, const std::string&) {
        if (i == 0) return Frames{};
        // Hold each next frame until the pad has taken the state before it.
        pads.wait_entered(std::min<std::size_t>(i, 3));
        return Frames{SessionStubServer::text(pad_snapshot(0.03))};
    });
    rig.url = server->url();
    start(pads.factory());
    finish();
    EXPECT_TRUE(log.has("[gamepad] Virtual pad thread gone, stopping"));
    EXPECT_TRUE(log.has("[gamepad] Runner stopped"));
    EXPECT_EQ(forces().back(), pad_zero_force);
}

TEST(GamepadRumble, TheMotorsVibrateAt35And90HzAndAdd) {
    auto p = pad_defaults();
    const double quarter35 = 1.0 / 140, quarter90 = 1.0 / 360;
    const struct {
        std::uint8_t large, small;
        double t, force;
    } cases[] = {{255, 0, quarter35, 2},
                 {0, 255, quarter90, 2},
                 {255, 255, 0.25 / 35, 2 + 2 * std::sin(2 * std::numbers::pi * 90 * 0.25 / 35)},
                 {0, 0, quarter35, 0},
                 {128, 0, quarter35, 2 * 128 / 255.0}};
    for (const auto& c : cases)
        EXPECT_NEAR(gpr::rumble_force(p, c.large, c.small, c.t), c.force, 1e-9) << int(c.large) << " " << int(c.small);
    p.rumble_enabled = false;
    EXPECT_EQ(gpr::rumble_force(p, 255, 255, quarter35), 0);
}

}  // namespace
