// The events client against a loopback stand-in of the service's events
// channel: its address, its five bounded attempts, what each kind of frame
// does, and how a connection ends.
#include <algorithm>
#include <future>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "features/navigation_owners.hpp"
#include "service/activity.hpp"
#include "service/events_recorder.hpp"
#include "service/service_events.hpp"
#include "support/fake_app.hpp"
#include "support/log_file.hpp"
#include "support/service_rig.hpp"
#include "support/stub_server.hpp"
#include "support/ws_stub_server.hpp"

namespace {

namespace se = device_manager::service::service_events;
namespace aq = device_manager::service::activity_queue;
using device_manager::framework::OneShot;
using hub_test::WsStubServer;
using Json = device_manager::ordered_json;
using namespace std::chrono_literals;

class EventsSocket : public ::testing::Test {
protected:
    EventsSocket() {
        se::reset_sweep_for_test();
        app.state().manage(queue);
    }
    ~EventsSocket() override {
        stop->fire();
        if (done.valid()) done.wait_for(60s);
    }

    se::SocketOptions options(std::uint16_t port) {
        se::SocketOptions o;
        o.port = port;
        o.handshake_timeout = handshake;
        o.sleep = [this](std::chrono::milliseconds d) -> se::Task<void> {
            {
                std::lock_guard lock(sleeps_mutex);
                sleeps.push_back(d);
            }
            if (on_sleep) on_sleep(sleeps.size());
            co_return;
        };
        o.reactions = [this](device_manager::framework::AppHandle& a) -> std::shared_ptr<se::Reactions> {
            return std::make_shared<hub_test::RecordingReactions>(a, record);
        };
        return o;
    }
    // Runs one connection on the runtime.
    void start(std::uint16_t port, std::shared_ptr<OneShot> signal) {
        socket = std::make_unique<se::ServiceEventsSocket>(app, std::move(signal), options(port));
        auto run = [](se::ServiceEventsSocket* s) -> se::Task<std::optional<se::Done>> {
            auto connecting = s->connect();
            co_return co_await std::move(connecting);
        };
        done = boost::asio::co_spawn(app.runtime().io(), run(socket.get()), boost::asio::use_future);
    }
    void start(std::uint16_t port) { start(port, stop); }
    se::Done result() {
        if (done.wait_for(60s) != std::future_status::ready) throw std::runtime_error("connection did not end");
        return *done.get();
    }
    std::size_t warnings(std::uint16_t port) {
        return log.count("Failed to connect to event socket at ws://127.0.0.1:" + std::to_string(port) +
                         "/?preview=true (attempt ");
    }

    hub_test::LogFile log;
    hub_test::FakeApp app;
    std::shared_ptr<aq::ActivityQueue> queue = std::make_shared<aq::ActivityQueue>();
    std::shared_ptr<hub_test::EventsRecord> record = std::make_shared<hub_test::EventsRecord>();
    std::shared_ptr<OneShot> stop = std::make_shared<OneShot>();
    std::chrono::milliseconds handshake = se::handshake_timeout;
    std::mutex sleeps_mutex;
    std::vector<std::chrono::milliseconds> sleeps;
    std::function<void(std::size_t)> on_sleep;
    std::unique_ptr<se::ServiceEventsSocket> socket;
    std::future<std::optional<se::Done>> done;
};

TEST_F(EventsSocket, AddressAndNotificationsFromTheSettings) {
    struct Case {
        Json settings;
        std::string url;
        bool notifications;
    };
    const Case cases[] = {
        {Json::object(), "ws://127.0.0.1:10400/?preview=true", true},
        {{{"experimentalApiEnabled", true}}, "ws://127.0.0.1:10400/?preview=true&experimental=true", true},
        {{{"experimentalApiEnabled", "true"}}, "ws://127.0.0.1:10400/?preview=true", true},
        {{{"notifications", false}}, "ws://127.0.0.1:10400/?preview=true", false},
        {{{"notifications", "false"}}, "ws://127.0.0.1:10400/?preview=true", true},
        {{{"notifications", 0}}, "ws://127.0.0.1:10400/?preview=true", true},
    };
    for (const auto& c : cases) {
        hub_test::FakeApp fresh;
        fresh.write_settings(c.settings);
        se::SocketOptions o;
        o.port = 10400;
        const se::ServiceEventsSocket s(fresh, stop, o);
        EXPECT_EQ(s.url(), c.url) << c.settings;
        EXPECT_EQ(s.notifications_enabled(), c.notifications) << c.settings;
    }
}

TEST_F(EventsSocket, ASilentPortGivesFiveWarningsASecondApartThenTheError) {
    const auto port = hub_test::closed_port();
    start(port);
    const auto r = result();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to connect to event socket at ws://127.0.0.1:" + std::to_string(port) +
                             "/?preview=true after 5 attempts");
    EXPECT_EQ(warnings(port), 5u);
    EXPECT_EQ(log.count("(attempt 5/5): "), 1u);
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(4, 1000ms));
    EXPECT_TRUE(record->snapshot().empty());
}

