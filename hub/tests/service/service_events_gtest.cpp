// Notification texts, the version comparison, notifications shown on a
// private session bus whose notification service is the test's own, and the
// events client of a hub brought up as the program does, heard by its pages.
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

#include "main/dispatcher.hpp"
#include "main/hooks.hpp"
#include "service/service_device_settings.hpp"
#include "service/service_gui.hpp"
#include "sim/replug_port.hpp"
#include "support/embedded_config.hpp"
#include "support/fake_app.hpp"
#include "support/log_file.hpp"
#include "support/session_bus.hpp"
#include "support/stored_translations.hpp"
#include "support/session_snapshot.hpp"
#include "support/sim_arm.hpp"
#include "support/stub_server.hpp"
#include "support/ws_stub_server.hpp"
#include "support/json_content.hpp"

using namespace device_manager;
using namespace device_manager::service::service_events;
using Json = device_manager::ordered_json;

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
    reset_translations_warning_for_test();
    {
        // A connection looks up every notification text: a first start, with
        // no translations yet, says so once.
        hub_test::FakeApp bare;
        for (const auto key : NotificationTexts::keys) EXPECT_EQ(ServiceEventsSocket::translate(bare, key), key);
        EXPECT_EQ(ServiceEventsSocket::translate(bare, "newDevice"), "newDevice");
        EXPECT_EQ(log.count("Translations not found in settings"), 1u);
        // It names the file that would hold them.
        EXPECT_TRUE(log.has((bare.data() / "settings.json").string() + " holds a \"translations\" object"))
            << log.text();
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
    // Once translations have been seen, losing them again is worth one more line.
    hub_test::FakeApp lost;
    lost.write_settings({{"translations", "not an object"}});
    EXPECT_EQ(ServiceEventsSocket::translate(lost, "newDevice"), "newDevice");
    EXPECT_EQ(ServiceEventsSocket::translate(lost, "goodbye"), "goodbye");
    EXPECT_EQ(log.count("Translations not found in settings"), 2u);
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
        g_set_application_name("Korva Hub");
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

TEST_F(NotificationsOnABus, TheApplicationsNameSummaryAndBodyOnly) {
    spawn_notification("New device", "Welcome, Otter");
    const auto c = next();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->summary, "New device");
    EXPECT_EQ(c->body, "Welcome, Otter");
    EXPECT_EQ(c->app_name, "Korva Hub");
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


namespace {

namespace mg = device_manager::service::service_management;

// The hub as the program brings it up with the built library, on real GTK
// and WebKit: its managed state and page commands, and the service manager,
// whose preflight starts the embedded service on free ports. The arm, id
// 0A3F, reaches the service through a replugged port path once the pages
// listen.
class HubPages : public hub_test::WindowsGui {
protected:
    static void SetUpTestSuite() {
        WindowsGui::SetUpTestSuite();
        if (!app) return;
        dispatcher::register_commands(app->commands(), *app, hooks);
        const auto& dir = data->path();
        std::filesystem::create_directories(dir / "res");
        std::filesystem::create_directories(dir / "etc");
        std::filesystem::create_symlink(KORVA_SERVICE_LIBRARY, dir / "res" / "libkorva-service-shared.so");
        // No external service: its configuration names a port nothing listens on.
        std::ofstream(dir / "etc" / "korva-torvik-service-config.json")
            << "{\"networking/http/port\":" + std::to_string(hub_test::closed_port()) + "}";
        std::ofstream(dir / "korva-torvik-service-config.json") << hub_test::embedded_service_config(ports, {port.path()});
        // The safety route is an experimental one; no desktop to notify; the
        // page's texts stored as after its first run, so that it restarts no
        // event stream under the cases.
        std::ofstream(dir / "settings.json") << Json{{"experimentalApiEnabled", true}, {"notifications", false}}.dump();
        hub_test::seed_translations(dir);
        std::ofstream(dir / "safety.json") << Json{{"safety", stored_safety()}}.dump();
        auto o = service::service_manager::default_options();
        o.resource_dir = dir / "res";
        o.external_dir = dir / "etc";
        service::service_events::reset_translations_warning_for_test();
        mg::init_service_manager(*app, o);
        // The main page hears these from here on.
        ASSERT_EQ(js("main", "const page = window.korvaPage; await page.ready;"
                             "for (const name of ['service-event', 'device-connected', 'device-disconnected'])"
                             "  await page.hub.event.listen(name, p => page.heard.push({name, payload: p}));"
                             "return true;"),
                  Json(true));
    }
    static void TearDownTestSuite() {
        if (app) {
            (void)run(mg::shutdown_embedded_service());
            service::service_device_settings::cancel_calibration_replay("0A3F");
            // The manager's tasks run on the application's runtime: it goes first.
            mg::replace_service_manager_for_test(nullptr);
        }
        WindowsGui::TearDownTestSuite();
    }
    void SetUp() override {
        WindowsGui::SetUp();
        if (IsSkipped()) return;
        // The connection is up once it has read its notification texts.
        ASSERT_TRUE(wait_until([] { return log->has("Listening to the service's events at "); })) << log->text();
    }
    // The test's arm has gone, as the pages heard.
    void TearDown() override {
        if (app) {
            EXPECT_TRUE(wait_until([] { return emitted("device-disconnected") == emitted("device-connected"); }));
        }
        WindowsGui::TearDown();
    }

    // The global baseline of the program's defaults, and one override for the profile app.x.
    static Json stored_safety() {
        const Json global = {{"schema_version", 1},
                             {"stationary_preload_safety_enabled", true},
                             {"workspace_boundary_safety_enabled", true},
                             {"workspace_auto_scaling_enabled", true},
                             {"auto_gravity_compensation_enabled", false},
                             {"risk_total_preset", "middle"},
                             {"high_velocity_preset", "middle"},
                             {"held_slip_preset", "middle"},
                             {"held_static_velocity_preset", "middle"}};
        return {{"schema_version", 1}, {"global", global}, {"session_overrides", {{"app.x", {{"held_slip_preset", "high"}}}}}};
    }
    // What the main page heard of one service event, in order: its activity
    // entries ("service-event") and its re-emissions under its own name.
    static Json heard_of(const std::string& event) {
        return js("main", "const name = " + Json(event).dump() +
                              "; return window.korvaPage.heard.filter(e => e.name === name ||"
                              " (e.name === 'service-event' && e.payload.name === name));");
    }

    // How often the main page heard the hub emit this event.
    static std::size_t emitted(const std::string& event) {
        const auto n = js("main", "return window.korvaPage.heard.filter(e => e.name === " + Json(event).dump() + ").length;");
        return n.is_number() ? n.get<std::size_t>() : 0;
    }

    static inline shell::Hooks hooks = shell::built_hooks();
    static inline korva::test::host_ports ports;
    static inline korva::sim::replug_port port{"/nonexistent/korva-arm"};
    // Points the port at `arm` until it goes out of scope, before the arm: a
    // link left at a closed pty reaches whichever simulator of another test
    // the kernel gives that pty next, and the service would detect it here.
    struct Plugged {
        explicit Plugged(const std::string& path) { port.point_at(path); }
        ~Plugged() { port.point_at("/nonexistent/korva-arm"); }
        Plugged(const Plugged&) = delete;
        Plugged& operator=(const Plugged&) = delete;
    };
};

TEST_F(HubPages, AnArmPluggedInReachesThePagesInOrderAndASessionGetsItsSettingsAndOverride) {
    korva::test::torvik3_with_firmware arm(7, 12);  // reports its calibration, has the safety route
    const auto before = heard_of("device-connected").size();
    const Plugged plugged(arm.path());
    Json heard;
    ASSERT_TRUE(wait_until([&] { return (heard = heard_of("device-connected")).size() == before + 2; })) << log->text();
    heard.erase(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(heard[0]["name"], "service-event") << heard;
    EXPECT_EQ(heard[1]["name"], "device-connected") << heard;
    const auto entry = heard[0]["payload"];
    // The typed record: a device event carries no message.
    EXPECT_EQ(hub_test::content(heard[1]["payload"]), hub_test::content((Json{{"name", "device-connected"}, {"category", "device"}, {"level", entry["level"]},
                                         {"data", {{"device_family", "torvik"}, {"device_id", "0A3F"}}}})));
    EXPECT_EQ(hub_test::content(entry["data"]), hub_test::content(heard[1]["payload"]["data"]));
    const auto activity = invoke("get_activity_events");
    ASSERT_TRUE(activity.contains("ok")) << activity;
    EXPECT_TRUE(std::any_of(activity["ok"].begin(), activity["ok"].end(), [&](const Json& e) { return hub_test::content(e) == hub_test::content(entry); }))
        << "the activity entry is the one the page heard: " << activity;

    ASSERT_EQ(invoke("save_session_device_settings", {{"profile", "app.x"}, {"devicePath", "torvik3#0A3F"},
                                                      {"settings", {{"damping", {{"scalar", 0.25}}}}}}),
              Json({{"ok", nullptr}}));
    // The service takes a session's safety override only from a calibrated arm.
    ASSERT_TRUE(wait_until([] {
        const auto reply = run(mg::service_call("GET", "devices"));
        if (!reply) return false;
        const auto list = service_json::read_device_list(reply->body);
        return list && list->torvik3.size() == 1 && list->torvik3[0].calibrated();
    }));
    // Its snapshots carry the arm's safety configuration only with the experimental output.
    korva::test::ws_client session(ports.ws, "/?preview=true&experimental=true&profile=app.x");
    const auto id = korva::test::receive_session_hello(session).id;
    ASSERT_FALSE(id.empty());
    const auto config = hub_test::session_arm(session, [](const Json& c) {
        return c.value("/filters/damping/scalar"_json_pointer, 0.0) == 0.25 &&
               c.value("/safety/held_slip_preset"_json_pointer, "") == "high";
    });
    EXPECT_EQ(config.value("/filters/damping/scalar"_json_pointer, 0.0), 0.25) << config;
    EXPECT_EQ(config.value("/safety/held_slip_preset"_json_pointer, ""), "high") << config;
    // Logged once the hub has the service's answer, which may come after the snapshot.
    EXPECT_TRUE(wait_until([&] { return log->has("Safety override applied: device 0A3F session " + id + " (app.x)"); }))
        << log->text();
}

// Unplugged before it calibrated, an arm takes its calibration waiter along.
TEST_F(HubPages, AnArmUnpluggedBeforeItCalibratedEndsItsCalibrationWaiter) {
    korva::test::torvik3_with_firmware arm(7, 12);
    arm.set_calibrated(false);  // as after a cold start
    const auto connected = emitted("device-connected"), disconnected = emitted("device-disconnected");
    const Plugged plugged(arm.path());
    ASSERT_TRUE(wait_until([&] { return emitted("device-connected") == connected + 1; })) << log->text();
    EXPECT_TRUE(service::service_device_settings::calibration_waiter_running("0A3F"));
    arm.device().hang_up();
    ASSERT_TRUE(wait_until([&] { return emitted("device-disconnected") == disconnected + 1; })) << log->text();
    EXPECT_FALSE(service::service_device_settings::calibration_waiter_running("0A3F"));
    const auto gone = heard_of("device-disconnected");
    ASSERT_GE(gone.size(), 2u);
    EXPECT_EQ(gone[gone.size() - 2]["name"], "service-event") << gone;
    EXPECT_EQ(hub_test::content(gone.back()["payload"]["data"]), hub_test::content((Json{{"device_family", "torvik"}, {"device_id", "0A3F"}}))) << gone;
}

}  // namespace
