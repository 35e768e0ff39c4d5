// The workspace commands invoked from the main page's script on the real
// service (its host program over the built library) with a simulated arm and
// real sessions: the bake's reply, the service's state and mount afterwards,
// the saved mount in the store file and the event the page hears.
#include "views/windows_gui.hpp"

#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "service/service_json.hpp"
#include "service/service_management.hpp"
#include "service/workspace_commands.hpp"
#include "support/service_host.hpp"
#include "support/sim_arm.hpp"
#include "support/ws_client.hpp"

namespace {

namespace mg = device_manager::service::service_management;
using Json = nlohmann::json;

struct Arm : korva::test::torvik3_with_firmware {
    Arm() : torvik3_with_firmware(7, 12) {
        auto i = korva::test::torvik3_info(7, 12);
        i.id = 0x04A1;
        set_info(i);
    }
};

struct Session {
    Session(std::uint16_t port, const std::string& profile)
        : client(std::make_unique<korva::test::ws_client>(port, "/?preview=true&profile=" + profile)),
          id(korva::test::receive_session_hello(*client).id) {}
    std::unique_ptr<korva::test::ws_client> client;
    std::string id;
};

class WorkspaceGui : public hub_test::WindowsGui {
protected:
    void SetUp() override {
        WindowsGui::SetUp();
        if (IsSkipped()) return;
        managed = std::make_shared<mg::LockedManager>(*app, device_manager::service::service_manager::Options{});
        managed->manager.config.http_port = host.ports.http;
        mg::replace_service_manager_for_test(managed);
        static std::once_flag registered;
        std::call_once(registered,
                       [] { device_manager::service::workspace_commands::register_workspace_commands(app->commands(), *app); });
        ASSERT_TRUE(arm_ready()) << host.log();
        const auto version = run(mg::service_call("GET", "version"));
        ASSERT_TRUE(version);
        managed->manager.version = Json::parse(version->body).value("project_version", "");
    }
    void TearDown() override { mg::replace_service_manager_for_test(nullptr); }

    bool arm_ready() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto reply = run(mg::service_call("GET", "devices"));
            if (reply) {
                const auto list = device_manager::service_json::read_device_list(reply->body);
                if (list && list->torvik3.size() == 1 && list->torvik3[0].calibrated()) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    static Json invoke(const std::string& name, const Json& args = Json::object()) {
        return js("main", "try { return {ok: await window.__KORVA__.invoke(" + Json(name).dump() + ", " + args.dump() +
                              ")}; } catch (e) { return {error: String(e && e.message || e)}; }");
    }
    Json read(const std::string& route, const std::string& session) {
        const auto reply = run(mg::service_call_raw("GET", "torvik3/04A1/" + route + "?session=" + session));
        if (!reply) return Json("unreachable");
        const auto j = Json::parse(reply->body, nullptr, false);
        return j.is_object() && j.contains("data") ? j["data"] : j;
    }

    Arm arm;
    korva::test::service_host host{KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {arm.path()}};
    std::shared_ptr<mg::LockedManager> managed;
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

    EXPECT_EQ(read("state/transform", session.id)["transform"]["scale"], (Json{{"x", 1}, {"y", 1}, {"z", 1}}));
    EXPECT_EQ(read("config/mount", session.id)["transform"]["scale"], (Json{{"x", 2}, {"y", 2}, {"z", 2}}));
    std::ifstream in(data->path() / "device-settings.json");
    ASSERT_TRUE(in);
    const auto devices = Json::parse(in)["devices"];
    EXPECT_EQ(devices["torvik3#04A1"]["profiles"]["app.x"]["mount"]["scale"]["x"], 2) << devices.dump();
    EXPECT_EQ(heard("main", "session-settings-saved"),
              Json::array({{{"profile", "app.x"}, {"device_path", "torvik3#04A1"}}}));

    EXPECT_EQ(invoke("bake_workspace_to_mount", {{"profile", "co.korva.hub::hid"}, {"save", true}})["ok"],
              (Json{{"status", "nothing_to_bake"}}));
    EXPECT_TRUE(invoke("bake_workspace_to_mount", {{"profile", "app.x"}}).contains("error")) << "save is required";
}

}  // namespace