TEST_F(EventsSocket, AServiceAcceptingAtTheThirdAttemptGivesTwoWarnings) {
    WsStubServer server(false);
    on_sleep = [&server](std::size_t n) {
        if (n == 2) server.listen();
    };
    start(server.port());
    ASSERT_TRUE(hub_test::eventually([&] { return record->count("global baseline") == 1; }));
    EXPECT_EQ(warnings(server.port()), 2u);
    EXPECT_EQ(server.targets(), std::vector<std::string>{"/?preview=true"});
    stop->fire();
    EXPECT_TRUE(result());
    EXPECT_TRUE(log.has("event socket shutting down"));
    EXPECT_EQ(record->count("forget awaiting recovery"), 0u) << "a stop keeps the cards";
}

TEST_F(EventsSocket, AHandshakeNeverCompletedIsAFailedAttempt) {
    WsStubServer server(true, false);
    handshake = 200ms;
    start(server.port());
    EXPECT_FALSE(result());
    EXPECT_EQ(warnings(server.port()), 5u);
    EXPECT_TRUE(hub_test::eventually([&] { return server.connections() == 5; }));
    EXPECT_EQ(sleeps.size(), 4u);
}

TEST_F(EventsSocket, EachKindOfFrame) {
    device_manager::features::navigation_owners::reset_for_test();
    WsStubServer server;
    start(server.port());
    server.text("not json {");
    server.text(R"({"name":"system-rate-report","category":"system","level":"info","message":"","data":{}})");
    // The main loop's tuning report stays out as the rate report does; a
    // session's own dropped command is kept.
    server.text(R"({"name":"session-command-dropped","category":"session","level":"notice","message":"12 tick wake-ups dropped in 10000ms","data":{"session_id":"","command":"tick_backpressure","drop_count":12}})");
    server.text(R"({"name":"session-command-dropped","category":"session","level":"notice","message":"m","data":{"session_id":"5","command":"probe","drop_count":1}})");
    server.send({WsStubServer::Kind::Binary, R"({"name":"device-sleep"})"});
    server.send({WsStubServer::Kind::Ping, ""});
    server.text(R"({"name":"device-sleep","category":"device","level":"info","data":{"device_family":"torvik","device_id":"0A3F"}})");
    server.text(R"({"name":"device-protocol-deprecated","category":"device","level":"warning","data":{"x":1}})");
    server.text(R"({"name":"no-such-event","data":{}})");
    server.text(R"({"name":"navigation-started","category":"feature","level":"info","data":{"session_id":7,"device_id":"ab12"}})");
    server.send({WsStubServer::Kind::Close, ""});
    EXPECT_TRUE(result());

    const auto entries = queue->snapshot();
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"navigation-started", "no-such-event", "device-protocol-deprecated",
                                               "device-sleep", "session-command-dropped", "unparseable"}));
    EXPECT_EQ(entries[4].data["command"], "probe");
    EXPECT_EQ(entries.back().message, "not json {");
    EXPECT_EQ(entries.back().raw, "not json {");
    EXPECT_EQ(app.events("service-event").size(), 6u);
    EXPECT_EQ(app.events("service-event").front().payload["name"], "unparseable");
    ASSERT_EQ(app.events("device-sleep").size(), 1u);
    EXPECT_EQ(app.events("device-sleep")[0].payload["data"]["device_id"], "0A3F");
    EXPECT_TRUE(app.events("device-protocol-deprecated").empty());
    EXPECT_TRUE(log.has("Received device-protocol-deprecated: "));
    EXPECT_FALSE(log.has("device-sleep event"));
    EXPECT_EQ(log.count("[EWS] unrecognized event ("), 3u);  // the text, the unknown name, the navigation event
    EXPECT_TRUE(device_manager::features::navigation_owners::owns("7", "AB12"));
    EXPECT_TRUE(log.has("[EWS] disconnected"));
    EXPECT_EQ(record->count("forget awaiting recovery"), 1u);
    device_manager::features::navigation_owners::reset_for_test();
}

