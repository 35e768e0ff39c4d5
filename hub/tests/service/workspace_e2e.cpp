// The workspace commands through the hub's service manager with the built
// library loaded and started by it, a simulated arm, and real 3.1 sessions:
// results read back from the service's own routes and the real store file.

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/commands.hpp"
#include "service/service_device_settings.hpp"
#include "service/service_management.hpp"
#include "service/workspace_commands.hpp"
#include "sim/torvik3.hpp"
#include "support/built_service.hpp"
#include "support/http_client.hpp"
#include "support/invoke.hpp"
#include "support/log_file.hpp"
#include "support/relay.hpp"
#include "support/ws_client.hpp"

namespace workspace_e2e {

namespace ds = device_manager::service::service_device_settings;
namespace mg = device_manager::service::service_management;
using Json = device_manager::ordered_json;
using namespace std::chrono_literals;

using hub_test::Relay;

class WorkspaceE2e : public ::testing::Test {
protected:
    WorkspaceE2e() : rig(false), commands(rig.app.runtime()) {
        hub_test::use_built_library(rig);
        device_manager::service::workspace_commands::register_workspace_commands(commands, rig.app);
        for (const auto& id : mg::opted_in_sessions_snapshot()) mg::forget_session_experimental(id);
    }
    ~WorkspaceE2e() override {
        (void)rig.run(mg::shutdown_embedded_service());
        mg::replace_service_manager_for_test(nullptr);
    }
    void start() {
        rig.write_embedded_config(hub_test::embedded_service_config(ports, {arm.path()}));
        mg::replace_service_manager_for_test(rig.managed);
        rig.run(mg::run_preflight(rig.managed));
        ASSERT_TRUE(rig.manager().state.online) << log.text();
        ASSERT_TRUE(hub_test::eventually([&] { return rig.run(ds::resolve_device("0A3F")).has_value(); }, 120s))
            << log.text();
        device_path = rig.run(ds::resolve_device("0A3F"))->device_path;
    }
    std::string open_session(korva::test::ws_client& session) {
        EXPECT_TRUE(session.upgraded());
        return korva::test::receive_session_hello(session).id;
    }
    device_manager::framework::Answer invoke(const std::string& name, Json args) {
        return hub_test::invoke(commands, name, std::move(args));
    }
    // A GET of the service's own route, its "data".
    Json read(const std::string& route) {
        const auto reply = rig.run(mg::service_call_raw("GET", route));
        if (!reply) return Json();
        const auto body = Json::parse(reply->body, nullptr, false);
        return body.is_object() && body.contains("data") ? body["data"] : body;
    }
    std::string route(const std::string& what, const std::string& session) {
        return "torvik3/0A3F/" + what + "?session=" + session;
    }
    // Moves the session's workspace along x.
    void move(const std::string& session, double x) {
        const Json transform = {{"position", {{"x", x}, {"y", 0}, {"z", 0}}}};
        const auto moved = invoke("patch_session_workspace_transform",
                                  {{"devicePath", device_path}, {"sessionId", session}, {"transform", transform}});
        ASSERT_TRUE(moved) << moved.error();
    }
    Json stored() {
        std::ifstream in(rig.app.data() / "device-settings.json");
        return in ? Json::parse(in)["devices"] : Json();
    }

    hub_test::LogFile log{device_manager::framework::LogLevel::Debug};
    hub_test::ServiceRig rig;
    korva::test::host_ports ports;
    korva::sim::torvik3 arm;
    device_manager::framework::Commands commands;
    std::string device_path;
};

TEST_F(WorkspaceE2e, AMovedWorkspaceIsBakedIntoTheMountAndSavedForItsProfile) {
    start();
    korva::test::ws_client session(ports.ws, "/?preview=true&profile=app.x");
    const auto id = open_session(session);
    ASSERT_FALSE(id.empty());
    const Json moved = {{"position", {{"x", 0.1}, {"y", 0}, {"z", 0}}}, {"scale", {{"x", 2}, {"y", 2}, {"z", 2}}}};
    const auto patched = invoke("patch_session_workspace_transform",
                                {{"devicePath", device_path}, {"sessionId", id}, {"transform", moved}});
    ASSERT_TRUE(patched) << patched.error();
    EXPECT_EQ(read(route("state/transform", id))["transform"]["scale"]["x"], 2) << log.text();

    const auto baked = invoke("bake_workspace_to_mount", {{"profile", "app.x"}, {"save", true}});
    ASSERT_TRUE(baked) << baked.error();
    EXPECT_EQ((*baked)["status"], "baked") << *baked << log.text();
    EXPECT_EQ((*baked)["saved"], true);
    EXPECT_TRUE((*baked)["save_error"].is_null());
    ASSERT_EQ((*baked)["sessions"].size(), 1u);
    EXPECT_EQ((*baked)["sessions"][0]["session_id"], id);

    const auto workspace = read(route("state/transform", id))["transform"];
    EXPECT_EQ(workspace["scale"], (Json{{"x", 1}, {"y", 1}, {"z", 1}})) << workspace;
    EXPECT_EQ(workspace["position"]["x"], 0) << workspace;
    const auto mount = read(route("config/mount", id))["transform"];
    EXPECT_EQ(mount["scale"]["x"], 2) << mount;
    EXPECT_DOUBLE_EQ(mount["position"]["x"].get<double>(), (*baked)["sessions"][0]["mount"]["position"][0].get<double>());
    EXPECT_EQ(stored()[device_path]["profiles"]["app.x"]["mount"]["scale"]["x"], 2) << stored();
    const auto saved = rig.app.events("session-settings-saved");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].payload, (Json{{"profile", "app.x"}, {"device_path", device_path}}));

    const auto read_out = invoke("session_mount_read", {{"sessionId", id}, {"devicePath", device_path}});
    ASSERT_TRUE(read_out) << read_out.error();
    EXPECT_EQ((*read_out)["origin"], (*read_out)["mount"]) << "an identity workspace adds nothing";
    const auto unknown = invoke("session_mount_read", {{"sessionId", "999"}, {"devicePath", device_path}});
    EXPECT_FALSE(unknown);
    EXPECT_EQ(*invoke("bake_workspace_to_mount", {{"profile", "default"}, {"save", true}}), (Json{{"status", "nothing_to_bake"}}));
}

