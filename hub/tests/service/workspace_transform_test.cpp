// The workspace transform operations and commands against a loopback
// service: reads, writes to navigation sessions, the pivot gate, the
// sibling catch-up, the scale about the cursor and the recenter.
#include <gtest/gtest.h>

#include "service/recenter.hpp"
#include "service/workspace_transform.hpp"
#include "support/log_file.hpp"
#include "workspace_stub.hpp"

namespace {

namespace wt = device_manager::service::workspace_transform;
namespace mg = device_manager::service::service_management;
using hub_test::StubServer;
using hub_test::StubService;
using Json = device_manager::ordered_json;
using Strings = std::vector<std::string>;

class WorkspaceTransform : public ::testing::Test {
protected:
    template <class T>
    T run(device_manager::framework::Task<T> task) {
        return ws.stub.rig.app.runtime().block_on(std::move(task));
    }
    bool done(device_manager::framework::Task<device_manager::framework::Done> task) {
        return run([](device_manager::framework::Task<device_manager::framework::Done> t) -> device_manager::framework::Task<bool> {
            co_return static_cast<bool>(co_await std::move(t));
        }(std::move(task)));
    }
    // GETs answer `reply` with `status`; PATCHes answer `patch_status`.
    void transform_route(std::string reply, int status = 200, int patch_status = 200) {
        ws.stub.route("/torvik3/04A1/state/transform", [=](const StubService::Request& r) {
            if (r.method == "GET") return StubServer::json(status, reply);
            return StubServer::json(patch_status, "{}", patch_status == 200 ? "OK" : "Internal Server Error");
        });
    }
    // No freeze held.
    const wt::FreezeRelease released{[]() -> device_manager::framework::Task<std::size_t> { co_return 0; },
                                     [](std::chrono::milliseconds) -> device_manager::framework::Task<void> { co_return; }};
    hub_test::LogFile log;
    hub_test::WorkspaceStub ws;
};

TEST_F(WorkspaceTransform, ReadsTheWorkspaceMemberFirstWhateverTheStatus) {
    struct Case {
        const char* label;
        std::string body;
        int status;
        std::optional<Json> want;
    };
    const Case cases[] = {
        {"both", R"({"data":{"workspace":{"transform":{"a":1}},"transform":{"b":2}}})", 200, Json{{"a", 1}}},
        {"plain", R"({"data":{"transform":{"b":2}}})", 500, Json{{"b", 2}}},
        {"neither", R"({"data":{}})", 200, std::nullopt},
        {"not json", "<html>", 200, std::nullopt},
    };
    for (const auto& c : cases) {
        hub_test::WorkspaceStub fresh;
        fresh.stub.route("/torvik3/04A1/state/transform", c.status, c.body);
        auto got = fresh.stub.rig.app.runtime().block_on(wt::read_workspace_transform("torvik3#04A1", "7"));
        EXPECT_EQ(got, c.want) << c.label;
    }
}

TEST_F(WorkspaceTransform, WritesReachEveryNavigationSessionOnce) {
    ws.sessions({{12, "app.x", {"04A1"}}, {7, "app.x", {"04A1"}}, {5, "default", {}}});
    transform_route("{}", 200, 500);
    const Json t = {{"position", {{"x", 1}}}};
    ASSERT_TRUE(ws.invoke("apply_workspace_transform", {{"devicePath", "torvik3#04A1"}, {"transform", t}, {"preserveCursor", false}}));
    EXPECT_EQ(ws.sent("/torvik3"), (Strings{
        R"(PATCH /torvik3/04A1/state/transform?session=12 {"transform":{"position":{"x":1}}})",
        R"(PATCH /torvik3/04A1/state/transform?session=7 {"transform":{"position":{"x":1}}})"}));
    EXPECT_FALSE(log.has("[workspace-transform] session")) << "an error status is not logged";
    hub_test::WorkspaceStub none;
    none.sessions({{5, "co.korva.hub::hid", {}}});
    ASSERT_TRUE(none.invoke("apply_workspace_transform", {{"devicePath", "torvik3#04A1"}, {"transform", t}, {"preserveCursor", true}}));
    EXPECT_TRUE(none.sent("/torvik3").empty());
}

TEST_F(WorkspaceTransform, ThePivotGoesOnlyWhereTheGateAllowsAndAFailedPivotWriteForgetsTheOptIn) {
    struct Case {
        const char* version;
        Json settings;
        bool pivot_sent;
    };
    const Case cases[] = {
        {"3.5.2", {{"experimentalApiEnabled", true}}, false},
        {"3.5.9-demofair", {{"experimentalApiEnabled", true}}, false},
        {"3.5.9", Json::object(), false},
        {"3.5.3", {{"freeformUnlocked", true}}, true},
        {"4.0.0", {{"experimentalApiEnabled", true}}, true},
    };
    const Json args = {{"devicePath", "torvik3#04A1"}, {"sessionId", "7"}, {"transform", {{"scale", 2}}}, {"pivot", {0.1, 0, 0}}};
    for (const auto& c : cases) {
        hub_test::WorkspaceStub fresh;
        fresh.stub.route("/sessions/", 200, R"({"ok":true})");
        fresh.stub.route("/torvik3/04A1/state/transform", 200, "{}");
        fresh.stub.rig.manager().version = c.version;
        fresh.settings(c.settings);
        ASSERT_TRUE(fresh.invoke("patch_session_workspace_transform", args)) << c.version;
        const auto sent = fresh.sent("/torvik3");
        ASSERT_EQ(sent.size(), 1u) << c.version;
        if (c.pivot_sent)
            EXPECT_EQ(sent[0], R"(PATCH /torvik3/04A1/state/transform?session=7&experimental=true {"pivot":{"position":{"x":0.1,"y":0.0,"z":0.0}},"transform":{"scale":2}})") << c.version;
        else
            EXPECT_EQ(sent[0], R"(PATCH /torvik3/04A1/state/transform?session=7 {"transform":{"scale":2}})") << c.version;
    }

    mg::replace_service_manager_for_test(ws.stub.rig.managed);  // the cases' own stand-ins are gone
    ws.stub.route("/sessions/", 200, R"({"ok":true})");
    ws.stub.route("/torvik3/04A1/state/transform", 500, "{}", "Internal Server Error");
    ws.settings({{"experimentalApiEnabled", true}});
    const auto rejected = ws.invoke("patch_session_workspace_transform", args);
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error(), "workspace transform PATCH rejected (HTTP 500 Internal Server Error)");
    EXPECT_TRUE(mg::opted_in_sessions_snapshot().empty()) << "a failed pivot write forgets the opt-in";
    ASSERT_TRUE(run(mg::ensure_session_experimental("7")));
    Json plain = args;
    plain.erase("pivot");
    EXPECT_FALSE(ws.invoke("patch_session_workspace_transform", plain));
    EXPECT_EQ(mg::opted_in_sessions_snapshot(), Strings{"7"}) << "a failed write without a pivot keeps it";
    EXPECT_FALSE(ws.invoke("patch_session_workspace_transform", {{"devicePath", "torvik3#04A1"}, {"sessionId", "7"},
                                                                 {"transform", 1}, {"pivot", {1, 2}}}))
        << "a pivot of two entries is refused";
}

