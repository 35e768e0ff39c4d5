// The trigger commands through the program's dispatcher, before and after
// the manager starts: the statuses, the experiments switch and the reload.
#include <gtest/gtest.h>

#include "firmware/firmware_releases.hpp"
#include "main/dispatcher.hpp"
#include "main/managed_state.hpp"
#include "support/invoke.hpp"
#include "support/log_file.hpp"
#include "triggers/trigger_rig.hpp"

namespace trigger_commands_test {

using namespace trigger_rig;

class TriggerCommands : public ::testing::Test {
protected:
    TriggerCommands() {
        dm::shell::register_managed_state(rig.app.state(), dm::firmware::firmware_releases::create_firmware_state());
        dm::dispatcher::register_commands(commands, rig.app, hooks);
        rig.write_shortcuts(sc::default_shortcuts_config().shortcuts);
        rig.write_pie({});
        auto services = tr::default_trigger_services();
        services.sources = rig.recorder.sources();
        services.start_grip_stream = idle_stream;
        tr::set_trigger_services_for_test(services);
    }
    dm::framework::Answer call(const std::string& name, Json args = Json::object()) {
        return hub_test::invoke(commands, name, std::move(args));
    }
    Json statuses() {
        const auto a = call("triggers_registration_status");
        EXPECT_TRUE(a) << a.error();
        return a ? *a : Json();
    }
    std::size_t pushed() { return rig.app.events("triggers-status-changed").size(); }

    hub_test::LogFile log;
    Rig rig;
    dm::shell::Hooks hooks;
    dm::framework::Commands commands{rig.app.runtime()};
};

TEST_F(TriggerCommands, BeforeStartUpTheyAnswerEmptyAndChangeNothing) {
    EXPECT_EQ(statuses(), Json::array());
    EXPECT_EQ(*call("pie_reload_config"), Json(nullptr));
    rig.set_setting("experimentalUiVisible", true);
    EXPECT_EQ(*call("triggers_experiments_changed"), Json(nullptr));
    EXPECT_EQ(pushed(), 0u);
    EXPECT_EQ(rig.recorder.registered(), Texts{});
}

TEST_F(TriggerCommands, TheExperimentsSwitchReloadsOncePerChange) {
    tr::init_trigger_manager(rig.app);
    EXPECT_EQ(statuses(), Json::parse(R"([{"bindingId":"default-clutch","source":"shortcuts","state":"gated"},
                                          {"bindingId":"default-recenter","source":"shortcuts","state":"active"}])"));
    rig.recorder.clear();

    rig.set_setting("experimentalUiVisible", true);
    EXPECT_EQ(*call("triggers_experiments_changed"), Json(nullptr));
    EXPECT_EQ(log.count("[triggers] experiments enabled - re-registering"), 1u) << log.text();
    EXPECT_EQ(rig.recorder.registered(), (Texts{"kbd:Alt+C", "gesture:multiTap:c:2:350"})) << "one reload";
    ASSERT_EQ(pushed(), 1u);
    EXPECT_EQ(rig.app.events("triggers-status-changed").at(0).payload, statuses());
    EXPECT_EQ(statuses().at(0).at("state"), "active");

    EXPECT_EQ(*call("triggers_experiments_changed"), Json(nullptr));
    EXPECT_EQ(pushed(), 1u) << "no change, no push";

    // Only a stored true is on.
    for (const auto& value : {Json("true"), Json(1), Json(nullptr)}) {
        SCOPED_TRACE(value.dump());
        rig.set_setting("experimentalUiVisible", value);
        const auto before = pushed();
        EXPECT_EQ(*call("triggers_experiments_changed"), Json(nullptr));
        EXPECT_FALSE(tr::trigger_manager()->manager.experiments);
        rig.set_setting("experimentalUiVisible", true);
        EXPECT_EQ(*call("triggers_experiments_changed"), Json(nullptr));
        EXPECT_EQ(pushed(), before + 2);
    }
    EXPECT_EQ(log.count("[triggers] experiments disabled - re-registering"), 3u);
}

TEST_F(TriggerCommands, PieReloadRereadsTheFilesAndPushesNothing) {
    tr::init_trigger_manager(rig.app);
    rig.write_shortcuts({shortcut("mine", kbd("Alt+M"), act::Recenter{})});
    EXPECT_EQ(*call("pie_reload_config"), Json(nullptr));
    EXPECT_EQ(statuses(), Json::parse(R"([{"bindingId":"mine","source":"shortcuts","state":"active"}])"));
    EXPECT_EQ(pushed(), 0u);

    // A saved configuration reloads the manager and tells the pages its statuses.
    auto config = sc::default_shortcuts_config();
    config.shortcuts = {shortcut("saved", kbd("Alt+S"), act::Recenter{})};
    ASSERT_TRUE(call("shortcuts_save_config", {{"config", sc::to_value(config)}}));
    EXPECT_EQ(rig.app.events("shortcuts-config-changed").at(0).payload,
              Json::parse(R"([{"bindingId":"saved","source":"shortcuts","state":"active"}])"));
}

}  // namespace trigger_commands_test