TEST_F(EventsSocket, DropsEndTheConnectionAndForgetTheCardsAwaitingRecovery) {
    for (const auto kind : {WsStubServer::Kind::Drop, WsStubServer::Kind::Text}) {
        WsStubServer server;
        record = std::make_shared<hub_test::EventsRecord>();
        stop->fire();
        stop = std::make_shared<OneShot>();
        start(server.port());
        // Past the largest frame: the connection ends as a drop.
        server.send({kind, kind == WsStubServer::Kind::Text ? std::string(se::max_frame_bytes + 1, 'x') : ""});
        EXPECT_TRUE(result());
        EXPECT_EQ(record->count("forget awaiting recovery"), 1u);
        EXPECT_TRUE(queue->snapshot().empty());
    }
    EXPECT_TRUE(log.has("[EWS] read error: "));
}

TEST_F(EventsSocket, AHandlerFinishesBeforeAStopOrACloseIsSeen) {
    const auto connected =
        R"({"name":"device-connected","category":"device","level":"info","data":{"device_family":"torvik","device_id":"0A3F"}})";
    for (const bool closes : {false, true}) {
        WsStubServer server;
        record = std::make_shared<hub_test::EventsRecord>();
        record->hold_defaults = std::make_shared<OneShot>();
        stop->fire();
        stop = std::make_shared<OneShot>();
        start(server.port());
        server.text(connected);
        ASSERT_TRUE(hub_test::eventually([&] { return record->count("defaults 0A3F") == 1; }));
        if (closes) server.send({WsStubServer::Kind::Close, ""});
        else stop->fire();
        record->hold_defaults->fire();
        EXPECT_TRUE(result());
        EXPECT_EQ(record->count("defaults done 0A3F"), 1u);
        EXPECT_EQ(record->count("reconcile"), 1u);
        EXPECT_EQ(app.events("device-connected").size(), closes ? 2u : 1u);
        EXPECT_EQ(record->count("forget awaiting recovery"), closes ? 1u : 0u);
    }
}

