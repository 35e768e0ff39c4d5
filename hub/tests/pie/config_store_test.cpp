// "pie.json" on disk: the first start, the one-time upgrade of an older
// hub's file, files that cannot be read, and the three commands.
#include "pie/config.hpp"

#include <gtest/gtest.h>

#include "service/json_text.hpp"

#include "features/shortcuts.hpp"
#include "main/dispatcher.hpp"
#include "main/hooks.hpp"
#include "pie/product_config.hpp"
#include "service/integrations.hpp"
#include "support/fake_app.hpp"
#include "support/invoke.hpp"
#include "support/log_file.hpp"
#include "support/recording_triggers.hpp"

namespace config_store_test {

namespace pie = device_manager::pie;
namespace integrations = device_manager::service::integrations;
using Json = device_manager::ordered_json;
// The store tree is compared by content; the answers keep table order.
Json canon(const Json& v) { return device_manager::json::key_ordered(v); }

const Json ff = Json::array({{{"type", "requiresFreeformSession"}}});
Json grip(std::string b) { return {{"type", "vaveRodeButton"}, {"button", std::move(b)}}; }
Json key(std::string a) { return {{"type", "keyboard"}, {"accelerator", std::move(a)}}; }
Json binding(std::string id, bool enabled, Json trigger, std::string root, Json conditions = ff) {
    return {{"id", std::move(id)}, {"enabled", enabled}, {"trigger", std::move(trigger)}, {"menuRootId", std::move(root)},
            {"conditions", std::move(conditions)}};
}
Json pie_with(Json bindings, int schema = 1) {
    return {{"schemaVersion", schema},
            {"hapticsEnabled", false},
            {"bindings", std::move(bindings)},
            {"defaults", {{"defaultMenuRootId", "mine"}, {"reopenBehavior", "toggle"}}},
            {"keystrokes", Json::array()}};
}
Json shipped_binding() { return binding("default-quick-actions-grip-c", true, grip("c"), "quick-actions"); }
Json shortcut(std::string id, bool enabled, std::optional<Json> trigger, std::string accelerator = "") {
    Json s{{"id", std::move(id)}, {"enabled", enabled}, {"accelerator", std::move(accelerator)},
           {"action", {{"type", "recenter"}}}};
    if (trigger) s["trigger"] = *trigger;
    return s;
}

class PieConfigStore : public ::testing::Test {
protected:
    std::filesystem::path file() { return app->data() / "pie.json"; }
    std::string text() { return hub_test::file_text(file()); }
    Json stored() { return canon(Json::parse(text())); }
    void write(const std::string& t) { std::ofstream(file(), std::ios::binary) << t; }
    void write(const Json& pie, std::optional<Json> version) {
        Json f{{"pie", pie}};
        if (version) f["seededDefaultsVersion"] = *version;
        write(f.dump());
    }
    void write_shortcuts(Json list) {
        std::ofstream(app->data() / "shortcuts.json")
            << Json{{"shortcuts", {{"schemaVersion", 1}, {"shortcuts", std::move(list)}}}, {"seededDefaultsVersion", 7}}.dump();
    }
    // A new start of the program: on a fresh data directory, or on a copy of
    // this one's files.
    void restart(bool keep_files = false) {
        auto next = std::make_unique<hub_test::FakeApp>();
        if (keep_files)
            for (const auto& e : std::filesystem::directory_iterator(app->data()))
                std::filesystem::copy(e.path(), next->data() / e.path().filename());
        app = std::move(next);
    }

