// The mount bake run against a loopback service that keeps each session's
// workspace and mount, with the navigation features recorded: what is baked,
// refused, rolled back and saved, and the live configuration commands.
#include <fstream>

#include <gtest/gtest.h>

#include "service/mount_bake.hpp"
#include "bake_rig.hpp"
#include "support/log_file.hpp"

namespace {

namespace mb = device_manager::service::mount_bake;
using hub_test::Arm;
using hub_test::identity;
using hub_test::moved;
using hub_test::RecordingIo;
using hub_test::scaled_ws;
using hub_test::StubServer;
using hub_test::StubService;
using Json = device_manager::ordered_json;
using Strings = std::vector<std::string>;

class MountBake : public ::testing::Test {
protected:
    MountBake() : arm(ws.stub), io(ws.stub.rig.app) {}
    Json bake(std::optional<std::string> profile, bool save = true, std::optional<std::string> device = std::nullopt) {
        const auto result = ws.stub.rig.app.runtime().block_on(mb::run_bake(io, std::move(profile), std::move(device), save));
        return Json::parse(mb::to_wire(result).dump());
    }
    Json stored() {
        std::ifstream in(ws.stub.rig.app.data() / "device-settings.json");
        return in ? Json::parse(in)["devices"] : Json(nullptr);
    }
    hub_test::LogFile log;
    hub_test::WorkspaceStub ws;
    Arm arm;
    RecordingIo io;
};

TEST_F(MountBake, AMovedWorkspaceBakesIntoTheMountAndIsSavedForTheProfile) {
    ws.sessions({{7, "app.x", {"04A1"}}});
    arm.put("7", moved(0.1, 2), identity);
    const auto result = bake("app.x");
    EXPECT_EQ(result["status"], "baked");
    EXPECT_EQ(result["saved"], true);
    EXPECT_TRUE(result["save_error"].is_null());
    ASSERT_EQ(result["sessions"].size(), 1u);
    EXPECT_EQ(result["sessions"][0]["device_path"], "torvik3#04A1");
    EXPECT_EQ(result["sessions"][0]["mount"]["scale"], (Json{2.0, 2.0, 2.0}));
    EXPECT_EQ(arm.workspace("7"), identity) << "the workspace is back at identity";
    EXPECT_EQ(arm.mount("7")["position"]["x"], 0.1);
    EXPECT_EQ(stored()["torvik3#04A1"]["profiles"]["app.x"]["mount"]["scale"], (Json{{"x", 2.0}, {"y", 2.0}, {"z", 2.0}}));
    const auto saved = ws.stub.rig.app.events("session-settings-saved");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].payload, (Json{{"profile", "app.x"}, {"device_path", "torvik3#04A1"}}));
    EXPECT_EQ(io.steps, (Strings{"ramp begin", "ramp end"}));
    EXPECT_TRUE(log.has("[mount-bake] targets kept: [7@torvik3#04A1]; dropped (other device's session): []"));
    EXPECT_TRUE(log.has("[mount-bake] Baked {sessions: [BakedSession {session_id: \"7\""));
}

TEST_F(MountBake, SessionsOfOneProfileOnOneArmKeepTheirOwnMountsAndOneIsSaved) {
    ws.sessions({{12, "app.x", {"04A1"}}, {7, "app.x", {"04A1"}}});
    arm.put("12", moved(0.2, 1), identity);
    arm.put("7", moved(0.1, 1), moved(0.5, 1));
    const auto result = bake(std::nullopt);
    ASSERT_EQ(result["status"], "baked");
    EXPECT_EQ(arm.mount("12")["position"]["x"], 0.2);
    EXPECT_EQ(arm.mount("7")["position"]["x"], 0.6);
    EXPECT_EQ(stored()["torvik3#04A1"]["profiles"]["app.x"]["mount"]["position"]["x"], 0.2) << "the newest session's";
    EXPECT_EQ(ws.stub.rig.app.events("session-settings-saved").size(), 1u);
    EXPECT_TRUE(log.has("[mount-bake] sessions of app.x on torvik3#04A1 hold different mounts; saving the newest (12)"));
    // The navigation owner's mount wins over the newer session's.
    io.owned["7"] = {"04A1"};
    arm.put("12", moved(0.2, 1), identity);
    arm.put("7", moved(0.1, 1), identity);
    ASSERT_EQ(bake("app.x")["status"], "baked");
    EXPECT_EQ(stored()["torvik3#04A1"]["profiles"]["app.x"]["mount"]["position"]["x"], 0.1);
}

