// "shortcuts.json": its records, the first start, the one-time upgrade of an
// older hub's file, and the three commands.
#include "features/shortcuts.hpp"
#include "service/json_text.hpp"

#include <gtest/gtest.h>

#include "main/dispatcher.hpp"
#include "main/hooks.hpp"
#include "service/integrations.hpp"
#include "support/fake_app.hpp"
#include "support/invoke.hpp"
#include "support/log_file.hpp"
#include "support/recording_triggers.hpp"

namespace shortcuts_store_test {

namespace sc = device_manager::features::shortcuts;
namespace integrations = device_manager::service::integrations;
using Json = device_manager::ordered_json;
// What was stored is compared by content; the answers keep table order.
Json canon(const Json& v) { return device_manager::json::key_ordered(v); }

const Json clutch_key = {{"type", "keyboard"}, {"accelerator", "Alt+C"}};
const Json double_tap = {{"type", "gesture"},
                         {"gesture", {{"kind", "multiTap"}, {"button", "c"}, {"count", 2}, {"windowMs", 350}}}};
Json action(std::string type) { return {{"type", std::move(type)}}; }
Json shortcut(std::string id, bool enabled, std::string accelerator, std::optional<Json> trigger, Json act,
              bool freeform = false, bool experiments = false) {
    Json s{{"id", std::move(id)}, {"enabled", enabled}, {"accelerator", std::move(accelerator)}};
    if (trigger) s["trigger"] = *trigger;
    s["freeformOnly"] = freeform;
    s["requiresExperiments"] = experiments;
    s["action"] = std::move(act);
    return s;
}
Json shipped_clutch() { return shortcut("default-clutch", true, "Alt+C", clutch_key, action("clutchNavigation"), true); }
Json shipped_recenter() { return shortcut("default-recenter", true, "", double_tap, action("recenter")); }
Json config_of(Json list, int schema = 1) { return {{"schemaVersion", schema}, {"shortcuts", std::move(list)}}; }

TEST(ShortcutsRecord, BindingsReadWithTheirDefaultsAndWriteInTableOrder) {
    const auto c = sc::read_shortcuts_config(
        std::string_view(R"({"shortcuts":[{"action":{"type":"recenter"},"enabled":false,"id":"x","extra":1}],"schemaVersion":1})"));
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(sc::to_text(*c), R"({"schemaVersion":1,"shortcuts":[{"id":"x","enabled":false,"accelerator":"",)"
                               R"("freeformOnly":false,"requiresExperiments":false,"action":{"type":"recenter"}}]})");
    EXPECT_EQ(sc::to_text(sc::default_shortcuts_config()),
              R"({"schemaVersion":1,"shortcuts":[{"id":"default-clutch","enabled":true,"accelerator":"Alt+C",)"
              R"("trigger":{"type":"keyboard","accelerator":"Alt+C"},"freeformOnly":true,"requiresExperiments":false,)"
              R"("action":{"type":"clutchNavigation"}},{"id":"default-recenter","enabled":true,"accelerator":"",)"
              R"("trigger":{"type":"gesture","gesture":{"kind":"multiTap","button":"c","count":2,"windowMs":350}},)"
              R"("freeformOnly":false,"requiresExperiments":false,"action":{"type":"recenter"}}]})");
    const std::vector<std::pair<std::string, std::string>> refused{
        {R"({"shortcuts":[]})", "missing field `schemaVersion`"},
        {R"({"schemaVersion":1})", "missing field `shortcuts`"},
        {R"({"schemaVersion":1,"shortcuts":[{"id":"x","action":{"type":"recenter"}}]})", "missing field `enabled` at `shortcuts`"},
        {R"({"schemaVersion":1,"shortcuts":[{"id":"x","enabled":true}]})", "missing field `action` at `shortcuts`"},
        {R"({"schemaVersion":1,"shortcuts":[{"id":"x","id":"y","enabled":true,"action":{"type":"recenter"}}]})",
         "duplicate field `id` at `shortcuts`"},
        {R"({"schemaVersion":1,"shortcuts":[{"id":"x","enabled":true,"action":{"type":"fly"}}]})",
         "unknown variant `fly`, expected one of `slowMotion`, `workspaceClutch`, `clutchNavigation`, `recenter`, "
         "`saveWorkspaceToMount`, `sendKeystroke` at `shortcuts.action`"},
        {R"({"schemaVersion":3000000000,"shortcuts":[]})", "invalid value: 3000000000, expected a signed 32-bit integer at `schemaVersion`"},
        {R"([])", "invalid type: found an array, expected struct ShortcutsConfig"},
        {R"({"schemaVersion":1,"shortcuts":[1]})", "invalid type: found an integer, expected struct ShortcutBinding at `shortcuts`"},
    };
    for (const auto& [in, error] : refused) EXPECT_EQ(sc::read_shortcuts_config(std::string_view(in)).error(), error) << in;
    EXPECT_EQ(sc::enabled_shortcut_trigger_keys(*sc::read_shortcuts_config(config_of(
                  {shortcut("a", true, "Alt+B", std::nullopt, action("recenter")),
                   shortcut("b", false, "Alt+Z", std::nullopt, action("recenter")),
                   shortcut("c", true, "", double_tap, action("recenter"))}))),
              (std::set<std::string>{"kbd:Alt+B", "gesture:multiTap:c:2:350"}));
}

class ShortcutsStore : public ::testing::Test {
protected:
    std::filesystem::path file() { return app->data() / "shortcuts.json"; }
    std::string text() { return hub_test::file_text(file()); }
    Json stored() { return canon(Json::parse(text())); }
    void write(const std::string& t) { std::ofstream(file(), std::ios::binary) << t; }
    void write(const Json& shortcuts, std::optional<Json> version) {
        Json f{{"shortcuts", shortcuts}};
        if (version) f["seededDefaultsVersion"] = *version;
        write(f.dump());
    }
    // A new start on a fresh data directory.
    void restart() { app = std::make_unique<hub_test::FakeApp>(); }
    hub_test::LogFile log;
    std::unique_ptr<hub_test::FakeApp> app = std::make_unique<hub_test::FakeApp>();
};

TEST_F(ShortcutsStore, AFirstStartWritesTheTwoShippedShortcuts) {
    sc::init_shortcuts(*app);
    EXPECT_TRUE(log.has("info [device_manager::features::shortcuts] shortcuts.json initialized with defaults"));
    EXPECT_EQ(stored(), canon(Json{{"shortcuts", config_of({shipped_clutch(), shipped_recenter()})}, {"seededDefaultsVersion", 7}}));
    for (const Json& version : {Json(7), Json(8)}) {
        restart();
        write(config_of(Json::array()), version);
        const auto before = text();
        sc::init_shortcuts(*app);
        EXPECT_EQ(text(), before) << version;
    }
}

TEST_F(ShortcutsStore, TheUpgradeRewritesRetiresAndMerges) {
    struct Case {
        std::string what;
        Json list;
        Json expected;
    };
    const auto user_tap = shortcut("tap", true, "", double_tap, action("saveWorkspaceToMount"));
    const Json keystroke{{"type", "sendKeystroke"}, {"accelerator", "a"}};
    auto user_tap_off = user_tap;
    user_tap_off["enabled"] = false;
    const std::vector<Case> cases{
        {"the old clutch on C",
         Json::array(
             {{{"id", "default-clutch"}, {"enabled", true}, {"accelerator", "C"}, {"action", action("workspaceClutch")}}}),
         Json::array({shortcut("default-clutch", true, "Alt+C", clutch_key, action("clutchNavigation")), shipped_recenter()})},
        {"slow motion is dropped, after its rewrite",
         Json::array({shortcut("x", true, "Alt+S", std::nullopt, action("slowMotion")),
                      shortcut("default-slow-motion", true, "V", std::nullopt, action("slowMotion"))}),
         Json::array({shipped_clutch(), shipped_recenter()})},
        {"an enabled double tap of c blocks the recenter default", Json::array({user_tap}),
         Json::array({user_tap, shipped_clutch()})},
        {"a disabled one does not", Json::array({user_tap_off}),
         Json::array({user_tap_off, shipped_clutch(), shipped_recenter()})},
        {"a recenter default keeps its id and loses its flags",
         Json::array({shortcut("default-recenter", true, "Alt+R", std::nullopt, action("recenter"), true, true)}),
         Json::array({shortcut("default-recenter", true, "Alt+R", std::nullopt, action("recenter")), shipped_clutch()})},
        {"a default id with another action is left",
         Json::array({shortcut("default-recenter", false, "", std::nullopt, keystroke)}),
         Json::array({shortcut("default-recenter", false, "", std::nullopt, keystroke), shipped_clutch()})},
    };
    for (const auto& c : cases) {
        restart();
        write(config_of(c.list), std::nullopt);
        sc::init_shortcuts(*app);
        EXPECT_EQ(stored()["shortcuts"]["shortcuts"], canon(c.expected)) << c.what;
        EXPECT_EQ(stored()["seededDefaultsVersion"], 7) << c.what;
    }
    EXPECT_TRUE(log.has("info [device_manager::features::shortcuts] shortcuts.json: dropping 'x' (action 'slowMotion') - "
                        "action no longer selectable"));
    EXPECT_TRUE(log.has("shortcuts.json: dropping 'default-slow-motion' (action 'slowMotion')"));
    EXPECT_TRUE(log.has("info [device_manager::features::shortcuts] shortcuts.json: merged seeded default upgrades"));
}

TEST_F(ShortcutsStore, UnreadableAndUnsupportedFilesAreNotOverwritten) {
    write(config_of(Json::array({shipped_clutch()}), 2), 3);
    sc::init_shortcuts(*app);
    EXPECT_TRUE(log.has("warning [device_manager::features::shortcuts] shortcuts.json: unsupported schema_version 2, ignoring"));
    EXPECT_EQ(stored(), canon(Json{{"shortcuts", config_of(Json::array({shipped_clutch()}), 2)}, {"seededDefaultsVersion", 7}}));
    EXPECT_EQ(sc::load_shortcuts_config(*app), std::nullopt);

    restart();
    const auto lacking = Json{{"shortcuts", config_of(Json::array({{{"id", "x"}, {"action", action("recenter")}}}))}};
    write(lacking.dump());
    sc::init_shortcuts(*app);
    EXPECT_TRUE(log.has("error [device_manager::features::shortcuts] shortcuts.json: failed to deserialize: missing field "
                        "`enabled` at `shortcuts`"));
    EXPECT_EQ(stored()["shortcuts"], canon(lacking["shortcuts"]));

    restart();
    write("{\"shortcuts\": [");
    sc::init_shortcuts(*app);
    EXPECT_EQ(text(), "{\"shortcuts\": [");
    EXPECT_TRUE(log.has("error [device_manager::features::shortcuts] shortcuts.json: failed to open store for init: "));
}

class ShortcutsCommands : public ShortcutsStore {
protected:
    ShortcutsCommands() {
        app->state().manage<integrations::TriggerBindings>(bindings);
        device_manager::dispatcher::register_commands(commands, *app, device_manager::shell::Hooks{});
    }
    device_manager::framework::Answer call(const std::string& name, Json args = Json::object()) {
        return hub_test::invoke(commands, name, std::move(args));
    }
    using Status = device_manager::triggers::BindingStatus;
    std::shared_ptr<hub_test::RecordingTriggers> bindings =
        std::make_shared<hub_test::RecordingTriggers>(std::vector<Status>{{"default-clutch", "shortcuts", "gated", std::nullopt}});
    device_manager::framework::Commands commands{app->runtime()};
};

TEST_F(ShortcutsCommands, GetSaveAndReset) {
    EXPECT_EQ(*call("shortcuts_get_config"), Json());
    EXPECT_FALSE(std::filesystem::exists(file()));
    const auto store = app->stores().get("shortcuts.json");
    store->set("shortcuts", Json{{"shortcuts", Json::array()}});
    ASSERT_TRUE(store->save());
    EXPECT_EQ(*call("shortcuts_get_config"), Json());
    EXPECT_TRUE(log.has("error [device_manager::features::shortcuts] shortcuts.json: failed to deserialize for UI, treating "
                        "as unset: missing field `schemaVersion`"));
    store->set("shortcuts", config_of(Json::array({shipped_clutch()}), 2));
    EXPECT_EQ(*call("shortcuts_get_config"), config_of(Json::array({shipped_clutch()}), 2)) << "a set not yet saved reads from the value";

    EXPECT_EQ(call("shortcuts_save_config", {{"config", config_of(Json::array(), 2)}}).error(),
              "Unsupported shortcuts config schema_version: 2");
    EXPECT_EQ(bindings->reloads, 0);
    EXPECT_TRUE(app->events("shortcuts-config-changed").empty());

    EXPECT_EQ(*call("shortcuts_save_config", {{"config", config_of(Json::array())}}), Json());
    EXPECT_TRUE(log.has("info [device_manager::features::shortcuts] shortcuts.json saved (0 shortcuts)"));
    EXPECT_EQ(stored(), canon(Json{{"shortcuts", config_of(Json::array())}}));
    EXPECT_EQ(bindings->reloads, 1);
    ASSERT_EQ(app->events("shortcuts-config-changed").size(), 1u);
    EXPECT_EQ(app->events("shortcuts-config-changed")[0].payload,
              Json::parse(R"([{"bindingId":"default-clutch","source":"shortcuts","state":"gated"}])"));

    const auto shipped = config_of({shipped_clutch(), shipped_recenter()});
    EXPECT_EQ(*call("shortcuts_reset_config"), shipped);
    EXPECT_TRUE(log.has("info [device_manager::features::shortcuts] shortcuts.json reset to shipped defaults"));
    EXPECT_EQ(stored(), canon(Json{{"shortcuts", shipped}, {"seededDefaultsVersion", 7}}));
    EXPECT_EQ(bindings->reloads, 2);
}

TEST_F(ShortcutsCommands, ArgumentsThatDoNotReadAndAFailedSave) {
    EXPECT_FALSE(call("shortcuts_save_config"));
    EXPECT_FALSE(call("shortcuts_save_config", {{"config", nullptr}}));
    EXPECT_EQ(call("shortcuts_save_config", {{"config", config_of(Json::array({{{"id", "x"}, {"enabled", "yes"}}}))}}).error(),
              "invalid args `config` for command `shortcuts_save_config`: invalid type: found a string, expected a "
              "boolean at `shortcuts.enabled`");
    ASSERT_TRUE(app->stores().load("shortcuts.json"));
    std::filesystem::create_directory(file());
    EXPECT_FALSE(call("shortcuts_save_config", {{"config", config_of(Json::array())}}));
    EXPECT_FALSE(call("shortcuts_reset_config"));
    EXPECT_EQ(bindings->reloads, 0);
    EXPECT_TRUE(app->events("shortcuts-config-changed").empty());
}

TEST_F(ShortcutsCommands, TheCatalogue) {
    const auto rows = *call("actions_get_catalog");
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows, device_manager::actions::catalog_value());
}

}  // namespace shortcuts_store_test
