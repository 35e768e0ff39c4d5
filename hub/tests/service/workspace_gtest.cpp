// The workspace commands invoked from the main page's script on the real
// service (its host program over the built library) with a simulated arm and
// real sessions: the bake's reply, the service's state and mount afterwards,
// the saved mount in the store file and the event the page hears.
#include "service/service_gui.hpp"

#include <fstream>
#include <mutex>

#include "service/workspace_commands.hpp"
#include "support/json_content.hpp"

namespace {

using Json = device_manager::ordered_json;
using hub_test::Session;

class WorkspaceGui : public hub_test::ServiceGui<> {
protected:
    void SetUp() override {
        ServiceGui::SetUp();
        if (IsSkipped()) return;
        static std::once_flag registered;
        std::call_once(registered,
                       [] { device_manager::service::workspace_commands::register_workspace_commands(app->commands(), *app); });
        ASSERT_TRUE(arm_ready()) << host.log();
        learn_version();
    }
};

TEST_F(WorkspaceGui, TheMainPageBakesAMovedWorkspaceAndHearsTheSave) {
    Session session(host.ports.ws, "app.x");
    ASSERT_FALSE(session.id.empty());
    const Json moved = {{"position", {{"x", 0.05}, {"y", 0}, {"z", 0}}}, {"scale", {{"x", 2}, {"y", 2}, {"z", 2}}}};
    ASSERT_EQ(invoke("patch_session_workspace_transform",
                     {{"devicePath", "torvik3#04A1"}, {"sessionId", session.id}, {"transform", moved}}),
              Json({{"ok", nullptr}}));

    const auto baked = invoke("bake_workspace_to_mount", {{"profile", "app.x"}, {"save", true}});
    ASSERT_TRUE(baked.contains("ok")) << baked.dump();
    EXPECT_EQ(baked["ok"]["status"], "baked") << baked.dump();
    EXPECT_EQ(baked["ok"]["saved"], true);
    EXPECT_EQ(baked["ok"]["save_error"], nullptr);
    ASSERT_EQ(baked["ok"]["sessions"].size(), 1u);
    EXPECT_EQ(baked["ok"]["sessions"][0]["mount"]["scale"], (Json{2, 2, 2}));

    EXPECT_EQ(session_read("state/transform", session.id)["transform"]["scale"], (Json{{"x", 1}, {"y", 1}, {"z", 1}}));
    EXPECT_EQ(session_read("config/mount", session.id)["transform"]["scale"], (Json{{"x", 2}, {"y", 2}, {"z", 2}}));
    std::ifstream in(data->path() / "device-settings.json");
    ASSERT_TRUE(in);
    const auto devices = Json::parse(in)["devices"];
    EXPECT_EQ(devices["torvik3#04A1"]["profiles"]["app.x"]["mount"]["scale"]["x"], 2) << devices.dump();
    EXPECT_EQ(hub_test::content(heard("main", "session-settings-saved")),
              hub_test::content(Json::array({{{"profile", "app.x"}, {"device_path", "torvik3#04A1"}}})));

    EXPECT_EQ(invoke("bake_workspace_to_mount", {{"profile", "co.korva.hub::hid"}, {"save", true}})["ok"],
              (Json{{"status", "nothing_to_bake"}}));
    EXPECT_TRUE(invoke("bake_workspace_to_mount", {{"profile", "app.x"}}).contains("error")) << "save is required";
}

}  // namespace
