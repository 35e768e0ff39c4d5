// Notification texts, the version comparison, and notifications shown on a
// private session bus whose notification service is the test's own.
#include "service/service_events.hpp"

#include <atomic>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gio/gio.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "support/fake_app.hpp"
#include "support/log_file.hpp"
#include "support/session_bus.hpp"
#include "support/ws_stub_server.hpp"

using namespace device_manager;
using namespace device_manager::service::service_events;
using Json = nlohmann::json;

namespace {

TEST(SemverLessThan, Table) {
    struct Case {
        const char *a, *b;
        bool older;
    } cases[] = {
        {"3.5.1", "3.5.10", true},        {"3.5.1-beta", "3.5.1", true},   {"3.5.1", "3.5.1-beta", false},
        {"3.5.1+abc", "3.5.1", false},    {"3.x", "3.0.1", true},          {"3.5.1-alpha", "3.5.1-beta", true},
        {"3.5.1-beta", "3.5.1-alpha", false}, {"3.5.1", "3.5.1", false},   {"3", "3.0.0", false},
        {"", "0.0.1", true},              {"4.0.0", "3.99.99", false},     {"3.5.1-beta+x-y", "3.5.1-beta", false},
        {"99999999999999999999.0.0", "1.0.0", true},  // a number past 64 bits counts as 0
    };
    for (const auto& c : cases) EXPECT_EQ(semver_less_than(c.a, c.b), c.older) << c.a << " < " << c.b;
}

TEST(Translate, LookupsAndTheirWarnings) {
    hub_test::LogFile log;
    {
        hub_test::FakeApp bare;
        EXPECT_EQ(ServiceEventsSocket::translate(bare, "newDevice"), "newDevice");
        EXPECT_TRUE(log.has("Translations not found in settings"));
    }
    hub_test::FakeApp app;
    app.write_settings({{"translations", {{"newDevice", 5}, {"welcome", "Hello {{name}}"}}}});
    EXPECT_EQ(ServiceEventsSocket::translate(app, "newDevice"), "");
    EXPECT_FALSE(log.has("Translation not found for key: newDevice"));
    EXPECT_EQ(ServiceEventsSocket::translate(app, "goodbye"), "goodbye");
    EXPECT_TRUE(log.has("Translation not found for key: goodbye"));
    const std::map<std::string, std::string> name{{"name", "Otter"}};
    EXPECT_EQ(ServiceEventsSocket::translate(app, "welcome", &name), "Hello Otter");
    EXPECT_EQ(ServiceEventsSocket::translate(app, "welcome"), "Hello {{name}}");
}

using hub_test::NotificationServer;
using hub_test::SessionBus;

// Declared first: it runs before any bus exists in this process.
TEST(Notifications, WithoutASessionBusTheThreadLogsAndNothingElseChanges) {
    hub_test::LogFile log;
    // An address nothing listens on: with none at all the bus library
    // launches a bus of its own, which under load outlasted the wait.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korva-test-bus", 1);
    spawn_notification("title", "body");
    EXPECT_TRUE(hub_test::eventually([&] { return log.has("Failed to show notification: "); }));
}

class NotificationsOnABus : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bus = new SessionBus();
        if (bus->address().empty()) return;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
        server = new NotificationServer(bus->address());
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
        delete bus;
        bus = nullptr;
    }
    void SetUp() override {
        if (!server || !server->ok()) FAIL() << "dbus-daemon did not start (is the dbus-daemon package installed?)";
        server->mode = NotificationServer::Mode::Answer;
        seen = server->calls().size();
    }
    std::optional<NotificationServer::Call> next() {
        if (!hub_test::eventually([&] { return server->calls().size() > seen; })) return std::nullopt;
        return server->calls()[seen++];
    }
    static inline SessionBus* bus = nullptr;
    static inline NotificationServer* server = nullptr;
    std::size_t seen = 0;
    hub_test::LogFile log;
};

TEST_F(NotificationsOnABus, SummaryAndBodyOnly) {
    spawn_notification("New device", "Welcome, Otter");
    const auto c = next();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->summary, "New device");
    EXPECT_EQ(c->body, "Welcome, Otter");
    EXPECT_EQ(c->app_name, "");
    EXPECT_EQ(c->icon, "");
    EXPECT_EQ(c->replaces, 0u);
    EXPECT_EQ(c->actions, 0u);
    EXPECT_EQ(c->hints, 0u);
    EXPECT_EQ(c->timeout, -1);
    EXPECT_FALSE(log.has("Failed to show notification"));
}

