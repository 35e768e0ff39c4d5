// "safety.json": its defaults and start-up reset, the baseline and override
// posts, the choice of the newest session, and the two commands, against a
// loopback stand-in of the service.
#include "service/service_safety.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/json_content.hpp"
#include "support/log_file.hpp"
#include "support/stub_service.hpp"

namespace {

namespace sf = device_manager::service::service_safety;
namespace cr = device_manager::service::config_replies;
using hub_test::StubServer;
using hub_test::StubService;
using Json = device_manager::ordered_json;

const std::string two_arms_and_a_grip =
    R"({"torvik3":[{"device_id":"04A1"},{"device_id":"04A2"}],)"
    R"("wireless_sarn_grip":[{"device_id":"0C01","state":{},"config":{"type":"stylus"}}]})";

Json settings_with(Json overrides, bool auto_gravity = false, int schema = 1) {
    auto s = cr::to_json(cr::default_safety_settings());
    s["schema_version"] = schema;
    s["global"]["auto_gravity_compensation_enabled"] = auto_gravity;
    s["session_overrides"] = std::move(overrides);
    return s;
}

Json sessions_reply(const Json& rows) { return Json{{"ok", true}, {"data", {{"sessions", rows}}}}; }
Json session(Json id, Json profile, Json started) {
    Json s{{"session_id", std::move(id)}, {"config", {{"profile", {{"name", std::move(profile)}}}}}};
    if (!started.is_null()) s["config"]["started_time"] = std::move(started);
    return s;
}

class Safety : public ::testing::Test {
protected:
    Safety() { sf::register_safety_commands(stub.commands, stub.rig.app); }
    std::filesystem::path file() { return stub.rig.app.data() / "safety.json"; }
    void write(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
    void write(const Json& safety) { write(Json{{"safety", safety}}.dump()); }
    std::string text() {
        std::ifstream in(file(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::vector<StubService::Request> posts() {
        std::vector<StubService::Request> out;
        for (auto& r : stub.requests())
            if (r.method == "POST") out.push_back(std::move(r));
        return out;
    }
    hub_test::LogFile log;
    StubService stub;
};

TEST_F(Safety, FirstStartWritesTheDefaultsAndASecondLeavesThem) {
    sf::ensure_safety_settings_initialized(stub.rig.app);
    EXPECT_TRUE(log.has("safety.json initialized with defaults (auto gravity off / middle presets)"));
    const auto first = text();
    EXPECT_EQ(hub_test::content(Json::parse(first)["safety"]), hub_test::content(cr::to_json(cr::default_safety_settings())));
    sf::ensure_safety_settings_initialized(stub.rig.app);
    EXPECT_EQ(text(), first);
    EXPECT_EQ(log.count("initialized with defaults"), 1u);
}

TEST_F(Safety, AutoGravityIsResetAtEveryStartButOverridesAreLeft) {
    const Json overrides{{"app", {{"auto_gravity_compensation_enabled", true}}}};
    write(settings_with(overrides, true));
    sf::ensure_safety_settings_initialized(stub.rig.app);
    EXPECT_TRUE(log.has("safety.json: reset auto_gravity_compensation_enabled \u2192 false"));
    const auto stored = Json::parse(text())["safety"];
    EXPECT_EQ(stored["global"]["auto_gravity_compensation_enabled"], false);
    EXPECT_EQ(stored["session_overrides"], overrides);
}

TEST_F(Safety, UnreadableFilesAreNeverRewritten) {
    auto missing = settings_with(Json::object());
    missing["global"].erase("stationary_preload_safety_enabled");
    auto short_array = settings_with(Json::object());
    short_array["global"] = Json::array({1, true, true});
    const std::string files[] = {
        "not json",
        Json{{"safety", missing}}.dump(),
        Json{{"safety", short_array}}.dump(),
        "{\"safety\":" + settings_with(Json::object(), true).dump() + ",\"safety\":" +
            settings_with(Json::object(), true).dump() + "}",
        Json{{"safety", {{"schema_version", 1}, {"global", "x"}}}}.dump(),
        R"({"safety":[1,[1,true,true,true,true,"a","b","c","d","e"]]})",
    };
    for (const auto& f : files) {
        hub_test::FakeApp app;  // a store is read once per process: a fresh one per file
        const auto path = app.data() / "safety.json";
        std::ofstream(path, std::ios::binary) << f;
        sf::ensure_safety_settings_initialized(app);
        EXPECT_FALSE(sf::load_safety_settings(app)) << f;
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), f);
    }
    EXPECT_FALSE(log.has("initialized with defaults"));
    EXPECT_FALSE(log.has("reset auto_gravity"));
    EXPECT_TRUE(log.has("safety.json: failed to deserialize: duplicate field `safety`")) << log.text();
}

TEST_F(Safety, TheStoresValueIsReadNotAFileItHasNotSavedYet) {
    write(settings_with(Json{{"old", {{"held_slip_preset", "low"}}}}));
    auto store = *stub.rig.app.stores().load("safety.json");
    store->set("safety", settings_with(Json{{"new", {{"held_slip_preset", "high"}}}}));
    const auto loaded = sf::load_safety_settings(stub.rig.app);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->session_overrides, (Json{{"new", {{"held_slip_preset", "high"}}}}));
    const auto answered = stub.invoke("get_safety_settings");
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_TRUE((*answered)["session_overrides"].contains("new"));
}

TEST_F(Safety, SchemaTwoIsIgnoredWithAWarningEachTime) {
    write(settings_with(Json{{"app", {{"held_slip_preset", "high"}}}}, false, 2));
    stub.route("/3.1/devices", 200, two_arms_and_a_grip);
    stub.rig.run(sf::apply_global_safety_baseline(stub.rig.app));
    const auto before = text();
    stub.rig.run(sf::apply_session_safety(stub.rig.app, "7", "app"));
    EXPECT_TRUE(stub.requests().empty());
    EXPECT_EQ(log.count("safety.json: unsupported schema_version 2, ignoring"), 2u);
    EXPECT_EQ(text(), before) << "a read never rewrites the file";
}

TEST_F(Safety, TheBaselineGoesToEveryArmInListOrder) {
    write(settings_with(Json::object()));
    stub.route("/3.1/devices", 200, two_arms_and_a_grip);
    stub.route("/*torvik/04A1/", 400, R"({"ok":false,"error":"bad"})", "Bad Request");
    stub.route("/*torvik/04A2/", 200, R"({"ok":true,"data":null})");
    stub.rig.run(sf::apply_global_safety_baseline(stub.rig.app));
    const auto p = posts();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].target, "/*torvik/04A1/config/safety?format=json&experimental=true");
    EXPECT_EQ(p[1].target, "/*torvik/04A2/config/safety?format=json&experimental=true");
    EXPECT_EQ(Json::parse(p[1].body), cr::to_json(cr::default_safety_settings().global));
    EXPECT_TRUE(log.has("Safety baseline rejected (device 04A1): HTTP 400 Bad Request"));
    EXPECT_TRUE(log.has("Safety baseline applied: device 04A2"));

