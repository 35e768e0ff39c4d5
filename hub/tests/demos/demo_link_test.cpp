// The demo session link through the gel runner, against a scripted session
// server: the connect attempts and their waits, the force key by service
// version, the configure and preset messages, how each kind of frame and
// each way of ending is handled, and the frames without the arm.
#include <chrono>
#include <future>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "demos/demo_rig.hpp"
#include "demos/gel_runner.hpp"
#include "support/fake_app.hpp"
#include "support/log_file.hpp"
#include "support/session_stub_server.hpp"
#include "support/ws_stub_server.hpp"

namespace {

using namespace std::chrono_literals;
namespace gr = device_manager::demos::gel_runner;
using device_manager::demos::ParamSender;
using device_manager::demos::StopSender;
using hub_test::SessionStubServer;
using Frames = SessionStubServer::Frames;
using Json = device_manager::ordered_json;

const std::string configure_gel =
    R"({"session":{"configure":{"basis":{"permutation":"XZ_Y"},"profile":{"name":"co.korva.hub::demo-gel"}}}})";
const std::string led_preset = R"({"torvik3":[{"configure":{"preset":{"preset":"led_front_centered"}},"device_id":"04A1"}]})";
const std::string zero_force =
    R"({"torvik3":[{"device_id":"04A1","commands":{"set_cursor_force":{"vector":{"x":0.000000,"y":0.000000,"z":0.000000}}}}]})";

std::string snapshot(double x = 0.01, double y = 0.01, double z = 0.01, std::string extra = {}) {
    // The service writes the arm's id before its cursor.
    device_manager::ordered_json arm;
    arm["device_id"] = "04A1";
    arm["cursor_position"] = {{"x", x}, {"y", y}, {"z", z}};
    return R"({"session_id":1,)" + extra + R"("torvik3":[)" + arm.dump() + "]}";
}
const std::string no_arm = R"({"session_id":1,"torvik3":[]})";


bool is_force(const std::string& m) { return m.find("set_cursor_force") != std::string::npos; }

class GelLink : public ::testing::Test {
protected:
    ~GelLink() override {
        stop.reset();
        if (done.valid()) done.wait_for(60s);
    }

    void start(std::optional<std::string> preset = std::nullopt) {
        auto finished = std::make_shared<std::promise<void>>();
        done = finished->get_future();
        auto body = [](device_manager::framework::Task<void> t, std::shared_ptr<std::promise<void>> p)
            -> device_manager::framework::Task<void> {
            co_await std::move(t);
            p->set_value();
        };
        boost::asio::co_spawn(app.runtime().io(),
                              body(gr::run(app, "04A1", std::move(preset), stop->receiver(), params.receiver(),
                                           rig.services()),
                                   finished),
                              boost::asio::detached);
    }
    void serve(Frames on_connect, SessionStubServer::Script script) {
        server.emplace(std::move(on_connect), std::move(script));
        rig.url = server->url();
    }
    void finish() { ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "the runner never ended"; }
    std::vector<std::string> received() { return server->received(); }