TEST_F(WorkspaceE2e, TwoSessionsOfOneProfileOnOneArmKeepTheirOwnMountsAndOneIsSaved) {
    start();
    korva::test::ws_client older(ports.ws, "/?preview=true&profile=app.x");
    const auto a = open_session(older);
    korva::test::ws_client newer(ports.ws, "/?preview=true&profile=app.x");
    const auto b = open_session(newer);
    move(a, 0.1);
    move(b, 0.2);
    const auto baked = invoke("bake_workspace_to_mount", {{"profile", "app.x"}, {"save", true}});
    ASSERT_TRUE(baked) << baked.error();
    ASSERT_EQ((*baked)["status"], "baked") << *baked << log.text();
    EXPECT_EQ((*baked)["sessions"].size(), 2u);
    EXPECT_NE(read(route("config/mount", a))["transform"]["position"], read(route("config/mount", b))["transform"]["position"]);
    EXPECT_EQ(rig.app.events("session-settings-saved").size(), 1u);
}

TEST_F(WorkspaceE2e, AFailedResetOrACutPostRollsBackTheFailingSession) {
    start();
    korva::test::ws_client older(ports.ws, "/?preview=true&profile=app.x");
    const auto a = open_session(older);
    korva::test::ws_client newer(ports.ws, "/?preview=true&profile=app.x");
    const auto b = open_session(newer);
    move(a, 0.1);
    move(b, 0.1);
    const auto old_mount = read(route("config/mount", a))["transform"];
    Relay relay(rig.manager().config.http_port);
    rig.manager().config.http_port = relay.port();

    relay.fail("PATCH", "state/transform?session=" + a, false);
    const auto failed = invoke("bake_workspace_to_mount", {{"profile", "app.x"}, {"save", true}});
    ASSERT_TRUE(failed) << failed.error();
    EXPECT_EQ(*failed, (Json{{"status", "failed"},
                             {"detail", "workspace: workspace transform PATCH rejected (HTTP 500 Internal Server Error)"},
                             {"rolled_back", true},
                             {"baked_profiles", Json::array()}}))
        << log.text();
    EXPECT_EQ(read(route("config/mount", a))["transform"], old_mount) << "the failing session's old mount is back";
    EXPECT_EQ(read(route("state/transform", b))["transform"]["position"]["x"], 0) << "the newer session stays baked";
    EXPECT_TRUE(stored().is_null()) << "nothing saved";

    relay.fail("POST", "config/mount?session=" + a, true);
    const auto cut = invoke("bake_workspace_to_mount", {{"profile", "app.x"}, {"save", false}});
    ASSERT_TRUE(cut);
    EXPECT_EQ((*cut)["status"], "failed") << *cut;
    EXPECT_EQ((*cut)["detail"], "mount: mount: couldn't reach the service");
    EXPECT_EQ((*cut)["rolled_back"], true);
    EXPECT_EQ(read(route("state/transform", a))["transform"]["position"]["x"], 0.1) << "its workspace untouched";
}

TEST_F(WorkspaceE2e, AUniformScaleIsWrittenOnEveryAxis) {
    start();
    korva::test::ws_client session(ports.ws, "/?preview=true&profile=app.x");
    const auto id = open_session(session);
    ASSERT_TRUE(invoke("apply_workspace_scale", {{"devicePath", device_path}, {"scale", 2}}));
    EXPECT_EQ(read(route("state/transform", id))["transform"]["scale"], (Json{{"x", 2}, {"y", 2}, {"z", 2}})) << log.text();
}

TEST_F(WorkspaceE2e, TheMountPivotIsSetReadBackAndCleared) {
    rig.app.write_settings({{"experimentalApiEnabled", true}});
    start();
    korva::test::ws_client session(ports.ws, "/?preview=true&profile=app.x");
    const auto id = open_session(session);
    const auto set = invoke("set_session_mount_pivot",
                            {{"devicePath", device_path}, {"sessionId", id}, {"position", {0, 0.1, -0.05}}});
    ASSERT_TRUE(set) << set.error() << log.text();
    const auto pivot = read(route("config/mount/pivot", id) + "&experimental=true");
    EXPECT_EQ(pivot, (Json{{"position", {{"x", 0}, {"y", 0.1}, {"z", -0.05}}}}));
    const auto cleared = invoke("set_session_mount_pivot", {{"devicePath", device_path}, {"sessionId", id}});
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_NE(read(route("config/mount/pivot", id) + "&experimental=true"), pivot);
    rig.app.write_settings({{"experimentalApiEnabled", false}});
    if (auto cached = rig.app.stores().get("settings.json")) (void)cached->reload();
    const auto refused = invoke("set_session_mount_pivot", {{"devicePath", device_path}, {"sessionId", id}, {"position", {0, 0, 0}}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the mount pivot needs service 3.5.8 or newer and the experimental API");
}

}  // namespace workspace_e2e