    for (const auto* id : {"0C01", "0FFF"}) stub.rig.run(sf::apply_global_safety_baseline_to_device(stub.rig.app, id));
    EXPECT_EQ(posts().size(), 2u) << "a grip or an unlisted arm receives nothing";
    stub.rig.run(sf::apply_global_safety_baseline_to_device(stub.rig.app, "04A2"));
    EXPECT_EQ(posts().size(), 3u);
    EXPECT_EQ(posts().back().target, "/*torvik/04A2/config/safety?format=json&experimental=true");
}

TEST_F(Safety, AnUnreadableDeviceListPostsNothing) {
    write(settings_with(Json::object()));
    stub.route("/3.1/devices", 200, "[]");
    stub.rig.run(sf::apply_global_safety_baseline(stub.rig.app));
    EXPECT_TRUE(log.has("Safety: failed to parse device list: "));
    stub.rig.manager().config.http_port = hub_test::closed_port();
    stub.rig.run(sf::apply_global_safety_baseline(stub.rig.app));
    EXPECT_TRUE(log.has("Safety: failed to fetch devices: "));
    EXPECT_TRUE(posts().empty());
}

TEST_F(Safety, AProfileOverrideGoesToTheSessionOnEveryArm) {
    write(settings_with(Json{{"app", {{"held_slip_preset", "high"}}}, {"empty", Json::object()}, {"text", "x"}}));
    stub.route("/3.1/devices", 200, two_arms_and_a_grip);
    stub.route("/*torvik/", 200, R"({"ok":true})");
    for (const auto* profile : {"empty", "text", "other"}) stub.rig.run(sf::apply_session_safety(stub.rig.app, "7", profile));
    EXPECT_TRUE(stub.requests().empty()) << "no override: not even the device list is asked for";
    stub.rig.run(sf::apply_session_safety(stub.rig.app, "7", "app"));
    const auto p = posts();
    ASSERT_EQ(p.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(p[i].target, "/*torvik/04A" + std::to_string(i + 1) + "/config/safety?format=json&session=%237&experimental=true");
        EXPECT_EQ(p[i].body, R"({"held_slip_preset":"high"})");
    }
    EXPECT_TRUE(log.has("Safety override applied: device 04A2 session 7 (app)"));
}