TEST_F(MountBake, AFailedResetRollsBackTheFailingSessionAndKeepsTheSessionsDone) {
    // The selection takes one profile's sessions, so the failing profile is the only one.
    ws.sessions({{12, "app.a", {"04A1"}}, {7, "app.a", {"04A1"}}});
    arm.put("12", moved(0.2, 1), identity);
    arm.put("7", moved(0.1, 1), moved(0.3, 1));
    arm.fail("PATCH workspace 7");
    const auto result = bake(std::nullopt, true);
    EXPECT_EQ(result, (Json{{"status", "failed"},
                            {"detail", "workspace: workspace transform PATCH rejected (HTTP 500 Internal Server Error)"},
                            {"rolled_back", true},
                            {"baked_profiles", Json::array()}}));
    EXPECT_EQ(arm.mount("7")["position"]["x"], 0.3) << "the old mount is back";
    EXPECT_EQ(arm.mount("12")["position"]["x"], 0.2) << "the session before it stays baked";
    EXPECT_EQ(arm.workspace("12"), identity);
    EXPECT_TRUE(stored().is_null()) << "nothing of the failing profile is saved";
    EXPECT_EQ(io.steps, (Strings{"ramp begin", "ramp end"}));
}

TEST_F(MountBake, ACutMountPostAndAClosedSessionFailWithTheirTexts) {
    ws.sessions({{7, "app.x", {"04A1"}}});
    arm.put("7", moved(0.1, 1), identity);
    arm.fail("cut POST mount 7");
    const auto cut = bake("app.x");
    ASSERT_EQ(cut["status"], "failed");
    EXPECT_EQ(cut["detail"], "mount: mount: couldn't reach the service");
    EXPECT_EQ(cut["rolled_back"], true);
    EXPECT_EQ(arm.mount("7"), identity);

    hub_test::WorkspaceStub other;
    Arm gone(other.stub);
    other.sessions({{9, "app.x", {"04A1"}}});
    RecordingIo other_io(other.stub.rig.app);
    gone.put("9", moved(0.1, 1), identity);
    gone.fail("GET mount 9");
    const auto closed = Json::parse(mb::to_wire(other.stub.rig.app.runtime().block_on(mb::run_bake(other_io, "app.x", std::nullopt, true))).dump());
    EXPECT_EQ(closed, (Json{{"status", "failed"}, {"detail", "9: HTTP 500: refused"}, {"rolled_back", false}, {"baked_profiles", Json::array()}}));
    EXPECT_TRUE(other_io.steps.empty()) << "nothing written, no ramp";
    for (const auto& r : other.stub.requests()) EXPECT_NE(r.method, "POST") << r.target;
}