// The service is back: a pointing device whose run ended with it resumes,
// before any event is read, once the service lists both its devices; and
// the serial ports an update could not give back are asked for again.
TEST_F(EventsSocket, EachConnectionResumesASuspendedPointingDevice) {
    device_manager::service_json::UnifiedDeviceList both, grip_only;
    both.arms.emplace_back().device_id = "0A3F";
    grip_only.wireless_grips.emplace_back().device_id = "12";
    both.wireless_grips = grip_only.wireless_grips;
    using W = device_manager::service::integrations::HidWait;
    const struct {
        const char* what;
        bool suspended;
        W waits_for;
        std::optional<device_manager::service_json::UnifiedDeviceList> list;
        bool resumes;
    } cases[] = {
        {"nothing suspended", false, W::SessionEnd, {}, false},
        {"a pair suspended", true, W::SessionEnd, {}, true},
        {"a run that ended, both devices listed", true, W::Devices, both, true},
        {"a run that ended, its arm not listed yet", true, W::Devices, grip_only, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WsStubServer server;
        record = std::make_shared<hub_test::EventsRecord>();
        record->suspended = c.suspended;
        record->waits_for = c.waits_for;
        record->list = c.list;
        const auto resumed = app.event_count("hid-auto-resumed");
        stop->fire();
        stop = std::make_shared<OneShot>();
        start(server.port());
        server.text(R"({"name":"device-disconnected","category":"device","level":"info","data":{"device_family":"torvik","device_id":"0A3F"}})");
        ASSERT_TRUE(hub_test::eventually([&] { return record->count("telemetry disconnected 0A3F") == 1; }));
        stop->fire();
        EXPECT_TRUE(result());
        EXPECT_EQ(record->count("hid resume"), c.resumes ? 1u : 0u);
        EXPECT_EQ(app.event_count("hid-auto-resumed"), resumed + (c.resumes ? 1u : 0u));
        EXPECT_EQ(record->count("serial hand-back"), 1u);
        const auto all = record->snapshot();
        const auto resume = std::find(all.begin(), all.end(), "hid resume");
        const auto first_event = std::find(all.begin(), all.end(), "telemetry disconnected 0A3F");
        if (c.resumes) EXPECT_LT(resume, first_event);
    }
}

TEST_F(EventsSocket, TheStartUpSweepRunsOncePerProcess) {
    WsStubServer server;
    for (int i = 0; i < 2; ++i) {
        stop->fire();
        stop = std::make_shared<OneShot>();
        start(server.port());
        ASSERT_TRUE(hub_test::eventually([&] { return record->count("global baseline") == i + 1u; }));
        stop->fire();
        EXPECT_TRUE(result());
        server.send({WsStubServer::Kind::Drop, ""});
    }
    EXPECT_TRUE(hub_test::eventually([&] { return record->count("arm_ids") == 2; }));
    // The sweep is spawned, not awaited: wait for its one run.
    EXPECT_TRUE(hub_test::eventually([&] { return log.has("devices: startup defaults sweep skipped - no device list yet"); }));
    EXPECT_EQ(record->count("device_list"), 1u);
}

TEST_F(EventsSocket, WithoutAStopSignalTheLoopEndsAtOnce) {
    WsStubServer server;
    start(server.port(), nullptr);
    EXPECT_TRUE(result());
    EXPECT_TRUE(log.has("shutdown_rx was not set; ending event socket loop"));
    EXPECT_EQ(record->count("global baseline"), 0u);
}

TEST_F(EventsSocket, ABurstOfFramesIsHandledInOrder) {
    WsStubServer server;
    start(server.port());
    // Twice the queue's capacity shows the order and the cap; a sanitized
    // frame costs about 20 ms of CPU, and the suite has a minute on two
    // loaded cores.
    for (int i = 0; i < 400; ++i)
        server.text(R"({"name":"session-command-dropped","category":"session","level":"warning","message":"m","data":{"session_id":")" +
                    std::to_string(i) + R"(","command":"c","drop_count":1}})");
    server.send({WsStubServer::Kind::Close, ""});
    EXPECT_TRUE(result());
    const auto entries = queue->snapshot();
    ASSERT_EQ(entries.size(), aq::capacity);
    EXPECT_EQ(entries.front().data["session_id"], "399");
    EXPECT_EQ(app.events("service-event").size(), 400u);
}

TEST(EventsStream, EachStartOfTheStreamIsOneConnectionOnTheConfiguredPort) {
    hub_test::LogFile log;
    se::reset_sweep_for_test();
    WsStubServer server;
    hub_test::ServiceRig rig;
    auto record = std::make_shared<hub_test::EventsRecord>();
    auto& m = rig.manager();
    m.options.event_stream_body = [record](device_manager::framework::AppHandle& app, std::shared_ptr<OneShot> stop,
                                           std::uint16_t port) -> se::Task<se::Done> {
        se::SocketOptions o;
        o.port = port;
        o.reactions = [record](device_manager::framework::AppHandle& a) -> std::shared_ptr<se::Reactions> {
            return std::make_shared<hub_test::RecordingReactions>(a, record);
        };
        auto socket = std::make_shared<se::ServiceEventsSocket>(app, std::move(stop), std::move(o));
        auto connecting = socket->connect();
        co_return co_await std::move(connecting);
    };
    m.config.events_port = server.port();
    ASSERT_NE(server.port(), 10020);
    m.start_event_stream();
    ASSERT_TRUE(hub_test::eventually([&] { return record->count("global baseline") == 1; }));
    m.start_event_stream();  // running: no second connection
    m.stop_event_stream();
    ASSERT_TRUE(hub_test::eventually([&] { return log.has("event socket shutting down"); }));
    server.send({WsStubServer::Kind::Drop, ""});
    m.start_event_stream();
    ASSERT_TRUE(hub_test::eventually([&] { return record->count("global baseline") == 2; }));
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(server.targets(), (std::vector<std::string>{"/?preview=true", "/?preview=true"}));
    m.stop_event_stream();
    ASSERT_TRUE(hub_test::eventually([&] { return log.count("event socket shutting down") == 2; }));
}

}  // namespace