TEST_F(NotificationsOnABus, HugeAndInvalidTextsArriveAsValidUtf8) {
    spawn_notification(std::string(1 << 20, 'x'), "bad \xff\xfe bytes \xc3");
    const auto c = next();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->summary.size(), 1u << 20);
    EXPECT_TRUE(g_utf8_validate(c->body.data(), static_cast<gssize>(c->body.size()), nullptr));
    EXPECT_EQ(c->body.rfind("bad ", 0), 0u);
}

TEST_F(NotificationsOnABus, AnErrorOrNoAnswerIsLoggedOnItsThread) {
    server->mode = NotificationServer::Mode::Error;
    spawn_notification("a", "b");
    EXPECT_TRUE(hub_test::eventually([&] { return log.has("Failed to show notification: "); }));
    EXPECT_TRUE(log.has("too many"));
    server->mode = NotificationServer::Mode::Silent;
    const auto before = log.count("Failed to show notification: ");
    spawn_notification("c", "d");  // returns while the service keeps silent
    ASSERT_TRUE(next());
    EXPECT_TRUE(hub_test::eventually([&] { return log.count("Failed to show notification: ") > before; },
                                     std::chrono::seconds(60)));
}

// The dispatch's own notifications through the real notification path; the
// steps that need a service do nothing here.
class Offline final : public Reactions {
public:
    using Reactions::Reactions;
    Task<Expected<device_manager::service_json::UnifiedDeviceList>> device_list() override {
        co_return Expected<device_manager::service_json::UnifiedDeviceList>::failure("offline");
    }
    Task<Expected<std::string>> device_name(std::string) override { co_return Expected<std::string>::failure("offline"); }
    Task<std::vector<std::string>> arm_ids() override { co_return std::vector<std::string>{}; }
    Task<void> surface_latched_motor_driver(std::string) override { co_return; }
    void spawn_latched_check(std::string) override {}
    Task<void> capture_power_up_defaults(std::string) override { co_return; }
    Task<void> apply_global_safety_baseline() override { co_return; }
    Task<void> replay_device_settings(std::string) override { co_return; }
    void spawn_calibration_replay(std::string) override {}
    void cancel_calibration_replay(std::string) override {}
    Task<void> reconcile_pairings(bool, std::string, std::string) override { co_return; }
    void forget_device_overlay(std::string) override {}
    void forget_cards_awaiting_recovery() override {}
};

TEST_F(NotificationsOnABus, AnArmComingAndGoingIsShownWithTheFallbackTexts) {
    hub_test::FakeApp app;
    hub_test::WsStubServer service;
    auto stop = std::make_shared<framework::OneShot>();
    SocketOptions o;
    o.port = service.port();
    o.reactions = [](framework::AppHandle& a) -> std::shared_ptr<Reactions> { return std::make_shared<Offline>(a); };
    ServiceEventsSocket socket(app, stop, std::move(o));
    ASSERT_TRUE(socket.notifications_enabled());
    auto connecting = [](ServiceEventsSocket* s) -> Task<std::optional<Done>> {
        auto running = s->connect();
        co_return co_await std::move(running);
    };
    auto done = boost::asio::co_spawn(app.runtime().io(), connecting(&socket), boost::asio::use_future);
    const std::string data = R"({"device_family":"torvik","device_id":"0A3F"})";
    service.text(R"({"name":"device-connected","category":"device","level":"info","data":)" + data + "}");
    service.text(R"({"name":"device-disconnected","category":"device","level":"info","data":)" + data + "}");
    // Each notification has a thread of its own: they may arrive in either order.
    std::set<std::pair<std::string, std::string>> shown;
    for (int i = 0; i < 2; ++i) {
        const auto c = next();
        ASSERT_TRUE(c);
        shown.emplace(c->summary, c->body);
    }
    EXPECT_EQ(shown, (std::set<std::pair<std::string, std::string>>{{"newDevice", "welcome"}, {"deviceDisconnected", "goodbye"}}));
    ASSERT_TRUE(hub_test::eventually([&] { return !app.events("device-disconnected").empty(); }));
    stop->fire();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(*done.get());
}

}  // namespace
