// The pie and shortcut configuration commands from the main page's script on
// real GTK and WebKit: both files saved and reset, both events heard, the
// catalogue read; broken pie contexts from the pie page's own script.
#include "views/windows_gui.hpp"

#include <mutex>

#include "actions/action_model.hpp"
#include "main/dispatcher.hpp"
#include "main/hooks.hpp"
#include "pie/product_config.hpp"
#include "support/json_content.hpp"

namespace {

using Json = device_manager::ordered_json;
using namespace device_manager;

class ConfigCommandsGui : public hub_test::WindowsGui {
protected:
    void SetUp() override {
        WindowsGui::SetUp();
        if (IsSkipped()) return;
        static std::once_flag registered;
        std::call_once(registered, [] { dispatcher::register_commands(app->commands(), *app, shell::Hooks{}); });
    }
    static Json whole_context(Json roots) {
        return {{"menuRootIds", std::move(roots)}, {"source", "keyboard"},     {"placement", "center"},
                {"devices", Json::array()},      {"freeformGatedRootIds", Json::array()},
                {"isFreeformSession", false},    {"supportsWorkspacePivot", false}, {"capabilities", Json::array()},
                {"hapticsEnabled", true},        {"keystrokes", Json::array()},   {"schemaVersion", 1}};
    }
};

TEST_F(ConfigCommandsGui, ThePageReadsSavesAndResetsBothFiles) {
    const auto catalogue = invoke("actions_get_catalog")["ok"];
    EXPECT_EQ(hub_test::content(catalogue), hub_test::content(actions::catalog_value()));
    ASSERT_EQ(catalogue.size(), 6u);
    EXPECT_EQ(catalogue[0]["id"], "slowMotion");
    EXPECT_EQ(catalogue[5]["id"], "sendKeystroke");
    for (int k = 0; k < 5; ++k) EXPECT_EQ(catalogue[k]["params"], "none");

    EXPECT_EQ(invoke("pie_get_config"), Json({{"ok", nullptr}}));
    const auto shipped_pie = pie::to_value(pie::default_pie_config());
    EXPECT_EQ(hub_test::content(invoke("pie_reset_config")), hub_test::content(Json({{"ok", shipped_pie}})));
    auto pie = shipped_pie;
    pie["bindings"][0]["enabled"] = false;
    EXPECT_EQ(invoke("pie_save_config", {{"config", pie}}), Json({{"ok", nullptr}}));
    EXPECT_EQ(hub_test::content(invoke("pie_get_config")), hub_test::content(Json({{"ok", pie}})));
    EXPECT_EQ(heard("main", "pie-config-changed", 2), Json::array({Json::array(), Json::array()}));
    auto two = pie;
    two["schemaVersion"] = 2;
    EXPECT_EQ(invoke("pie_save_config", {{"config", two}}), Json({{"error", "Unsupported pie config schema_version: 2"}}));
    EXPECT_EQ(invoke("pie_save_config", {{"config", 3}})["error"].get<std::string>().rfind("invalid args `config` for "
                                                                                         "command `pie_save_config`", 0),
              0u);

    const auto shipped_shortcuts = invoke("shortcuts_reset_config")["ok"];
    ASSERT_EQ(shipped_shortcuts["shortcuts"].size(), 2u);
    EXPECT_EQ(hub_test::content(invoke("shortcuts_get_config")), hub_test::content(Json({{"ok", shipped_shortcuts}})));
    const Json none{{"schemaVersion", 1}, {"shortcuts", Json::array()}};
    EXPECT_EQ(invoke("shortcuts_save_config", {{"config", none}}), Json({{"ok", nullptr}}));
    EXPECT_EQ(hub_test::content(invoke("shortcuts_get_config")), hub_test::content(Json({{"ok", none}})));
    EXPECT_EQ(heard("main", "shortcuts-config-changed", 2), Json::array({Json::array(), Json::array()}));
    const auto files = app->app_data_dir();
    ASSERT_TRUE(files);
    EXPECT_EQ(Json::parse(hub_test::file_text(*files / "pie.json"))["pie"], pie);
    EXPECT_EQ(Json::parse(hub_test::file_text(*files / "shortcuts.json"))["shortcuts"], none);
}

TEST_F(ConfigCommandsGui, ABrokenPieContextKeepsTheOneShown) {
    const auto call = [](const Json& args) {
        return js("pie", "try { return {ok: await window.__KORVA__.invoke('show_pie', " + args.dump() +
                             ")}; } catch (e) { return {error: String(e && e.message || e)}; }");
    };
    ASSERT_EQ(call({{"context", whole_context({"tools"})}}), Json({{"ok", nullptr}}));
    auto lacking = whole_context({"other"});
    lacking.erase("hapticsEnabled");
    EXPECT_EQ(call({{"context", lacking}}),
              Json({{"error", "invalid args `context` for command `show_pie`: missing field `hapticsEnabled`"}}));
    EXPECT_EQ(call({{"context", "tools"}})["error"],
              "invalid args `context` for command `show_pie`: invalid type: a string, expected an object")
        << "the command table's binder refuses it first";
    const auto shown = js("pie", "return await window.__KORVA__.invoke('get_pie_data', {});");
    EXPECT_EQ(shown["menuRootIds"], Json::array({"tools"}));
    EXPECT_EQ(shown["holdButton"], nullptr);
    views::views_pie::close_pie(*app);
}

}  // namespace