TEST_F(MountBake, NothingToBakeRefusalsAndTheirOrder) {
    ws.sessions({{9, "co.korva.hub::hid", {"04A1"}}, {8, "default", {"04A1"}}, {7, "app.x", {"04A1"}}, {6, "app.y", {"04A1"}}});
    arm.put("7", moved(0.1, 1), identity);
    arm.put("6", scaled_ws(), identity);
    const Json nothing = {{"status", "nothing_to_bake"}};
    EXPECT_EQ(bake("default"), nothing);
    EXPECT_EQ(bake("co.korva.hub::hid"), nothing);
    EXPECT_EQ(bake("app.x", true, "torvik3#FFFF"), nothing);
    EXPECT_EQ(bake("app.none"), nothing);
    EXPECT_EQ(bake("app.y"), (Json{{"status", "refused"}, {"reason", "non_uniform_scale"}}));
    EXPECT_EQ(arm.mount("6"), identity);
    io.armed = true;
    EXPECT_EQ(bake("app.x"), (Json{{"status", "refused"}, {"reason", "navigation_active"}}));
    EXPECT_EQ(bake("app.none"), nothing) << "nothing to bake comes before armed navigation";
    EXPECT_TRUE(io.steps.empty());
    EXPECT_EQ(arm.workspace("7"), moved(0.1, 1));
}

TEST_F(MountBake, SavingOffBakesLiveOnlyAndADroppedTargetIsLogged) {
    ws.sessions({{7, "app.x", {"04A1", "04A2"}}});
    io.owned["7"] = {"04A2"};
    arm.put("7", moved(0.1, 1), identity);
    const auto result = bake("app.x", false);
    EXPECT_EQ(result["detail"], "7: couldn't read the workspace transform") << "04A2 has no state here";
    EXPECT_TRUE(log.has("[mount-bake] targets kept: [7@torvik3#04A2]; dropped (other device's session): [7@torvik3#04A1]"));
    io.owned.clear();
    const auto live_only = bake("app.x", false, "torvik3#04A1");
    EXPECT_EQ(live_only["status"], "baked");
    EXPECT_EQ(live_only["saved"], false);
    EXPECT_TRUE(live_only["save_error"].is_null());
    EXPECT_TRUE(ws.stub.rig.app.events("session-settings-saved").empty());
    EXPECT_TRUE(stored().is_null());
}

TEST_F(MountBake, TheNoticeFollowsTheNotificationsSwitchUnlessAlways) {
    Strings shown;
    auto notify = [&](std::string title, std::string body) { shown.push_back(title + ": " + body); };
    ws.settings({{"notifications", false}});
    mb::notify_bake_result_with(ws.stub.rig.app, mb::NothingToBake{}, false, notify);
    EXPECT_TRUE(shown.empty());
    EXPECT_TRUE(log.has("[mount-bake] No active session to save defaults from."));
    mb::notify_bake_result_with(ws.stub.rig.app, mb::Refused{mb::BakeRefusal::NavigationActive}, true, notify);
    EXPECT_EQ(shown, Strings{"Save as defaults: Not saved: release the clutch first."});
}

TEST_F(MountBake, TheCommandsAnswerTheBakeAndTheMountReadOut) {
    ws.sessions({{7, "app.x", {"04A1"}}});
    arm.put("7", moved(0.1, 1), identity);
    const auto read = ws.invoke("session_mount_read", {{"sessionId", "7"}, {"devicePath", "torvik3#04A1"}});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ((*read)["origin"]["position"], (Json{0.1, 0.0, 0.0}));
    EXPECT_EQ((*read)["mount"]["position"], (Json{0.0, 0.0, 0.0}));
    const auto unknown = ws.invoke("session_mount_read", {{"sessionId", "8"}, {"devicePath", "torvik3#04A1"}});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "couldn't read the workspace transform");
    const auto baked = ws.invoke("bake_workspace_to_mount", {{"profile", "app.x"}, {"save", false}});
    ASSERT_TRUE(baked);
    EXPECT_EQ((*baked)["status"], "baked");
    // Both answers reach the page with their members in the wire order.
    const auto keys = [](const Json& o) {
        std::vector<std::string> k;
        for (const auto& m : o.items()) k.push_back(m.key());
        return k;
    };
    using Keys = std::vector<std::string>;
    EXPECT_EQ(keys(*read), (Keys{"mount", "workspace", "origin"}));
    EXPECT_EQ(keys((*read)["origin"]), (Keys{"position", "rotation", "scale"}));
    EXPECT_EQ(keys(*baked), (Keys{"status", "sessions", "saved", "save_error"}));
    ASSERT_EQ((*baked)["sessions"].size(), 1u);
    EXPECT_EQ(keys((*baked)["sessions"][0]), (Keys{"session_id", "profile", "device_path", "mount"}));
    EXPECT_FALSE(ws.invoke("bake_workspace_to_mount", {{"profile", "app.x"}})) << "save is required";
}