TEST_F(WorkspaceTransform, ValuesReachThePathEncoded) {
    ws.stub.route("/torvik3", 200, "{}");
    ASSERT_TRUE(ws.invoke("patch_session_workspace_transform",
                          {{"devicePath", "torvik3#04A1/x"}, {"sessionId", "7&experimental=true"}, {"transform", 1}}));
    EXPECT_EQ(ws.sent("/torvik3"), Strings{"PATCH /torvik3/04A1%2Fx/state/transform?session=7%26experimental%3Dtrue "
                                           R"({"transform":1})"});
    ws.stub.route("/plain", 200, "{}");
    ASSERT_TRUE(ws.invoke("patch_session_workspace_transform", {{"devicePath", "plain"}, {"sessionId", "7"}, {"transform", "x"}}));
    EXPECT_EQ(ws.sent("/plain"), Strings{R"(PATCH /plain/state/transform?session=7 {"transform":"x"})"})
        << "a path without \"#\" is one segment";
}

TEST_F(WorkspaceTransform, ANewSessionCatchesUpFromItsNewestSibling) {
    ws.settings({{"freeformUnlocked", true}});
    ws.sessions({{30, "app.x", {}}, {12, "app.x", {"04A1"}}, {7, "app.x", {"04A1"}}, {9, "co.korva.hub::hid", {"04A1"}},
                 {8, "co.korva.hub::hid", {"04A1"}}, {21, "co.korva.hub::demo-cube", {}},
                 {20, "co.korva.hub::demo-cube", {"04A1"}}});
    ws.stub.route("/torvik3/04A1/state/transform?session=12", 200, R"({"data":{"transform":{"k":12}}})");
    ws.stub.route("/torvik3/04A1/state/transform?session=20", 200, R"({"data":{"transform":{"k":20}}})");
    ws.stub.route("/torvik3", 200, "{}");
    auto& app = ws.stub.rig.app;
    run(wt::restore_workspace_transform_from_sibling(app, "app.x", "30"));
    run(wt::restore_workspace_transform_from_sibling(app, "co.korva.hub::hid", "9"));
    run(wt::restore_workspace_transform_from_sibling(app, "co.korva.hub::demo-cube", "21"));
    EXPECT_EQ(ws.sent("/torvik3"), (Strings{"GET /torvik3/04A1/state/transform?session=12",
                                            R"(PATCH /torvik3/04A1/state/transform?session=30 {"transform":{"k":12}})",
                                            "GET /torvik3/04A1/state/transform?session=20",
                                            R"(PATCH /torvik3/04A1/state/transform?session=21 {"transform":{"k":20}})"}));
    EXPECT_TRUE(log.has("[workspace-transform] torvik3#04A1: session 30 caught up from sibling 12"));
}