    hub_test::LogFile log;
    hub_test::FakeApp app;
    hub_test::LinkRig rig;
    std::optional<SessionStubServer> server;
    std::optional<StopSender> stop{std::in_place};
    ParamSender<gr::GelParams> params{gr::GelParams{}};
    std::future<void> done;
};

TEST_F(GelLink, NoListenerGivesFiveAttemptsFourWaitsAndResumesThePointingDevice) {
    rig.url = hub_test::closed_url();
    start();
    finish();
    for (int n = 1; n <= 5; ++n)
        EXPECT_EQ(log.count("[gel] Connect failed (attempt " + std::to_string(n) + "/5): "), 1u) << n;
    EXPECT_EQ(rig.clock->sleeps(), (std::vector<std::chrono::nanoseconds>(4, 1s)));
    EXPECT_TRUE(log.has("[gel] Failed to connect after 5 attempts"));
    EXPECT_FALSE(log.has("Runner stopped"));
    EXPECT_EQ(rig.resumes, 1);
}

TEST_F(GelLink, NoPointingDeviceResumeWhileAnotherForceSessionIsListed) {
    rig.url = hub_test::closed_url();
    rig.force_sessions = {"7"};
    start();
    finish();
    EXPECT_EQ(rig.resumes, 0);
}

TEST_F(GelLink, AStopInTheThirdWaitEndsAtOnceWithoutAZeroForce) {
    rig.url = hub_test::closed_url();
    rig.clock->on_sleep = [this](std::size_t n) {
        if (n == 3) stop->send();
    };
    start();
    finish();
    EXPECT_TRUE(log.has("[gel] Cancel received during retry delay"));
    EXPECT_EQ(rig.clock->sleeps().size(), 3u);
    EXPECT_EQ(log.count("Connect failed"), 3u);
    EXPECT_EQ(rig.resumes, 1);
}

TEST_F(GelLink, AStopBeforeTheConnectEndsWhileConnecting) {
    serve({}, [](std::size_t, const std::string&) { return Frames{}; });
    stop->send();
    start();
    finish();
    EXPECT_TRUE(log.has("[gel] Cancel received while connecting"));
    EXPECT_EQ(rig.resumes, 1);
}

TEST_F(GelLink, AHandshakeThatNeverCompletesIsAFailedAttempt) {
    hub_test::WsStubServer silent(true, false);
    rig.url = "ws://127.0.0.1:" + std::to_string(silent.port());
    rig.handshake = 200ms;
    start();
    finish();
    EXPECT_EQ(log.count("Connect failed"), 5u);
}

TEST_F(GelLink, TheForceKeyFollowsTheServiceVersion) {
    struct Case {
        const char* version;
        const char* key;
    };
    for (const auto& c : {Case{"3.4.9", "values"}, Case{"3.5.0-beta.1", "vector"}, Case{"3.5.0", "vector"},
                          Case{"4.0.0", "vector"}, Case{"three", "vector"}, Case{"", "vector"}}) {
        rig.version = c.version;
        serve({SessionStubServer::text(snapshot())}, [](std::size_t i, const std::string&) {
            return i < 3 ? Frames{SessionStubServer::text(snapshot())} : Frames{};
        });
        stop.emplace();
        start("raw");
        ASSERT_TRUE(server->wait_received(2)) << c.version;
        stop->send();
        finish();
        const auto got = received();
        EXPECT_EQ(got[0], configure_gel);
        EXPECT_NE(got[1].find(std::string("\"") + c.key + "\":{\"x\":"), std::string::npos) << c.version << got[1];
        EXPECT_TRUE(log.has("[gel] Cancel received, stopping"));
        server.reset();
    }
}

TEST_F(GelLink, APresetAnswersTheFirstFrameAndTheNextGetsAForce) {
    serve({SessionStubServer::text(snapshot(0.01, 0.01, 0.01, R"("handedness": "left",)"))},
          [](std::size_t i, const std::string&) { return i < 3 ? Frames{SessionStubServer::text(snapshot())} : Frames{}; });
    start();
    ASSERT_TRUE(server->wait_received(4));
    stop->send();
    finish();
    const auto got = received();
    EXPECT_EQ(got[0], configure_gel);
    EXPECT_EQ(got[1], led_preset);
    EXPECT_TRUE(is_force(got[2]));
    EXPECT_TRUE(is_force(got[3]));
    ASSERT_TRUE(server->wait_ended()) << "the session was not closed";
    EXPECT_EQ(received().back(), zero_force);
    EXPECT_TRUE(log.has("[gel] Detected torvik3 (right-handed), workspaceScale=4.67"));
    EXPECT_TRUE(log.has("[gel] Runner stopped"));
}

TEST_F(GelLink, APellanAnywhereInTheFirstFrameChoosesItsPresetAndLeftNeedsNoBlank) {
    serve({SessionStubServer::text(snapshot(0.01, 0.01, 0.01, R"("other":"pEllan","handedness":"left",)"))},
          [](std::size_t i, const std::string&) { return i < 2 ? Frames{SessionStubServer::text(snapshot())} : Frames{}; });
    start();
    ASSERT_TRUE(server->wait_received(3));
    stop->send();
    finish();
    EXPECT_EQ(received()[1], R"({"torvik3":[{"configure":{"preset":{"preset":"arm_front_centered"}},"device_id":"04A1"}]})");
    EXPECT_TRUE(log.has("[gel] Detected pellan (left-handed), workspaceScale=4.67"));
}

TEST_F(GelLink, RawWithAPellanAnswersTheFirstFrameWithPellanGains) {
    // Just above the sheet's middle node, for either gain.
    serve({SessionStubServer::text(snapshot(0.05 / (14.0 / 3 * 2.5), 0.04 / (14.0 / 3 * 0.75 * 2.5), 0.05 / (14.0 / 3 * 2.5),
                                            R"("type":"pellan",)"))},
          [](std::size_t, const std::string&) { return Frames{}; });
    start("raw");
    ASSERT_TRUE(server->wait_received(2));
    stop->send();
    finish();
    const auto force = Json::parse(received()[1])["torvik3"][0]["commands"]["set_cursor_force"]["vector"];
    EXPECT_GT(force["y"].get<double>(), 0.5) << "the Pellan mapping puts the cursor into the sheet";
}

TEST_F(GelLink, OtherFrameKindsAreIgnored) {
    serve({{SessionStubServer::Kind::Binary, "bin"}, {SessionStubServer::Kind::Ping, ""}, SessionStubServer::text(snapshot())},
          [](std::size_t, const std::string&) { return Frames{}; });
    start("raw");
    ASSERT_TRUE(server->wait_received(2));
    stop->send();
    finish();
    const auto got = received();
    ASSERT_EQ(got.size(), 3u) << "configure, one force, the zero force";
    EXPECT_TRUE(is_force(got[1]));
}

TEST_F(GelLink, EachWayOfEndingLogsItsLineAndSendsTheZeroForce) {
    struct Case {
        const char* name;
        SessionStubServer::Frame last;
        const char* line;
        bool zero_arrives;
    };
    const Case cases[] = {
        {"close", {SessionStubServer::Kind::Close, ""}, "[gel] WS closed", false},
        {"drop", {SessionStubServer::Kind::Drop, ""}, nullptr, false},
        {"2 MiB", SessionStubServer::text(std::string(2 * 1024 * 1024, ' ')), "[gel] WS read error: ", true},
    };
    for (const auto& c : cases) {
        serve({SessionStubServer::text(snapshot())},
              [last = c.last](std::size_t i, const std::string&) { return i == 1 ? Frames{last} : Frames{}; });
        stop.emplace();
        start("raw");
        finish();
        if (c.line) {
            EXPECT_TRUE(log.has(c.line)) << c.name;
        }
        EXPECT_TRUE(log.has("[gel] Runner stopped")) << c.name;
        if (c.zero_arrives) {
            ASSERT_TRUE(server->wait_received(3)) << c.name;
            EXPECT_EQ(received()[2], zero_force) << c.name;
        }
        server.reset();
    }
    EXPECT_FALSE(log.has("Cancel received"));
}

TEST_F(GelLink, ACloseWaitingUnderAPendingStopEndsAsTheStop) {
    serve({SessionStubServer::text(snapshot())}, [this](std::size_t i, const std::string&) {
        if (i != 1) return Frames{};
        stop->send();
        return Frames{{SessionStubServer::Kind::Close, ""}};
    });
    start("raw");
    finish();
    EXPECT_TRUE(log.has("[gel] Cancel received, stopping"));
    EXPECT_FALSE(log.has("[gel] WS closed"));
}

TEST_F(GelLink, SilenceAfterTheHandshakeEndsOnTheStopWithTheZeroForce) {
    serve({}, [](std::size_t, const std::string&) { return Frames{}; });
    start();
    ASSERT_TRUE(server->wait_received(1)) << "no configure";
    stop->send();
    finish();
    ASSERT_TRUE(server->wait_received(2));
    EXPECT_EQ(received()[1], zero_force);
    EXPECT_TRUE(log.has("[gel] Cancel received, stopping"));
}

TEST_F(GelLink, AFrameWithoutTheArmGetsTheZeroForceAfterAPauseAndTheNextAForce) {
    serve({SessionStubServer::text(snapshot())}, [](std::size_t i, const std::string&) {
        if (i == 1) return Frames{SessionStubServer::text(no_arm)};
        if (i == 2) return Frames{SessionStubServer::text(snapshot(0.02, 0.02, 0.02))};
        return Frames{};
    });
    start("raw");
    ASSERT_TRUE(server->wait_received(4));
    stop->send();
    finish();
    const auto got = received();
    EXPECT_TRUE(is_force(got[1]));
    EXPECT_EQ(got[2], zero_force) << "the frame without the arm";
    EXPECT_TRUE(is_force(got[3]));
    EXPECT_EQ(rig.clock->sleeps(), (std::vector<std::chrono::nanoseconds>{10ms}));
}

TEST_F(GelLink, TheFirstFrameStepsWaitForAFrameWithTheArm) {
    serve({SessionStubServer::text(no_arm)}, [](std::size_t i, const std::string&) {
        return i == 1 ? Frames{SessionStubServer::text(snapshot())} : Frames{};
    });
    start();
    ASSERT_TRUE(server->wait_received(3));
    stop->send();
    finish();
    const auto got = received();
    EXPECT_EQ(got[1], zero_force);
    EXPECT_EQ(got[2], led_preset);
}

TEST_F(GelLink, TheArmIsFoundByItsOwnIdOnly) {
    const std::string frame = R"({"torvik3":[{"device_id":"104A1","cursor_position":{"x":0.0107143,"y":0.0114286,"z":0.0107143}},)"
                              R"({"device_id":"04A1","cursor_position":{"x":0.0,"y":0.5,"z":0.0}}]})";
    serve({SessionStubServer::text(frame)}, [](std::size_t, const std::string&) { return Frames{}; });
    start("raw");
    ASSERT_TRUE(server->wait_received(2));
    stop->send();
    finish();
    // The 04A1 cursor is far above the sheet: no contact. The other one's would press into it.
    EXPECT_EQ(received()[1], zero_force);
}

}  // namespace
