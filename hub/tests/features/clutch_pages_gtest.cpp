// The clutch's commands invoked from the main page's script on the real
// service (its host program over the built library) with a simulated arm and
// an application's session: the panel and the pie's hold toggle, what the
// service holds meanwhile, and the events the page hears.
#include "service/service_gui.hpp"

#include <mutex>

#include "features/clutch_arm.hpp"
#include "features/navigation_commands.hpp"
#include "support/json_content.hpp"

namespace {

using Json = device_manager::ordered_json;
using hub_test::Session;
namespace ca = device_manager::features::clutch_arm;

class ClutchPagesGui : public hub_test::ServiceGui<> {
protected:
    void SetUp() override {
        ServiceGui::SetUp();
        if (IsSkipped()) return;
        static std::once_flag registered;
        std::call_once(registered, [] {
            device_manager::features::navigation_commands::register_navigation_commands(app->commands(), *app);
            ca::set_app_handle(*app);
        });
        // In memory: the clutch is an experiment.
        auto settings = app->stores().load("settings.json");
        ASSERT_TRUE(settings);
        (*settings)->set("experimentalUiVisible", true);
        ASSERT_TRUE(arm_ready()) << host.log();
        learn_version();
    }
    unsigned navigation_status(const std::string& session) {
        const auto reply = run(device_manager::service::service_management::service_call_raw(
            "GET", "*torvik/0/config/navigation?session=" + session));
        return reply ? reply->status : 0;
    }
};

TEST_F(ClutchPagesGui, ThePanelAndThePieToggleArmTheServiceAndThePageHearsIt) {
    Session session(host.ports.ws, "app.x");
    ASSERT_FALSE(session.id.empty());
    EXPECT_EQ(hub_test::content(invoke("clutch_inputs")), hub_test::content((Json{{"ok", {{"hold", "b"}, {"save", "a"}}}})));
    EXPECT_EQ(invoke("is_navigation_armed"), (Json{{"ok", false}}));

    ASSERT_EQ(invoke("clutch_record_start"), (Json{{"ok", nullptr}}));
    EXPECT_EQ(invoke("clutch_record_active"), (Json{{"ok", true}}));
    EXPECT_EQ(invoke("is_clutch_engaged"), (Json{{"ok", true}}));
    EXPECT_EQ(navigation_status(session.id), 200u);
    EXPECT_EQ(heard("main", "navigation-armed"), Json::array({true}));
    EXPECT_EQ(heard("main", "clutch-engaged-changed"), Json::array({true}));
    ASSERT_EQ(invoke("clutch_record_stop"), (Json{{"ok", nullptr}}));
    EXPECT_EQ(navigation_status(session.id), 404u);
    EXPECT_EQ(heard("main", "clutch-engaged-changed", 2), Json::array({true, false}));

    EXPECT_EQ(invoke("position_hold_toggle"), (Json{{"ok", true}}));
    EXPECT_EQ(navigation_status(session.id), 200u);
    EXPECT_EQ(invoke("position_hold_toggle"), (Json{{"ok", false}}));
    EXPECT_EQ(navigation_status(session.id), 404u);
    EXPECT_EQ(heard("main", "navigation-armed", 4), Json::array({true, false, true, false}));
}

}  // namespace
