#include "service/service_management.hpp"

#include <future>

#include <gtest/gtest.h>

#include "support/log_file.hpp"
#include "support/service_rig.hpp"
#include "support/stub_server.hpp"

namespace {

using hub_test::ServiceRig;
using hub_test::StubServer;
namespace sm = device_manager::service::service_manager;
namespace mg = device_manager::service::service_management;
namespace fw = device_manager::framework;
using Json = device_manager::ordered_json;
using std::chrono::milliseconds;

const std::string version_body =
    R"({"project_name":"korva","project_version":"3.5.9","git_tag":"v3.5.9","git_hash":"0","git_describe":"v3.5.9","build_time":"0"})";

TEST(ServiceRequests, MethodsBodiesAndTheTwoUrlForms) {
    ServiceRig rig;
    auto& m = rig.manager();
    struct Case {
        bool versioned;
        std::string method;
        std::optional<Json> body;
        std::string want;  // target, or the error
    };
    const Json b = Json{{"a", 1}};
    const Case cases[] = {
        {true, "GET", b, "/3.1/devices?preview=true"},    {true, "DELETE", std::nullopt, "/3.1/devices?preview=true"},
        {true, "PUT", std::nullopt, "PUT requires a body"}, {true, "POST", std::nullopt, "POST requires a body"},
        {true, "PATCH", b, "Invalid method"},             {true, "get", std::nullopt, "Invalid method"},
        {false, "PATCH", std::nullopt, "PATCH requires a body"}, {false, "PUT", b, "Unsupported method: PUT"},
        {false, "POST", b, "/devices?preview=true"},      {false, "get", std::nullopt, "Unsupported method: get"},
    };
    for (const auto& c : cases) {
        const auto r = c.versioned ? m.build_request(c.method, "devices", c.body) : m.raw_request(c.method, "devices", c.body);
        if (!r) {
            EXPECT_EQ(r.error(), c.want) << c.method;
            continue;
        }
        EXPECT_EQ(r->target, c.want) << c.method;
        EXPECT_EQ(r->body.has_value(), c.method == "POST" || c.method == "PUT") << c.method << ": GET and DELETE send no body";
        EXPECT_EQ(r->port, 10000);
    }
    EXPECT_EQ(m.build_request("GET", "sessions?session=7", std::nullopt)->target, "/3.1/sessions?session=7&preview=true");
}

TEST(ServiceRequests, PreviewParameters) {
    ServiceRig rig;
    struct Case {
        std::optional<Json> experimental;
        std::string url, want;
    };
    const Case cases[] = {
        {std::nullopt, "http://127.0.0.1:10000/3.1/devices", "http://127.0.0.1:10000/3.1/devices?preview=true"},
        {true, "ws://127.0.0.1:10001", "ws://127.0.0.1:10001/?preview=true&experimental=true"},
        {"true", "ws://127.0.0.1:10001", "ws://127.0.0.1:10001/?preview=true"},
        {false, "wss://h?x=1", "wss://h?x=1&preview=true"},
        {true, "http://127.0.0.1:10000/a?s=7", "http://127.0.0.1:10000/a?s=7&preview=true&experimental=true"},
    };
    for (const auto& c : cases) {
        auto store = rig.app.stores().load("settings.json");
        if (c.experimental) (*store)->set("experimentalApiEnabled", *c.experimental);
        else (*store)->erase("experimentalApiEnabled");
        EXPECT_EQ(sm::with_preview_params(rig.app, c.url), c.want) << c.url;
    }
}

TEST(ServiceGates, ProfileParameterAndMountPivot) {
    const std::tuple<std::string, std::string> profile[] = {
        {"3.5.1", "ws://h/?preview=true"},
        {"3.5.10", "ws://h/?preview=true&profile=co.korva.hub::hid"},
        {"Unknown version", "ws://h/?preview=true"}};
    for (const auto& [version, want] : profile)
        EXPECT_EQ(mg::with_profile_param("ws://h/?preview=true", "hid", version), want) << version;
    EXPECT_EQ(mg::with_profile_param("ws://h/", "a&b", "3.6.0"), "ws://h/?profile=co.korva.hub::a%26b");
    const std::pair<std::string, bool> pivot[] = {{"3.5.7", false},       {"3.5.8-beta", true},
                                                  {"3.5.8", true},        {"3.6.0-demofair.1", false},
                                                  {"3.5.8-0", true},      {"3.5.7+build", false}};
    for (const auto& [version, want] : pivot) EXPECT_EQ(mg::mount_pivot_supported(version), want) << version;
    EXPECT_EQ(mg::profile_configure_message("pie-grip-stream"),
              R"({"session":{"configure":{"profile":{"name":"co.korva.hub::pie-grip-stream"}}}})");
}

TEST(ServicePaths, ValuesAreOneSegmentOrOneQueryValue) {
    const std::pair<std::string, std::string> cases[] = {
        {mg::ServicePath("devices").value("04A1").literal("config").str(), "devices/04A1/config"},
        {mg::ServicePath("devices").value("04A1/../../settings?x=").literal("config").str(),
         "devices/04A1%2F..%2F..%2Fsettings%3Fx%3D/config"},
        {mg::ServicePath("sessions").value("7&experimental=true").str(), "sessions/7%26experimental%3Dtrue"},
        {mg::ServicePath("sessions").value("..").str(), "sessions/%2E%2E"},
        {mg::ServicePath("sessions").query("session", "7").query("x", "a&b").str(), "sessions?session=7&x=a%26b"},
        {mg::ServicePath("sessions").value("12345").str(), "sessions/12345"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// ---- the proxy against a loopback stand-in -----------------------------------------

class Proxy : public ::testing::Test {
protected:
    void point_at(std::uint16_t port) { rig.manager().config.http_port = port; }
    mg::Reply call(std::string method, std::string path, std::optional<milliseconds> timeout = std::nullopt) {
        return rig.run(mg::service_call(rig.managed, std::move(method), std::move(path), std::nullopt, timeout));
    }
    ServiceRig rig;
};

TEST_F(Proxy, EveryStatusIsAReplyAndBadBodiesAreTheCallersToJudge) {
    StubServer s([](const std::string& head, const std::string&) {
        if (head.find("/3.1/broken") != std::string::npos) return StubServer::json(500, "oops", "Internal Server Error");
        if (head.find("/3.1/html") != std::string::npos) return StubServer::json(200, "<html>");
        if (head.find("/3.1/cut") != std::string::npos)
            return StubServer::Answer{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"trunc", false};
        return StubServer::json(200, "{}");
    });
    point_at(s.port());
    auto r = call("GET", "broken");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 500u);
    EXPECT_EQ(r->status_line(), "500 Internal Server Error");
    EXPECT_EQ(call("GET", "html")->body, "<html>");
    EXPECT_FALSE(call("GET", "cut"));
    EXPECT_EQ(s.heads().front(), "GET /3.1/broken?preview=true HTTP/1.1");
}

TEST_F(Proxy, ABodyOver16MiBIsRefused) {
    const std::string big(device_manager::util::http::max_body_bytes + 1, 'x');
    StubServer s([&](const std::string&, const std::string&) { return StubServer::json(200, big); });
    point_at(s.port());
    EXPECT_EQ(call("GET", "version").error(), "response body too large");
}

TEST_F(Proxy, AStoppedServiceFailsAtOnceAndFreesTheManager) {
    point_at(hub_test::closed_port());
    EXPECT_FALSE(call("GET", "version"));
    EXPECT_FALSE(rig.managed->mutex.locked());
}

TEST_F(Proxy, ASilentServiceTimesOutWhileAnotherCallCompletes) {
    StubServer s([](const std::string& head, const std::string&) {
        if (head.find("/3.1/stall") != std::string::npos) return StubServer::Answer{{}, true};
        return StubServer::json(200, "{}");
    });
    point_at(s.port());
    auto stalled = std::async(std::launch::async, [&] { return call("GET", "stall", milliseconds(1500)); });
    ASSERT_TRUE(hub_test::eventually([&] { return !s.heads().empty(); }));
    // The manager is free while the stalled exchange waits.
    const auto quick = call("GET", "version");
    EXPECT_TRUE(quick) << quick.error();
    EXPECT_EQ(stalled.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "still waiting";
    EXPECT_EQ(stalled.get().error(), "request timed out after 1500 ms");
}

TEST_F(Proxy, WithoutAManager) {
    EXPECT_EQ(rig.run(mg::service_call(mg::ManagerRef(), "GET", "version", std::nullopt)).error(), "Service manager not initialized");
    EXPECT_EQ(rig.run(mg::service_call_raw(mg::ManagerRef(), "GET", "version", std::nullopt)).error(),
              "Service manager not initialized");
}

// ---- facts and the opt-in, through the process-wide cell -------------------------------

class Cell : public ::testing::Test {
protected:
    void SetUp() override { mg::replace_service_manager_for_test(rig.managed); }
    void TearDown() override {
        mg::replace_service_manager_for_test(nullptr);
        mg::retain_live_sessions_experimental({});
    }
    ServiceRig rig;
};

TEST_F(Cell, FactsReadTheManagerAndTheSwitches) {
    rig.manager().config.ws_port = 12001;
    rig.manager().version = "3.5.9";
    EXPECT_EQ(rig.run(mg::get_ws_url()), "ws://127.0.0.1:12001");
    EXPECT_EQ(rig.run(mg::get_service_version()), "3.5.9");
    auto store = *rig.app.stores().load("settings.json");
    store->set("freeformUnlocked", true);
    store->set("experimentalUiVisible", "true");
    EXPECT_TRUE(rig.run(mg::freeform_unlocked()));
    EXPECT_FALSE(rig.run(mg::experiments_enabled()));
    EXPECT_FALSE(rig.run(mg::experimental_api_enabled()));
    mg::replace_service_manager_for_test(nullptr);
    EXPECT_EQ(rig.run(mg::get_ws_url()), "ws://127.0.0.1:10001");
    EXPECT_EQ(rig.run(mg::get_service_version()), "");
    EXPECT_FALSE(rig.run(mg::freeform_unlocked()));
}

TEST_F(Cell, OptInOncePerSessionAndRejectionsLogged) {
    hub_test::LogFile log;
    StubServer s([](const std::string& head, const std::string& body) {
        EXPECT_EQ(body, R"({"value":true})");
        if (head.find("/sessions/7/") != std::string::npos) return StubServer::json(200, "true");
        return StubServer::json(404, R"({"error":"unknown session"})", "Not Found");
    });
    rig.manager().config.http_port = s.port();
    EXPECT_TRUE(rig.run(mg::ensure_session_experimental("7")));
    EXPECT_TRUE(rig.run(mg::ensure_session_experimental("7")));
    EXPECT_EQ(s.heads().size(), 1u) << "an opted-in session is not asked again";
    EXPECT_EQ(s.heads()[0], "POST /sessions/7/config/serialization/experimental/enabled?preview=true HTTP/1.1");

    EXPECT_FALSE(rig.run(mg::ensure_session_experimental("8&experimental=true")));
    EXPECT_EQ(s.heads()[1],
              "POST /sessions/8%26experimental%3Dtrue/config/serialization/experimental/enabled?preview=true HTTP/1.1");
    EXPECT_TRUE(log.has("session 8&experimental=true experimental opt-in rejected (HTTP 404 Not Found)"));
    EXPECT_EQ(mg::opted_in_sessions_snapshot(), std::vector<std::string>{"7"});

    mg::forget_session_experimental("7");
    mg::forget_session_experimental("absent");
    EXPECT_TRUE(mg::opted_in_sessions_snapshot().empty());
    EXPECT_TRUE(rig.run(mg::ensure_session_experimental("7")));
    mg::retain_live_sessions_experimental({{"9", "app"}});
    EXPECT_TRUE(mg::opted_in_sessions_snapshot().empty());

    rig.manager().config.http_port = hub_test::closed_port();
    EXPECT_FALSE(rig.run(mg::enable_session_experimental("7")));
    EXPECT_TRUE(log.has("session 7 experimental opt-in failed: "));
}

// ---- the web UI's commands, through the dispatcher -------------------------------------

class ServiceCommands : public ::testing::Test {
protected:
    ServiceCommands() : commands(rig.app.runtime()) {
        mg::register_service_commands(commands, [this] { return present ? rig.managed : nullptr; });
    }
    fw::Answer invoke(const std::string& name, Json args = Json::object()) {
        auto done = std::make_shared<std::promise<fw::Answer>>();
        auto f = done->get_future();
        EXPECT_TRUE(commands.dispatch({name, std::move(args), "main", "main"},
                                      fw::Reply([done](fw::Answer a) { done->set_value(std::move(a)); })));
        if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return fw::Answer::failure("no answer");
        return f.get();
    }
    std::size_t status_events() { return rig.app.events("service-status-update").size(); }
    ServiceRig rig;
    fw::Commands commands;
    bool present = true;
};

TEST_F(ServiceCommands, BeforeTheManagerExistsAndWithBadArguments) {
    present = false;
    for (const auto* name : {"restart_event_stream", "get_sdk_channel_info", "get_service_settings", "get_service_ports",
                             "get_com_ports_available", "get_service_status"})
        EXPECT_EQ(invoke(name).error(), "Service manager not initialized") << name;
    EXPECT_EQ(invoke("manage_service", {{"action", "start"}}).error(), "Service manager not initialized");
    present = true;
    EXPECT_EQ(invoke("manage_service").error(), "invalid args `action` for command `manage_service`: missing required key");
    EXPECT_EQ(invoke("set_embedded_service", {{"enabled", "yes"}}).error(),
              "invalid args `enabled` for command `set_embedded_service`: invalid type: a string, expected a boolean");
}

TEST_F(ServiceCommands, ReadersOfAFreshManager) {
    EXPECT_EQ(invoke("get_service_ports")->dump(), "[10000,10001,10020]");
    EXPECT_TRUE(invoke("get_service_settings")->is_null());
    EXPECT_TRUE(invoke("restart_event_stream")->is_null());
    EXPECT_FALSE(rig.manager().event_stream) << "nothing was running, nothing starts";
    EXPECT_EQ(invoke("get_service_status")->dump(),
              R"({"online":false,"version":"Unknown version","embedded":false,"ports":[10000,10001,10020]})");
    EXPECT_EQ(invoke("get_sdk_channel_info")->dump(), R"({"active_channel":"stable","stable_version":"3.5.9","channels":[]})");
}

TEST_F(ServiceCommands, SettingsAreWrittenWholeEvenWhenNotJsonAndTheServiceRestarts) {
    rig.load();
    rig.manager().embedded = true;
    hub_test::LogFile log;
    ASSERT_TRUE(invoke("set_service_settings", {{"settings", "not json"}}));
    EXPECT_EQ(*invoke("get_service_settings"), "not json");
    EXPECT_TRUE(log.has("Service ports: [10000, 10001, 10020]"));
    EXPECT_TRUE(rig.manager().state.online);
    EXPECT_EQ(rig.fake.last_config(), "not json");
    ASSERT_TRUE(invoke("set_service_settings", {{"settings", R"({"networking/http/port":12000})"}}));
    EXPECT_EQ(invoke("get_service_ports")->dump(), "[12000,10001,10020]");
    EXPECT_EQ(rig.fake.counts(), (std::array<int, 4>{2, 2, 1, 1}));
    // No temporary file is left beside it.
    for (const auto& e : std::filesystem::directory_iterator(rig.app.data()))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST_F(ServiceCommands, SwitchingBetweenEmbeddedAndExternal) {
    rig.load();
    ASSERT_TRUE(invoke("set_embedded_service", {{"enabled", false}}));
    EXPECT_EQ(status_events(), 0u) << "the current choice: nothing happens";
    {
        auto held = rig.manager().swap_lock->try_lock();
        EXPECT_EQ(invoke("set_embedded_service", {{"enabled", true}}).error(), "Service busy with another operation");
        EXPECT_FALSE(rig.manager().embedded);
    }
    ASSERT_TRUE(invoke("set_embedded_service", {{"enabled", true}}));
    EXPECT_TRUE(rig.manager().embedded);
    EXPECT_EQ(rig.manager().version, "3.5.9");
    EXPECT_EQ(rig.fake.counts()[0], 1) << "created, not started";
    EXPECT_EQ(rig.fake.counts()[1], 0);
    ASSERT_TRUE(invoke("manage_service", {{"action", "start"}}));
    ASSERT_TRUE(invoke("set_embedded_service", {{"enabled", false}}));
    EXPECT_EQ(rig.fake.counts(), (std::array<int, 4>{1, 1, 1, 1}));
    const auto status = *invoke("get_service_status");
    EXPECT_EQ(status["online"], false);
    EXPECT_EQ(status["version"], "Unknown version");
    EXPECT_EQ(status["embedded"], false);
    EXPECT_FALSE(rig.manager().state.preflight_ok);
}

TEST_F(ServiceCommands, SerialAccess) {
    std::atomic<bool> serial{true};
    std::atomic<int> settings_status{200};
    StubServer s([&](const std::string& head, const std::string& body) {
        if (head.find("/expert/status") != std::string::npos)
            return StubServer::json(200, serial ? R"({"global":{"serial_enable":true}})" : R"({"global":{"serial_enable":false}})");
        if (head.starts_with("POST /settings ")) {
            EXPECT_EQ(body, R"({"communication/serial/enabled":false})");
            return StubServer::json(settings_status, "{}", settings_status == 200 ? "OK" : "Bad Request");
        }
        if (head.starts_with("POST /3.1/serial_enable?preview=true ")) {
            EXPECT_EQ(body, R"({"enable":false})");
            return StubServer::json(400, "{}", "Bad Request");
        }
        return StubServer::json(404, "{}", "Not Found");
    });
    rig.manager().config.http_port = s.port();
    EXPECT_EQ(*invoke("get_com_ports_available"), true);
    EXPECT_TRUE(invoke("set_com_ports_available", {{"enabled", true}})->is_null());
    EXPECT_EQ(s.heads().size(), 2u) << "the state it already has: only the question was sent";

    rig.manager().state.com_probing = true;
    EXPECT_EQ(invoke("set_com_ports_available", {{"enabled", false}}).error(), "Failed to set serial communication");
    EXPECT_TRUE(rig.manager().state.com_probing);

    rig.manager().embedded = true;
    settings_status = 400;
    EXPECT_EQ(invoke("set_com_ports_available", {{"enabled", false}}).error(), "Failed to set serial communication");
    settings_status = 200;
    EXPECT_TRUE(invoke("set_com_ports_available", {{"enabled", false}}));
    EXPECT_FALSE(rig.manager().state.com_probing);
}

TEST_F(ServiceCommands, SerialStatusReadings) {
    std::string status = "{}";
    StubServer s([&](const std::string&, const std::string&) { return StubServer::json(200, status); });
    rig.manager().config.http_port = s.port();
    const std::pair<std::string, std::string> cases[] = {
        {"{}", "true"}, {R"({"global":{}})", "true"}, {R"({"global":{"serial_enable":"no"}})", "true"},
        {R"({"global":{"serial_enable":false}})", "false"}, {"not json", "error"}};
    for (const auto& [body, want] : cases) {
        status = body;
        const auto r = invoke("get_com_ports_available");
        EXPECT_EQ(r ? r->dump() : std::string("error"), want) << body;
    }
    rig.manager().config.http_port = hub_test::closed_port();
    EXPECT_EQ(invoke("get_com_ports_available").error(), "Failed to get expert/status");
}

// ---- the start-up preflight --------------------------------------------------------------

class Preflight : public ::testing::Test {
protected:
    void run() { rig.run(mg::run_preflight(rig.managed)); }
    std::vector<hub_test::FakeApp::Emitted> statuses() { return rig.app.events("service-status-update"); }
    ServiceRig rig;
    hub_test::LogFile log;
};

TEST_F(Preflight, NoSettingsGivesTheEmbeddedServiceOnTheDataDirectorysPorts) {
    // Nothing listens on the external configuration's port; the embedded one has its own.
    rig.write_external("korva-torvik-service-config.json",
                       "{\"networking/http/port\":" + std::to_string(hub_test::closed_port()) + "}");
    rig.write_embedded_config(R"({"communication/http/port":12000,"communication/websocket/port":12001,"communication/events/port":12020})");
    run();
    auto& m = rig.manager();
    EXPECT_TRUE(m.state.preflight_ok);
    EXPECT_TRUE(m.embedded);
    EXPECT_TRUE(m.state.online);
    EXPECT_EQ(m.version, "3.5.9");
    EXPECT_EQ(m.ports(), (sm::Ports{12000, 12001, 12020}));
    EXPECT_TRUE(m.event_stream);
    EXPECT_TRUE(log.has("External service version: unknown"));
    EXPECT_TRUE(log.has("Preflight complete (version: 3.5.9-embedded)"));
    ASSERT_EQ(statuses().size(), 1u);
    EXPECT_EQ(statuses()[0].payload["ports"].dump(), "[12000,12001,12020]");
    EXPECT_EQ(statuses()[0].payload.dump(), R"({"online":true,"version":"3.5.9","embedded":true,"ports":[12000,12001,12020]})");
}

TEST_F(Preflight, AnAnsweringServiceIsUsedAsTheExternalOne) {
    StubServer s([](const std::string& head, const std::string&) {
        if (head.find("/3.1/version") != std::string::npos) return StubServer::json(200, version_body);
        return StubServer::json(200, R"({"global":{"serial_enable":false}})");
    });
    rig.write_external("korva-torvik-service-config.json", "{\"networking/http/port\":" + std::to_string(s.port()) + "}");
    run();
    auto& m = rig.manager();
    EXPECT_FALSE(m.embedded);
    EXPECT_TRUE(m.state.online);
    EXPECT_FALSE(m.state.com_probing);
    EXPECT_EQ(rig.fake.counts()[0], 0);
    EXPECT_TRUE(log.has("Preflight complete (version: 3.5.9-external)"));
    ASSERT_EQ(statuses().size(), 1u);
    EXPECT_EQ(statuses()[0].payload["embedded"], false);
}

TEST_F(Preflight, ANonJsonAnswerFailsItWithoutAnEvent) {
    StubServer s([](const std::string&, const std::string&) { return StubServer::json(200, "<html>error</html>"); });
    rig.write_external("korva-torvik-service-config.json", "{\"networking/http/port\":" + std::to_string(s.port()) + "}");
    run();
    EXPECT_TRUE(log.has("preflight failed: "));
    EXPECT_TRUE(statuses().empty());
    EXPECT_FALSE(rig.manager().state.preflight_ok);
    EXPECT_FALSE(rig.manager().swap_lock->locked());
}

TEST_F(Preflight, AutoStartOffOrATextValue) {
    rig.write_external("korva-torvik-service-config.json",
                       "{\"networking/http/port\":" + std::to_string(hub_test::closed_port()) + "}");
    rig.app.write_settings({{"autoStartService", false}});
    run();
    EXPECT_TRUE(log.has("No external service running, but auto-start service is disabled"));
    ASSERT_EQ(statuses().size(), 1u);
    EXPECT_EQ(statuses()[0].payload["online"], false);
    EXPECT_EQ(statuses()[0].payload["embedded"], false);
}

TEST_F(Preflight, AutoStartAsTextCountsAsOnAndARefusedStartKeepsTheInstance) {
    rig.write_external("korva-torvik-service-config.json",
                       "{\"networking/http/port\":" + std::to_string(hub_test::closed_port()) + "}");
    rig.app.write_settings({{"autoStartService", "false"}, {"sdkChannel", "develop"}});
    rig.fake.reset(1);
    run();
    EXPECT_EQ(rig.manager().sdk_channel, "stable");
    EXPECT_FALSE(log.has("unavailable - falling back"));
    EXPECT_TRUE(rig.manager().embedded);
    EXPECT_FALSE(rig.manager().state.online);
    EXPECT_TRUE(rig.manager().service);
    EXPECT_FALSE(rig.manager().event_stream);
    ASSERT_EQ(statuses().size(), 1u);
    EXPECT_EQ(statuses()[0].payload["embedded"], true);
}

TEST(PreflightLibrary, WithoutALibraryItFails) {
    hub_test::LogFile log;
    ServiceRig rig(false);
    rig.write_external("korva-torvik-service-config.json",
                       "{\"networking/http/port\":" + std::to_string(hub_test::closed_port()) + "}");
    rig.run(mg::run_preflight(rig.managed));
    EXPECT_TRUE(log.has("SDK library load failed: Failed to load SDK library ("));
    EXPECT_TRUE(log.has("preflight failed: SDK library not loaded"));
    EXPECT_TRUE(rig.app.events("service-status-update").empty());
}

}  // namespace
