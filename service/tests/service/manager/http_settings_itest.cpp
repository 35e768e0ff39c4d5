// The settings routes on a started engine, over a real socket.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "service/events/event_system.hpp"
#include "service/manager/http_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/setting_reset.hpp"
#include "support/test_events.hpp"
#include "support/wait.hpp"

// ctest: one process per test

namespace korva::service {
namespace {

using core::settings;

class SettingsRoutes : public test::engine_http {
protected:
    std::string get_json(const char* key) { return settings::get_json(key); }
    test::setting_reset restore{{"devices/detection/max_retries",
                                 "devices/detection/handshake_timeout_s",
                                 "devices/detection/block_looping_ports",
                                 "rate/websocket/drop_warning_threshold",
                                 "rate/websocket/drop_warning_window_ms", "devices/presets",
                                 "communication/serial/enabled",
                                 "devices/*torvik/filters/force_scale/gain"}};
};

TEST_F(SettingsRoutes, ListingShowsWhatTheRequestMaySeeInAscendingOrder) {
    const auto plain = client->get("/settings");
    ASSERT_EQ(plain.status, 200);
    const auto plain_doc = body_of(plain);
    const auto data = plain_doc.find("data");
    ASSERT_NE(data, nullptr);
    ASSERT_TRUE(data->is_object());
    EXPECT_NE(data->find("communication/serial/enabled"), nullptr);
    EXPECT_EQ(data->find("devices/detection/max_retries"), nullptr);  // advanced
    EXPECT_EQ(data->find("misc/hidden_settings"), nullptr);           // hidden
    std::vector<std::string> keys;
    for (const auto& m : data->get_object()) keys.push_back(m.key);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

    const auto advanced = client->get("/settings?advanced=1");
    ASSERT_EQ(advanced.status, 200);
    EXPECT_NE(
        advanced.body.find(
            R"x("devices/detection/max_retries":{"value":5,"locked":false,"type_hint":"INT","constraint":{"range":{"min":1,"max":10,"step":0}},"description":"Maximum handshake retry attempts per port (1-10)","flags":{"hidden":false,"deprecated":false,"advanced":true},"stage":"stable"})x"),
        std::string::npos)
        << advanced.body;
    // A boot key is locked while the engine runs.
    EXPECT_NE(advanced.body.find(R"("communication/http/port":{"value":)" +
                                 std::to_string(ports.http) + R"(,"locked":true,)"),
              std::string::npos);

    // Aliases: their canonical setting's value, their own flags, a successor.
    const auto deprecated = client->get("/settings?deprecated=true");
    const auto deprecated_doc = body_of(deprecated);
    const auto alias = deprecated_doc.find("data")->find("session/commands/drop_warning_threshold");
    ASSERT_NE(alias, nullptr) << deprecated.body;
    EXPECT_EQ(*alias->find("value"), core::json::value(300));
    EXPECT_EQ(alias->find("flags")->find("deprecated")->get_bool(), true);
    EXPECT_EQ(alias->find("successor")->get_string(), "rate/websocket/drop_warning_threshold");
    EXPECT_EQ(data->find("session/commands/drop_warning_threshold"), nullptr);
}

TEST_F(SettingsRoutes, OneSettingByKey) {
    const struct {
        const char* method;
        const char* target;
        const char* body;
        int status;
        const char* reply;
    } cases[] = {
        {"GET", "/settings/devices/detection/max_retries", "", 200, R"({"ok":true,"error":"","data":"5"})"},
        {"GET", "/settings/devices%2Fdetection%2Fmax_retries", "", 200,
         R"({"ok":true,"error":"","data":"5"})"},
        {"GET", "/settings/devices/detection/max_retries?format=plain", "", 200, R"("5")"},
        {"GET", "/settings/session/commands/drop_warning_threshold", "", 200,
         R"({"ok":true,"error":"","data":{"value":300,"deprecated":true,"successor":"rate/websocket/drop_warning_threshold"}})"},
        {"GET", "/settings/misc/hidden_settings?hidden=1", "", 404,
         R"({"ok":false,"error":"setting misc/hidden_settings not found"})"},
        {"GET", "/settings/no/such/key", "", 404, R"({"ok":false,"error":"setting no/such/key not found"})"},
        {"POST", "/settings/no/such/key", "1", 404, R"({"ok":false,"error":"setting no/such/key not found"})"},
        {"DELETE", "/settings/no/such/key", "", 404, R"({"ok":false,"error":"setting no/such/key not found"})"},
        {"POST", "/settings/devices/detection/max_retries", "8", 200, R"({"ok":true,"error":"","data":"8"})"},
        {"GET", "/settings/devices/detection/max_retries", "", 200, R"({"ok":true,"error":"","data":"8"})"},
        {"POST", "/settings/devices/detection/max_retries", "\"x\"", 400,
         R"({"ok":false,"error":"failed to apply setting devices/detection/max_retries"})"},
        {"DELETE", "/settings/devices/detection/max_retries", "", 200, R"({"ok":true,"error":"","data":"5"})"},
        // A clamped value is answered as it was stored.
        {"POST", "/settings/devices/*torvik/filters/force_scale/gain", "5", 200,
         R"({"ok":true,"error":"","data":"2"})"},
        {"POST", "/settings/devices/*torvik/filters/force_scale/gain", "-1", 200,
         R"({"ok":true,"error":"","data":"0"})"},
        {"POST", "/settings/devices/*torvik/filters/force_scale/gain?format=plain", "0.50", 200,
         R"("0.5")"},
        {"POST", "/settings/communication/http/port", "1", 400,
         R"({"ok":false,"error":"failed to apply setting communication/http/port"})"},
        // Nothing was reset, so the reply says so.
        {"DELETE", "/settings/communication/http/port", "", 400,
         R"({"ok":false,"error":"failed to reset setting communication/http/port"})"},
        {"GET", "/settings/devices/detection/max_retries?format=text", "", 400,
         R"({"ok":false,"error":"Invalid format"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const auto reply = client->request(c.method, c.target, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.reply);
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
    }
    EXPECT_EQ(settings::get_json("communication/http/port"), std::to_string(ports.http));
}

TEST_F(SettingsRoutes, HiddenKeysAreWrittenButNotReadUnlessShown) {
    EXPECT_EQ(client->request("POST", "/settings/misc/hidden_settings", "true").status, 200);
    const auto shown = client->get("/settings/misc/hidden_settings");
    EXPECT_EQ(shown.body, R"({"ok":true,"error":"","data":"true"})");
    EXPECT_NE(client->get("/settings").body.find("\"misc/hidden_settings\":"), std::string::npos);
    EXPECT_EQ(client->request("DELETE", "/settings/misc/hidden_settings").status, 200);
    EXPECT_EQ(client->get("/settings/misc/hidden_settings").status, 404);
}

TEST_F(SettingsRoutes, DeletingSerialEnabledRestoresSerialAccess) {
    test::log_capture log;
    ASSERT_EQ(client->request("POST", "/settings/communication/serial/enabled", "false").status, 200);
    EXPECT_TRUE(test::eventually(
        [&] { return log.count("---> serial networking changed to enable(false)") == 1; }));
    const auto reply = client->request("DELETE", "/settings/communication/serial/enabled");
    EXPECT_EQ(reply.body, R"({"ok":true,"error":"","data":"true"})");
    EXPECT_TRUE(test::eventually(
        [&] { return log.count("---> serial networking changed to enable(true)") == 1; }));
}

// Batch writes: every pair is checked first; one refusal applies nothing.
TEST_F(SettingsRoutes, BatchAppliesAllOrNothing) {
    const std::string port = std::to_string(ports.http);
    const struct {
        std::string body;
        int status;
        std::string reply;
        std::string max_retries;  // afterwards
    } cases[] = {
        {R"({"devices/detection/max_retries":3})", 200, R"({"ok":true,"error":""})", "3"},
        {R"({"devices":{"detection":{"max_retries":4}}})", 200, R"({"ok":true,"error":""})", "4"},
        {R"({"devices/detection":{"max_retries":2,"block_looping_ports":true}})", 200,
         R"({"ok":true,"error":""})", "2"},
        // Refused keys ascending; the valid pair is not applied either.
        {R"({"devices/detection/max_retries":9,"devices/detection/handshake_timeout_s":"y","devices/detection/block_looping_ports":"x"})",
         400,
         R"({"ok":false,"error":"failed to apply settings: devices/detection/block_looping_ports, devices/detection/handshake_timeout_s"})",
         "2"},
        {R"({"communication/http/port":1,"devices/detection/max_retries":9})", 400,
         R"({"ok":false,"error":"failed to apply settings: communication/http/port"})", "2"},
        // A boot key posted with the value it holds is no refusal.
        {R"({"communication/http/port":)" + port + R"(,"devices/detection/max_retries":6})", 200,
         R"({"ok":true,"error":""})", "6"},
        // Unknown keys are reported, not refused.
        {R"({"no/such":1,"devices/detection/max_retries":7})", 200, R"({"ok":true,"error":""})", "7"},
        {R"({"devices/detection/max_retries":null})", 400,
         R"({"ok":false,"error":"failed to apply settings: devices/detection/max_retries"})", "7"},
        {"[1]", 400, R"({"ok":false,"error":"Failed to read body content as JSON object."})", "7"},
        {"17", 400, R"({"ok":false,"error":"Failed to read body content as JSON object."})", "7"},
        {"{\"devices", 400, R"({"ok":false,"error":"Failed to read body content as JSON object."})", "7"},
        {"", 400, R"({"ok":false,"error":"Failed to read body content as JSON object."})", "7"},
        {"{}", 200, R"({"ok":true,"error":""})", "7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto reply = client->request("POST", "/settings", c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.reply);
        EXPECT_EQ(settings::get_json("devices/detection/max_retries"), c.max_retries);
    }
    EXPECT_EQ(settings::get_json("devices/detection/block_looping_ports"), "true");
    EXPECT_EQ(settings::get_json("devices/detection/handshake_timeout_s"), "5");
    EXPECT_EQ(client->request("POST", "/settings/", R"({"devices/detection/max_retries":1})").status,
              200);
    EXPECT_EQ(settings::get_json("devices/detection/max_retries"), "1");
    // A reply it cannot give is refused before anything is applied.
    const auto unanswerable = client->request("POST", "/settings?format=xml",
                                              R"({"devices/detection/max_retries":9})");
    EXPECT_EQ(unanswerable.status, 400);
    EXPECT_EQ(unanswerable.body, R"({"ok":false,"error":"Invalid format"})");
    EXPECT_EQ(settings::get_json("devices/detection/max_retries"), "1");
}

TEST_F(SettingsRoutes, BatchLeavesReachTheRegistryAsWritten) {
    const auto reply = client->request(
        "POST", "/settings",
        R"({"rate/websocket/drop_warning_threshold":15000000,"rate/websocket/drop_warning_window_ms":9007199254740993})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(settings::get_json("rate/websocket/drop_warning_threshold"), "15000000");
    EXPECT_EQ(settings::get_json("rate/websocket/drop_warning_window_ms"), "9007199254740993");
    // The listing inserts the registry's text as it is.
    EXPECT_NE(client->get("/settings?advanced=1")
                  .body.find(R"("rate/websocket/drop_warning_window_ms":{"value":9007199254740993,)"),
              std::string::npos);
}

TEST_F(SettingsRoutes, BatchTakesAnObjectValueOfAKnownKeyWhole) {
    const std::string presets = settings::get_json("devices/presets");
    ASSERT_FALSE(presets.empty());
    auto& bus = events::event_bus::instance();
    test::event_capture events(bus);
    const auto reply =
        client->request("POST", "/settings", R"({"devices":{"presets":)" + presets + "}}");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(settings::get_json("devices/presets"), presets);
    // The presets' own member names were not taken for keys: the one unknown
    // key reported is the next request's.
    client->request("POST", "/settings", R"({"no":{"such":{"key":1}}})");
    ASSERT_TRUE(test::eventually([&] { return events.count("settings-invalid-key") == 1; }));
    // Other events (the detection's, the modules') may come after it.
    for (const auto& e : events.seen()) {
        if (e.name == "settings-invalid-key") {
            EXPECT_NE(e.envelope.find(R"("key":"no/such/key")"), std::string::npos);
        }
    }
}

TEST_F(SettingsRoutes, BatchAppliesAliasesToTheirKeyInAscendingOrder) {
    test::log_capture log;
    auto& bus = events::event_bus::instance();
    test::event_capture events(bus);
    const auto reply = client->request(
        "POST", "/settings",
        R"({"session/commands/drop_warning_threshold":17,"devices/detection/max_retries":3,"devices/detection/block_looping_ports":true})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(settings::get_json("rate/websocket/drop_warning_threshold"), "17");
    ASSERT_TRUE(test::eventually([&] { return events.count("settings-deprecated-key") == 1; }));
    std::vector<std::string> applied;
    for (const auto& m : log.messages())
        if (m.starts_with("[http] POST /settings -> ")) applied.push_back(m);
    EXPECT_EQ(applied, (std::vector<std::string>{
                           "[http] POST /settings -> devices/detection/block_looping_ports=true",
                           "[http] POST /settings -> devices/detection/max_retries=3",
                           "[http] POST /settings -> rate/websocket/drop_warning_threshold=17",
                       }));
}

TEST_F(SettingsRoutes, HostileBatchesAreRefusedOrIgnored) {
    std::string deep;
    for (int i = 0; i < 300; ++i) deep += "{\"a\":";
    deep += "1" + std::string(300, '}');
    const struct {
        std::string body;
        int status;
    } cases[] = {
        {deep, 400},
        {R"({"devices/detection/max_retries":123456789012345678901234567890})", 400},
        {R"({"devices/detection/max_retries":1e999})", 400},
        {std::string("{\"a\\u0000b\":1,\"x\":{\"\\u0000\":2}}"), 200},
        {"{\"devices/detection/max_retries\":\"\xff\xfe\"}", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 80));
        const auto reply = client->request("POST", "/settings", c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_FALSE(body_of(reply).is_null()) << reply.body;
    }
    EXPECT_EQ(settings::get_json("devices/detection/max_retries"), "5");
}

}  // namespace
}  // namespace korva::service