TEST_F(WorkspaceTransform, TheScaleGoesAboutTheCursorWhereAllowedElseKeepsTheCursor) {
    ws.sessions({{7, "app.x", {"04A1"}}});
    ws.stub.route("/torvik3", 200, "{}");
    ASSERT_TRUE(ws.invoke("apply_workspace_scale", {{"devicePath", "torvik3#04A1"}, {"scale", 2}}));
    EXPECT_EQ(ws.sent("/torvik3"), Strings{"PATCH /torvik3/04A1/state/transform?session=7&preserve_cursor=true "
                                           R"({"transform":{"scale":{"x":2.0,"y":2.0,"z":2.0}},"preserve_cursor":true})"});
    for (const double bound : {0.0, -1.0, 1e308})
        ASSERT_TRUE(ws.invoke("apply_workspace_scale", {{"devicePath", "torvik3#04A1"}, {"scale", bound}}));
    const auto unbounded = ws.sent("/torvik3");
    ASSERT_EQ(unbounded.size(), 4u);
    EXPECT_NE(unbounded[1].find(R"("x":0.0)"), std::string::npos) << "no bounds: sent as given";
    EXPECT_NE(unbounded[2].find(R"("x":-1.0)"), std::string::npos);
    EXPECT_NE(unbounded[3].find(R"("x":1e+308)"), std::string::npos);

    struct Case {
        const char* label;
        Json devices;
        std::string body;
        std::string_view about;
    };
    const Case cases[] = {
        {"cursor", {{"torvik3", {{{"state", {{"cursor_position", {{"x", 1}, {"y", 2}, {"z", 3}}}}}}}}},
         R"({"transform":{"scale":{"x":0.5,"y":0.5,"z":0.5}},"pivot":{"position":{"x":1.0,"y":2.0,"z":3.0}}})", "cursor"},
        {"no cursor", {{"torvik3", Json::array()}}, R"({"transform":{"scale":{"x":0.5,"y":0.5,"z":0.5}}})",
         "workspace origin"},
        {"first lacks z",
         {{"torvik3", {{{"state", {{"cursor_position", {{"x", 1}, {"y", 2}}}}}},
                       {{"state", {{"cursor_position", {{"x", 1}, {"y", 2}, {"z", 3}}}}}}}}},
         R"({"transform":{"scale":{"x":0.5,"y":0.5,"z":0.5}}})", "workspace origin"},
    };
    for (const auto& c : cases) {
        hub_test::LogFile own_log;
        hub_test::WorkspaceStub fresh;
        fresh.settings({{"experimentalUiVisible", true}});
        fresh.stub.route("/devices?session=7", 200, c.devices.dump());
        fresh.sessions({{7, "app.x", {"04A1"}}});
        fresh.stub.route("/torvik3", 200, "{}");
        ASSERT_TRUE(fresh.invoke("apply_workspace_scale", {{"devicePath", "torvik3#04A1"}, {"scale", 0.5}})) << c.label;
        EXPECT_EQ(fresh.sent("/torvik3"), Strings{"PATCH /torvik3/04A1/state/transform?session=7 " + c.body}) << c.label;
        EXPECT_TRUE(own_log.has("[workspace-scale] session 7 <- scale 0.5 about the " + std::string(c.about))) << c.label;
    }
}