    hub_test::LogFile log;
    std::unique_ptr<hub_test::FakeApp> app = std::make_unique<hub_test::FakeApp>();
};

TEST_F(PieConfigStore, AFirstStartWritesTheShippedConfiguration) {
    pie::ensure_pie_config_initialized(*app);
    EXPECT_TRUE(log.has("info [device_manager::pie::config] pie.json initialized with defaults"));
    EXPECT_EQ(stored(), canon((Json{{"pie", pie::to_value(pie::default_pie_config())}, {"seededDefaultsVersion", 7}})));
    const auto first = text();
    EXPECT_LT(first.find("\"bindings\""), first.find("\"defaults\""));
    EXPECT_LT(first.find("\"keystrokes\""), first.find("\"schemaVersion\""));
    restart(true);
    pie::ensure_pie_config_initialized(*app);
    EXPECT_EQ(text(), first);
    EXPECT_EQ(pie::load_pie_config(*app), pie::default_pie_config());
}

TEST_F(PieConfigStore, CurrentVersionsAreLeftAndOthersUpgraded) {
    const auto lacking = pie_with(Json::array());
    for (const Json& version : {Json(7), Json(8), Json(std::int64_t(1) << 62)}) {
        restart();
        write(lacking, version);
        const auto before = text();
        pie::ensure_pie_config_initialized(*app);
        EXPECT_EQ(text(), before) << version;
    }
    for (const Json& version : {Json(7.0), Json("7"), Json(-1), Json(6), Json(1e300), Json(true),
                                Json::parse("9223372036854775808"), Json()}) {
        restart();
        write(lacking, version.is_null() ? std::nullopt : std::optional<Json>(version));
        pie::ensure_pie_config_initialized(*app);
        EXPECT_EQ(stored()["seededDefaultsVersion"], 7) << version;
        EXPECT_TRUE(stored()["seededDefaultsVersion"].is_number_integer()) << version;
        EXPECT_EQ(stored()["pie"]["bindings"], canon(Json::array({shipped_binding()}))) << version;
        EXPECT_EQ(stored()["pie"]["defaults"]["reopenBehavior"], "toggle") << "the user's preferences stay";
    }
}

TEST_F(PieConfigStore, TheUpgradeRetiresRewritesAndMerges) {
    const auto mine = binding("mine", true, key("Alt+Q"), "tools", Json::array());
    struct Case {
        std::string what;
        Json bindings;
        Json shortcuts;  // null: no file
        Json expected;
    };
    const std::vector<Case> cases{
        {"the retired quick actions on b go",
         Json::array({binding("default-quick-actions-grip-b", true, grip("b"), "quick-actions"), mine}),
         nullptr,
         Json::array({mine, shipped_binding()})},
        {"an enabled retired scale on c goes and the shipped binding comes",
         Json::array({binding("default-scale-grip-c", true, grip("c"), "workspace-scale")}),
         nullptr,
         Json::array({shipped_binding()})},
        {"a disabled one is rewritten and keeps the user's choice",
         Json::array({binding("default-scale-grip-c", false, grip("c"), "workspace-scale")}),
         nullptr,
         Json::array({binding("default-quick-actions-grip-c", false, grip("c"), "quick-actions")})},
        {"a user's enabled binding on c moves to quick actions and blocks the shipped one",
         Json::array({binding("own", true, grip("c"), "workspace-scale", Json::array())}),
         nullptr,
         Json::array({binding("own", true, grip("c"), "quick-actions", Json::array())})},
        {"the old default on B becomes Alt+B",
         Json::array({binding("default-scale-b", true, key("B"), "workspace-scale")}),
         nullptr,
         Json::array({binding("default-scale-b", true, key("Alt+B"), "workspace-scale"), shipped_binding()})},
        {"the retired default on Alt+B goes",
         Json::array({binding("default-scale-b", true, key("Alt+B"), "workspace-scale"),
                      binding("default-scale-alt-space", true, key("Alt+Space"), "workspace-scale"),
                      binding("default-sg-scale", true, grip("a"), "workspace-scale")}),
         nullptr,
         Json::array({shipped_binding()})},
        {"a retired row matches only whole: other conditions stay",
         Json::array({binding("default-scale-alt-space", true, key("Alt+Space"), "workspace-scale", Json::array())}),
         nullptr,
         Json::array({binding("default-scale-alt-space", true, key("Alt+Space"), "workspace-scale", Json::array()),
                      shipped_binding()})},
        {"a disabled user binding on c does not block",
         Json::array({binding("off", false, grip("c"), "tools")}),
         nullptr,
         Json::array({binding("off", false, grip("c"), "tools"), shipped_binding()})},
        {"an enabled shortcut on c blocks",
         Json::array(),
         Json::array({shortcut("s", true, grip("c"))}),
         Json::array()},
        {"a disabled shortcut on c does not",
         Json::array(),
         Json::array({shortcut("s", false, grip("c"))}),
         Json::array({shipped_binding()})},
    };
    for (const auto& c : cases) {
        restart();
        write(pie_with(c.bindings), 6);
        std::filesystem::remove(app->data() / "shortcuts.json");
        if (!c.shortcuts.is_null()) write_shortcuts(c.shortcuts);
        pie::ensure_pie_config_initialized(*app);
        EXPECT_EQ(stored()["pie"]["bindings"], canon(c.expected)) << c.what;
        EXPECT_EQ(stored()["seededDefaultsVersion"], 7) << c.what;
        EXPECT_EQ(stored()["pie"]["keystrokes"], canon(Json::array())) << "missing shipped keystrokes stay missing";
    }
    EXPECT_TRUE(log.has("info [device_manager::pie::config] pie.json: merged seeded default upgrades"));
}

TEST_F(PieConfigStore, AnUnsupportedOrBrokenRecordIsNeverOverwritten) {
    const auto two = pie_with(Json::array(), 2);
    write(two, 6);
    pie::ensure_pie_config_initialized(*app);
    EXPECT_TRUE(log.has("warning [device_manager::pie::config] pie.json: unsupported schema_version 2, ignoring"));
    EXPECT_EQ(stored(), canon((Json{{"pie", two}, {"seededDefaultsVersion", 7}})));
    EXPECT_EQ(pie::load_pie_config(*app), std::nullopt);

    restart();
    auto twice = pie_with(Json::array({binding("b", true, grip("a"), "r")})).dump();
    twice.replace(twice.find("\"id\":\"b\""), 8, "\"id\":\"b\",\"id\":\"c\"");
    write("{\"pie\":" + twice + ",\"seededDefaultsVersion\":6}");
    pie::ensure_pie_config_initialized(*app);
    EXPECT_TRUE(log.has("error [device_manager::pie::config] pie.json: failed to deserialize: duplicate field `id` at `bindings`"));
    EXPECT_NE(text().find("\"id\":\"b\",\"id\":\"c\""), std::string::npos) << "a save would fold the repeated key";
    EXPECT_EQ(stored()["seededDefaultsVersion"], 6);
}

TEST_F(PieConfigStore, AFileThatIsNotAJsonObjectIsKeptByteForByte) {
    for (const std::string& content : {std::string("{\"pie\": {\"schemaVersion\": 1,}"), std::string(""),
                                       std::string("[1,2]")}) {
        restart();
        write(content);
        pie::ensure_pie_config_initialized(*app);
        EXPECT_EQ(text(), content);
        EXPECT_EQ(pie::load_pie_config(*app), std::nullopt);
        const auto answer = pie::pie_get_config(*app);
        ASSERT_FALSE(answer);
        EXPECT_NE(answer.error().find("pie.json"), std::string::npos) << answer.error();
    }
    EXPECT_EQ(log.count("error [device_manager::pie::config] pie.json: failed to open store for init: "), 3u);
    restart();
    std::filesystem::create_directory(file());
    pie::ensure_pie_config_initialized(*app);
    EXPECT_TRUE(std::filesystem::is_directory(file()));
}

TEST_F(PieConfigStore, AFailedFinalSaveRunsAgainAtTheNextStart) {
    const auto old = Json{{"pie", pie_with(Json::array())}, {"seededDefaultsVersion", 6}}.dump();
    write(old);
    ASSERT_TRUE(app->stores().load("pie.json"));
    std::filesystem::remove(file());
    std::filesystem::create_directory(file());
    pie::ensure_pie_config_initialized(*app);
    EXPECT_TRUE(log.has("error [device_manager::pie::config] pie.json: failed to save seeded defaults: "));
    EXPECT_TRUE(std::filesystem::is_directory(file()));
    std::filesystem::remove(file());
    write(old);
    restart(true);
    pie::ensure_pie_config_initialized(*app);
    EXPECT_EQ(log.count("pie.json: merged seeded default upgrades"), 2u);
    EXPECT_EQ(stored()["seededDefaultsVersion"], 7);
}

// ---- the commands ------------------------------------------------------------------------

class PieConfigCommands : public PieConfigStore {
protected:
    PieConfigCommands() {
        app->state().manage<integrations::TriggerBindings>(bindings);
        device_manager::dispatcher::register_commands(commands, *app, device_manager::shell::Hooks{});
    }
    device_manager::framework::Answer call(const std::string& name, Json args = Json::object()) {
        return hub_test::invoke(commands, name, std::move(args));
    }
    using Status = device_manager::triggers::BindingStatus;
    std::shared_ptr<hub_test::RecordingTriggers> bindings =
        std::make_shared<hub_test::RecordingTriggers>(std::vector<Status>{{"default-quick-actions-grip-c", "pie", "registered", std::nullopt}});
    device_manager::framework::Commands commands{app->runtime()};
};

TEST_F(PieConfigCommands, GetSaveAndReset) {
    EXPECT_EQ(*call("pie_get_config"), Json()) << "no fallback to the shipped configuration";
    EXPECT_FALSE(std::filesystem::exists(file())) << "a read never writes";

    const auto store = app->stores().get("pie.json");
    store->set("pie", pie_with(Json::array(), 2));
    store->set("seededDefaultsVersion", 3);
    ASSERT_TRUE(store->save());
    EXPECT_EQ(*call("pie_get_config"), pie_with(Json::array(), 2)) << "the schema is not checked on a read";
    EXPECT_EQ(call("pie_save_config", {{"config", pie_with(Json::array(), 2)}}).error(),
              "Unsupported pie config schema_version: 2");
    EXPECT_EQ(bindings->reloads, 0);
    EXPECT_TRUE(app->events("pie-config-changed").empty());

    auto config = pie_with(Json::array({binding("b", true, grip("a"), "tools")}));
    config["unknown"] = 1;
    EXPECT_EQ(*call("pie_save_config", {{"config", config}}), Json());
    EXPECT_TRUE(log.has("info [device_manager::pie::config] pie.json saved (1 bindings)"));
    config.erase("unknown");
    EXPECT_EQ(stored(), canon((Json{{"pie", config}, {"seededDefaultsVersion", 3}}))) << "the version is left alone";
    EXPECT_EQ(bindings->reloads, 1);
    const auto events = app->events("pie-config-changed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, Json::parse(R"([{"bindingId":"default-quick-actions-grip-c","source":"pie","state":"registered"}])"));
    EXPECT_EQ(*call("pie_get_config"), config);

    const auto shipped = pie::to_value(pie::default_pie_config());
    EXPECT_EQ(*call("pie_reset_config"), Json::parse(pie::to_text(pie::default_pie_config())));
    EXPECT_TRUE(log.has("info [device_manager::pie::config] pie.json reset to shipped defaults"));
    EXPECT_EQ(stored(), canon((Json{{"pie", shipped}, {"seededDefaultsVersion", 7}})));
    EXPECT_EQ(bindings->reloads, 2);
    EXPECT_EQ(app->events("pie-config-changed").size(), 2u);
}

TEST_F(PieConfigCommands, ArgumentsAndStoredValuesThatDoNotRead) {
    EXPECT_FALSE(call("pie_save_config"));
    EXPECT_FALSE(call("pie_save_config", {{"config", nullptr}}));
    EXPECT_FALSE(call("pie_save_config", {{"config", 3}}));
    auto config = pie_with(Json::array());
    config["bindings"] = {{{"id", 1}}};
    EXPECT_EQ(call("pie_save_config", {{"config", config}}).error(),
              "invalid args `config` for command `pie_save_config`: invalid type: found an integer, expected a string "
              "at `bindings.id`");
    EXPECT_FALSE(std::filesystem::exists(file()));

    restart();
    write(R"({"pie":{"schemaVersion":1}})");
    device_manager::framework::Commands fresh{app->runtime()};
    device_manager::dispatcher::register_commands(fresh, *app, device_manager::shell::Hooks{});
    EXPECT_EQ(*hub_test::invoke(fresh, "pie_get_config", Json::object()), Json());
    EXPECT_TRUE(log.has("error [device_manager::pie::config] pie.json: failed to deserialize for UI, treating as unset: "
                        "missing field `bindings`"));
}

TEST_F(PieConfigCommands, AFailedSaveReloadsNothing) {
    ASSERT_TRUE(app->stores().load("pie.json"));
    std::filesystem::create_directory(file());
    EXPECT_FALSE(call("pie_save_config", {{"config", pie_with(Json::array())}}));
    EXPECT_FALSE(call("pie_reset_config"));
    EXPECT_EQ(bindings->reloads, 0);
    EXPECT_TRUE(app->events("pie-config-changed").empty());
}

TEST_F(PieConfigCommands, WithoutATriggerManagerTheEventCarriesNoStatuses) {
    hub_test::FakeApp other;
    device_manager::framework::Commands bare{other.runtime()};
    pie::register_pie_config_commands(bare, other);
    EXPECT_TRUE(hub_test::invoke(bare, "pie_reset_config", Json::object()));
    const auto events = other.events("pie-config-changed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, Json::array());
}

}  // namespace config_store_test