TEST_F(MountBake, LiveConfigurationReachesTheProfilesSessionsWithoutTheStore) {
    hub_test::WorkspaceStub ws;  // without the arm's state routes
    ws.sessions({{12, "app.x", {"04A1"}}, {7, "app.x", {"04A1"}}, {9, "app.y", {"04A1"}}});
    ws.stub.route("/torvik3/04A1/config/basis?session=7", 400, R"({"ok":false,"error":"bad basis"})", "Bad Request");
    ws.stub.route("/torvik3/04A1/config", 200, R"({"ok":true})");
    ASSERT_TRUE(ws.invoke("reset_session_device_config",
                          {{"profile", "app.x"}, {"devicePath", "torvik3#04A1"}, {"fields", {"mount", "Mount", "gain"}}}));
    EXPECT_EQ(ws.sent("/torvik3"), (Strings{"DELETE /torvik3/04A1/config/mount?session=12",
                                            "DELETE /torvik3/04A1/config/mount?session=7"}));
    ASSERT_TRUE(ws.invoke("reset_session_device_config", {{"profile", "app.x"}, {"devicePath", "torvik3#04A1"}}));
    const auto all = ws.sent("/torvik3");
    ASSERT_EQ(all.size(), 14u);
    EXPECT_EQ(all[2], "DELETE /torvik3/04A1/config/basis?session=12");
    EXPECT_EQ(all[8], "DELETE /torvik3/04A1/config/basis?session=7");

    const Json basis = {{"basis", {{"permutation", "XYZ"}}}};
    const auto some = ws.invoke("apply_session_device_settings_live",
                                {{"profile", "app.x"}, {"devicePath", "torvik3#04A1"}, {"settings", basis}});
    ASSERT_FALSE(some);
    EXPECT_EQ(some.error().rfind("session 7: basis", 0), 0u) << some.error();
    EXPECT_EQ(some.error().find(';'), std::string::npos) << "one failure, one text";
    EXPECT_TRUE(ws.invoke("apply_session_device_settings_live",
                          {{"profile", "app.x"}, {"devicePath", "torvik3#04A1"}, {"settings", basis}, {"sessionId", "9"}}))
        << "an explicit session of another profile";
    const auto none = ws.invoke("apply_session_device_settings_live",
                                {{"profile", "app.none"}, {"devicePath", "torvik3#04A1"}, {"settings", basis}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no live session matches profile 'app.none'");
}

TEST_F(MountBake, TheNewestSculptingSessionHoldingTheDeviceIsLive) {
    ws.sessions({{12, "app.x", {"04A1"}}, {9, "com.geomagic.freeform", {"04A2"}}, {8, "com.geomagic.freeform", {"04A1"}},
                 {6, "com.geomagic.freeform", {"04A1"}}});
    const auto live = ws.invoke("freeform_live_for_device", {{"devicePath", "torvik3#04A1"}});
    ASSERT_TRUE(live);
    EXPECT_EQ(*live, (Json{{"session_id", "8"}, {"profile", "com.geomagic.freeform"}}));
    EXPECT_EQ(*ws.invoke("freeform_live_for_device", {{"devicePath", "torvik3/04A1"}}), Json(nullptr));
    EXPECT_EQ(ws.sent("/devices"), (Strings{"GET /devices?session=9", "GET /devices?session=8", "GET /devices?session=9",
                                            "GET /devices?session=8", "GET /devices?session=6"}))
        << "no later session is read; the path written with \"/\" matches none";
}

}  // namespace