TEST(SafetyNewestSession, StartTimesThenIds) {
    const Json overrides{{"a", {{"held_slip_preset", "high"}}}, {"b", Json::object()}};
    struct Case {
        Json rows;
        std::optional<std::string> excluded;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {Json::array({session(3, "a", 100), session(7, "a", 100)}), {}, "7"},
        {Json::array({session(7, "a", 100), session(3, "a", 100)}), {}, "7"},
        {Json::array({session(3, "a", 200), session(7, "a", 100)}), {}, "3"},
        {Json::array({session(3, "a", 150), session(7, "a", "150.5")}), {}, "7"},
        {Json::array({session(3, "a", 1), session(7, "a", nullptr)}), {}, "3"},
        {Json::array({session(-7, "a", 900), session("9", "a", 900), session(2, "a", 1)}), {}, "2"},
        {Json::array({session(3, "a", 100), session(7, "b", 200)}), {}, "7"},
        {Json::array({session(3, "a", 100), session(7, "a", 200)}), "7", "3"},
        {Json::array({session(3, "c", 100), session(7, 5, 200)}), {}, {}},
        // The service's own date texts, which read as no number.
        {Json::array({session(9, "a", "2025-01-02 03:04:05.400000000"), session(3, "a", "2025-01-02 03:04:05.500000000")}),
         {}, "3"},
        {Json::array({session(3, "a", "2025-01-02 03:04:05.5"), session(7, "a", "2025-01-02 03:04:05.500000000")}), {}, "7"},
        {Json::array({session(3, "a", "2025-01-02 03:04:05.5"), session(7, "a", 1e12)}), {}, "3"},
        {Json::array({session(3, "a", "2024-12-31 23:59:59.9"), session(7, "a", "2025-01-01T00:00:00")}), {}, "7"},
    };
    for (const auto& c : cases) {
        const auto r = sf::latest_with_override(c.rows, overrides, c.excluded);
        EXPECT_EQ(r ? std::optional<std::string>(r->first) : std::nullopt, c.want) << c.rows.dump();
    }
}

TEST_F(Safety, ASessionsEndReassertsTheNewestRemainingOverride) {
    write(settings_with(Json{{"a", {{"held_slip_preset", "high"}}}, {"b", {{"held_slip_preset", "low"}}}}));
    stub.route("/3.1/devices", 200, R"({"torvik3":[{"device_id":"04A1"}],"wireless_sarn_grip":[]})");
    stub.route("/sessions", 200,
               sessions_reply(Json::array({session(3, "a", "2025-01-02 03:04:05.000000000"),
                                           session(7, "b", "2025-01-02 03:04:06.000000000")}))
                   .dump());
    stub.route("/*torvik/", 200, R"({"ok":true})");
    stub.rig.run(sf::reassert_safety_after_session_end(stub.rig.app, "7"));
    const auto p = posts();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].target, "/*torvik/04A1/config/safety?format=json&session=%233&experimental=true");
    EXPECT_EQ(p[0].body, R"({"held_slip_preset":"high"})");
}

TEST_F(Safety, Commands) {
    EXPECT_TRUE(stub.invoke("get_safety_settings")->is_null());
    stub.route("/3.1/devices", 200, R"({"torvik3":[{"device_id":"04A1"}],"wireless_sarn_grip":[]})");
    stub.route("/sessions", 200, sessions_reply(Json::array({session(3, "a", 1), session(7, "a", 1)})).dump());
    stub.route("/*torvik/", 200, R"({"ok":true})");

    write(settings_with(Json::object()));
    const auto before = text();
    const auto refused = stub.invoke("save_safety_settings", {{"settings", settings_with(Json::object(), false, 2)}});
    EXPECT_EQ(refused.error(), "Unsupported safety settings schema_version: 2");
    EXPECT_EQ(text(), before);
    EXPECT_EQ(stub.invoke("save_safety_settings", {{"settings", {{"global", 1}}}}).error().rfind(
                  "invalid args `settings` for command `save_safety_settings`: ", 0),
              0u);

    const auto saved = stub.invoke("save_safety_settings", {{"settings", settings_with(Json::object(), true)}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(saved->is_null());
    EXPECT_TRUE(log.has("Safety settings saved"));
    EXPECT_EQ(stub.targets(), (std::vector<std::string>{"GET /3.1/devices", "POST /*torvik/04A1/config/safety?format=json&experimental=true"}))
        << "no override: the sessions are not asked for";
    EXPECT_EQ(Json::parse(posts()[0].body)["auto_gravity_compensation_enabled"], true) << "saved as received";

    const auto with_override =
        stub.invoke("save_safety_settings", {{"settings", settings_with(Json{{"a", {{"high_velocity_preset", "low"}}}})}});
    ASSERT_TRUE(with_override) << with_override.error();
    const auto p = posts();
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[2].target, "/*torvik/04A1/config/safety?format=json&session=%237&experimental=true");
    const auto got = stub.invoke("get_safety_settings");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["session_overrides"], (Json{{"a", {{"high_velocity_preset", "low"}}}}));

    write(Json{{"schema_version", 1}});
    stub.rig.app.stores().get("safety.json")->reload();
    EXPECT_TRUE(stub.invoke("get_safety_settings").error().starts_with("missing field `global`"));
}

}  // namespace