TEST_F(WorkspaceTransform, TheRecenterReleasesTheFreezeFirstAndKeepsTheViewCentreInPlace) {
    // Retries once after 250 ms on the injected clock; still frozen: one warning.
    std::vector<std::chrono::milliseconds> waits;
    int releases = 0;
    wt::FreezeRelease stuck{[&]() -> device_manager::framework::Task<std::size_t> {
                                ++releases;
                                co_return 1;
                            },
                            [&](std::chrono::milliseconds d) -> device_manager::framework::Task<void> {
                                waits.push_back(d);
                                co_return;
                            }};
    ws.sessions({});
    ws.stub.route("/3.1/devices", 200, R"({"torvik3":[]})");
    ASSERT_TRUE(done(wt::reset_workspace_scale("torvik3#04A1", stuck)));
    EXPECT_EQ(releases, 2);
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(250)}));
    EXPECT_EQ(log.count("[pie-freeze] release before recenter did not land; the close retries it"), 1u);
    EXPECT_TRUE(ws.sent("/torvik3").empty()) << "no navigation session: nothing written";
    EXPECT_TRUE(ws.sent("/*torvik").empty()) << "nor any arm data read";
}

TEST_F(WorkspaceTransform, SculptingSessionsRecenterAboutTheModelsViewCentreAndFailedReadsWriteScaleOne) {
    ws.sessions({{7, "com.geomagic.freeform", {"04A1"}}, {6, "com.geomagic.freeform", {"04A1"}}});
    ws.stub.route("/torvik3/04A1/state/transform?session=7", [](const StubService::Request& r) {
        if (r.method == "GET") return StubServer::json(200, R"({"data":{"transform":{"scale":{"x":2,"y":3,"z":4}}}})");
        return StubServer::json(200, "{}");
    });
    ws.stub.route("/torvik3/04A1/state/transform?session=6", [](const StubService::Request& r) {
        if (r.method == "GET") return StubServer::json(200, "nope");
        return StubServer::json(200, "{}");
    });
    ASSERT_TRUE(done(wt::reset_workspace_scale("torvik3#04A1", released)));
    const auto patches = ws.sent("/torvik3");
    ASSERT_EQ(patches.size(), 4u);
    // C = (0.0117, 0.0755, 0.105), s = 2, no rotation: P = -C.
    const auto body7 = Json::parse(patches[1].substr(patches[1].find('{')));
    EXPECT_EQ(body7["transform"]["scale"], (Json{{"x", 2.0}, {"y", 2.0}, {"z", 2.0}}));
    EXPECT_NEAR(body7["transform"]["position"]["x"].get<double>(), -0.0117, 1e-12);
    EXPECT_NEAR(body7["transform"]["position"]["z"].get<double>(), -0.105, 1e-12);
    const auto body6 = Json::parse(patches[3].substr(patches[3].find('{')));
    EXPECT_EQ(body6["transform"]["scale"], (Json{{"x", 1.0}, {"y", 1.0}, {"z", 1.0}}));
    EXPECT_NEAR(body6["transform"]["position"]["y"].get<double>(), 0.0, 1e-12);
    EXPECT_TRUE(ws.sent("/*torvik").empty()) << "no device-scope mount read for sculpting sessions";
}

TEST_F(WorkspaceTransform, OtherSessionsRecenterAboutTheirMountsCentreOrTheOrigin) {
    ws.sessions({{7, "app.x", {"04A1"}}});
    ws.stub.route("/3.1/devices", 200, R"({"torvik3":[{"device_id":"04A1","config":{"device_type":"torvik3","handedness":"right"}}]})");
    ws.stub.route("/*torvik/04A1/config/mount", 404, R"({"ok":false,"error":"none"})", "Not Found");
    ws.stub.route("/torvik3/04A1/config/mount", 200, R"({"ok":true,"data":{"transform":{}}})");
    ws.stub.route("/torvik3/04A1/config/basis", 200, R"({"ok":true,"data":{"permutation":"XYZ"}})");
    ws.stub.route("/torvik3/04A1/state/transform", [](const StubService::Request& r) {
        if (r.method == "GET") return StubServer::json(200, R"({"data":{"transform":{"scale":{"x":2,"y":2,"z":2}}}})");
        return StubServer::json(200, "{}");
    });
    ASSERT_TRUE(done(wt::reset_workspace_scale("torvik3#04A1", released)));
    const auto patches = ws.sent("/torvik3/04A1/state");
    ASSERT_EQ(patches.size(), 2u);
    const auto body = Json::parse(patches[1].substr(patches[1].find('{')));
    const auto c = device_manager::service::recenter::recenter_center({}, "XYZ", {0, 0, 0, 1}, "torvik3", "right");
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(body["transform"]["position"][std::string(1, char('x' + i))].get<double>(), -c[i], 1e-12);
    EXPECT_TRUE(log.has("[workspace-scale] no device-scope mount for torvik3#04A1 (HTTP 404: none); R_d = identity"));
}

}  // namespace
