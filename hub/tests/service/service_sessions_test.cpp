// The live session list, the settings replay and the session settings
// commands against a loopback stand-in of the service, with the store as a
// real file.
#include <cstring>
#include <fstream>
#include <map>
#include <iterator>

#include <gtest/gtest.h>

#include "service/service_session_commands.hpp"
#include "service/service_session_settings.hpp"
#include "service/service_session_store.hpp"
#include "support/log_file.hpp"
#include "support/stub_service.hpp"

namespace {

namespace live = device_manager::service::service_session_settings;
namespace st = device_manager::service::service_session_store;
namespace mg = device_manager::service::service_management;
namespace sj = device_manager::service_json;
using Json = device_manager::ordered_json;
using Ids = std::vector<std::string>;
using Targets = std::vector<std::string>;

std::string sessions_body(const Json& sessions) { return Json{{"data", {{"sessions", sessions}}}}.dump(); }

class Sessions : public ::testing::Test {
protected:
    Sessions() { st::register_session_commands(stub.commands, app()); }
    hub_test::FakeApp& app() { return stub.rig.app; }
    std::filesystem::path file() { return app().data() / "device-settings.json"; }
    void write_store(const std::string& devices) {
        std::ofstream(file(), std::ios::binary) << Json{{"schema_version", 3}, {"devices", Json::parse(devices)}}.dump();
    }
    Json devices_on_disk() {
        std::ifstream in(file(), std::ios::binary);
        return Json::parse(std::string(std::istreambuf_iterator<char>(in), {}))["devices"];
    }
    // Sessions of the stand-in, as the service writes them.
    void serve_sessions(const std::vector<std::pair<int, std::string>>& sessions) {
        Json list = Json::array();
        for (const auto& [id, profile] : sessions)
            list.push_back({{"session_id", id}, {"config", {{"profile", {{"name", profile}}}}}});
        stub.route("/sessions", 200, sessions_body(list));
    }
    // The configuration routes: {"ok":true}, or what `answer_config` set for one target.
    void serve_config() {
        stub.route("/torvik3", [this](const hub_test::StubService::Request& r) {
            std::string target = r.target;
            for (const char* tail : {"&experimental=true", "&preview=true", "?preview=true"})
                if (target.ends_with(tail)) target.erase(target.size() - std::strlen(tail));
            std::lock_guard lock(config_mutex);
            const auto it = config_answers.find(target);
            if (it == config_answers.end()) return hub_test::StubServer::json(200, R"({"ok":true})");
            return hub_test::StubServer::json(it->second.status, it->second.body, it->second.reason);
        });
    }
    void answer_config(std::string target, int status, std::string body, std::string reason = "OK") {
        std::lock_guard lock(config_mutex);
        config_answers[std::move(target)] = {status, std::move(body), std::move(reason)};
    }
    // Every request but the session list reads.
    Targets sent() {
        Targets out;
        for (const auto& t : stub.targets())
            if (t != "GET /sessions") out.push_back(t);
        return out;
    }
    Json acks() {
        auto settings = app().stores().load("settings.json");
        const auto v = settings ? (*settings)->get("savedMountRotationAck") : std::nullopt;
        return v.value_or(Json());
    }
    device_manager::framework::Answer invoke(const std::string& name, Json args) { return stub.invoke(name, std::move(args)); }

    struct Canned {
        int status;
        std::string body, reason;
    };
    std::mutex config_mutex;
    std::map<std::string, Canned> config_answers;
    hub_test::LogFile log;
    hub_test::StubService stub;
};

TEST_F(Sessions, ListsOrderedAndFiltered) {
    stub.route("/sessions", 200, sessions_body(Json::parse(R"([
        {"session_id":9,"config":{"profile":{"name":"co.korva.hub::hid"},"started_time":"2026-03-01 10:20:30.9"}},
        {"session_id":12,"config":{"profile":{"name":"co.korva.hub::demo-cube"}}},
        {"session_id":3,"config":{"profile":{"name":"co.korva.hub:"},"started_time":"2026-03-01T10:20:30.5"}},
        {"session_id":4,"config":{"profile":{"name":"co.korva.hub::pie-grip-stream"},"started_time":"2026-03-01 10:20:30.123"}},
        {"session_id":"5","config":{"profile":{"name":"app"}}},
        {"session_id":7,"config":{}}])")));
    const auto list = app().run(live::try_fetch_sessions());
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(*list, (live::SessionList{{"9", "co.korva.hub::hid"}, {"3", "co.korva.hub:"},
                                        {"4", "co.korva.hub::pie-grip-stream"}, {"12", "co.korva.hub::demo-cube"},
                                        {"7", "default"}}));
    const auto active = invoke("get_active_sessions", Json::object());
    ASSERT_TRUE(active) << active.error();
    EXPECT_EQ(active->dump(), R"([{"session_id":"3","profile_name":"co.korva.hub:"},)"
                              R"({"session_id":"12","profile_name":"co.korva.hub::demo-cube"},{"session_id":"7","profile_name":"default"}])");
    EXPECT_EQ(invoke("is_active_freeform_session", Json::object()).value(), false);
    EXPECT_EQ(app().run(live::find_active_force_sessions()), (Ids{"12", "3", "7"}));
    EXPECT_EQ(app().run(live::find_sessions_by_profile("default")), Ids{"7"});
    EXPECT_EQ(app().run(live::navigation_targets()), Ids{"3"});
}

TEST_F(Sessions, FreeformAndProfilesMatchedExactly) {
    serve_sessions({{1, "unity"}, {2, "com.geomagic.freeform:2026.1"}, {3, "co.korva.hub::viz-viz[1]"}});
    EXPECT_EQ(invoke("is_active_freeform_session", Json::object()).value(), true);
    EXPECT_TRUE(app().run(live::find_sessions_by_profile("Unity")).empty());
    EXPECT_EQ(app().run(live::navigation_targets()), Ids{"2"});
    EXPECT_EQ(app().run(live::navigation_client_targets()), Ids{"2"});
}

TEST_F(Sessions, FailuresOfTheList) {
    stub.route("/sessions", 500, "boom", "Internal Server Error");
    const auto failed = app().run(live::try_fetch_sessions());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "GET /sessions → HTTP 500 Internal Server Error: boom");
    EXPECT_TRUE(app().run(live::fetch_sessions()).empty());
    EXPECT_EQ(invoke("is_active_freeform_session", Json::object()).error(), failed.error());
    // The force list reads the body whatever the status.
    EXPECT_TRUE(app().run(live::find_active_force_sessions()).empty());
}

TEST_F(Sessions, NotJsonFailsWithTheReadersText) {
    stub.route("/sessions", 200, "{\"data\":");
    const auto failed = app().run(live::try_fetch_sessions());
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().empty());
    EXPECT_EQ(invoke("get_active_sessions", Json::object()).value(), Json::array());
}

TEST_F(Sessions, ServiceDown) {
    stub.rig.manager().config.http_port = hub_test::closed_port();
    EXPECT_EQ(invoke("is_active_freeform_session", Json::object()).error(), "couldn't reach the service");
    EXPECT_EQ(invoke("get_active_sessions", Json::object()).value(), Json::array());
    EXPECT_TRUE(log.has("[session-settings] GET /sessions transport error: ")) << log.text();
    EXPECT_TRUE(app().run(live::snapshot_device_paths("7")).empty());
    EXPECT_TRUE(app().run(live::find_active_force_sessions()).empty());
}

TEST_F(Sessions, SessionIdsStayOneQueryValue) {
    stub.route("/devices", 200, R"({"torvik3":[{"device_id":"04A1"}]})");
    EXPECT_EQ(app().run(live::snapshot_device_paths("7&session=9")), Ids{"torvik3#04A1"});
    EXPECT_EQ(app().run(live::snapshot_device_paths("7 #x")), Ids{"torvik3#04A1"});
    EXPECT_EQ(stub.targets(), (Targets{"GET /devices?session=7%26session%3D9", "GET /devices?session=7%20%23x"}));
}

// ---- the store commands ------------------------------------------------------------

TEST_F(Sessions, PatchMergesExcludesSanitizesAndSendsThePatch) {
    serve_sessions({{8, "app.x"}, {5, "app.y"}, {4, "app.x"}});
    serve_config();
    write_store(R"({"torvik3#04A1":{"profiles":{"app.x":{"mount":{"position":{"x":1,"y":2,"z":3}},"damping":{"scalar":0.5}}}}})");
    const auto patched = invoke("patch_session_device_settings",
                                {{"profile", "app.x"}, {"devicePath", "torvik3#04A1"},
                                 {"patch", {{"preset", "arm_front"}, {"mount", nullptr}}}});
    ASSERT_TRUE(patched) << patched.error();
    EXPECT_EQ(*patched, nullptr);
    EXPECT_EQ(devices_on_disk()["torvik3#04A1"]["profiles"]["app.x"],
              Json::parse(R"({"damping":{"scalar":0.5},"preset":"arm_front"})"));
    EXPECT_EQ(sent(), (Targets{"POST /torvik3/04A1/config/preset?session=8", "POST /torvik3/04A1/config/preset?session=4"}));
    EXPECT_TRUE(log.has("devices: patched torvik3#04A1 profile app.x"));

    const Json scaled = {{"mount", {{"scale", {{"x", 0.01}, {"y", -20}, {"z", 1}}}}}, {"preset", "arm_side"}};
    ASSERT_TRUE(invoke("patch_session_device_settings",
                       {{"profile", "app.x"}, {"devicePath", "torvik3#04A1"}, {"patch", scaled}}));
    EXPECT_EQ(devices_on_disk()["torvik3#04A1"]["profiles"]["app.x"],
              Json::parse(R"({"damping":{"scalar":0.5},"mount":{"scale":{"x":0.1,"y":10.0,"z":1.0}}})"));

    ASSERT_TRUE(invoke("patch_session_device_settings", {{"profile", "app.x"}, {"devicePath", "torvik3#04A1"},
                                                         {"patch", Json::object()},
                                                         {"removeFields", {"mount.scale", "damping", "bogus"}}}));
    EXPECT_TRUE(log.has("devices: ignoring unknown field bogus"));
    EXPECT_EQ(devices_on_disk(), Json::object()) << "the profile, then profiles, then the entry went";
}

TEST_F(Sessions, PatchScaleNotFiniteIsOne) {
    serve_sessions({});
    sj::SessionDeviceSettings patch;
    patch.mount = sj::MountTransform{std::nullopt, std::nullopt, sj::Vec3{std::numeric_limits<double>::quiet_NaN(), 0.01, -20}};
    ASSERT_TRUE(app().run(st::patch_session_device_settings(app(), "app.x", "torvik3#04A1", patch)));
    EXPECT_EQ(devices_on_disk()["torvik3#04A1"]["profiles"]["app.x"]["mount"]["scale"],
              Json::parse(R"({"x":1.0,"y":0.1,"z":10.0})"));
}

TEST_F(Sessions, ArgumentsAreChecked) {
    const std::pair<const char*, Json> cases[] = {
        {"patch_session_device_settings", {{"profile", "p"}, {"devicePath", "d"}, {"patch", {{"preset", 5}}}}},
        {"patch_session_device_settings", {{"profile", "p"}, {"devicePath", "d"}, {"patch", {}}, {"removeFields", "mount"}}},
        {"patch_session_device_settings", {{"profile", "p"}, {"devicePath", "d"}, {"patch", {}}, {"removeFields", {"mount", 3}}}},
        {"clear_session_device_settings", {{"profile", "p"}, {"devicePath", "d"}, {"fields", {{"a", 1}}}}},
        {"clear_session_device_settings", {{"profile", "p"}, {"devicePath", "d"}, {"liveProfile", 7}}},
        {"save_session_device_settings", {{"profile", "p"}, {"devicePath", "d"}}},
        {"delete_session_device_settings", {{"profile", "p"}}},
        {"get_session_device_settings", {{"profile", 1}, {"devicePath", "d"}}},
    };
    for (const auto& [name, args] : cases) {
        const auto r = invoke(name, args);
        ASSERT_FALSE(r) << name << " " << args.dump();
        EXPECT_TRUE(r.error().starts_with("invalid args `")) << r.error();
    }
    EXPECT_EQ(invoke("clear_session_device_settings", {{"profile", "p"}, {"devicePath", "d"}, {"fields", {"mount", 3}}}).error(),
              "invalid args `fields` for command `clear_session_device_settings`: invalid type: an integer, expected a string");
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_TRUE(stub.requests().empty());
}

TEST_F(Sessions, GetMergedAndDelete) {
    write_store(R"({"torvik3#04A1":{"profiles":{"__global__":{"damping":{"scalar":0.5}},"bad":{"preset":5}}}})");
    const Json args = {{"profile", "app.x"}, {"devicePath", "torvik3#04A1"}};
    EXPECT_EQ(invoke("get_session_device_settings", args).value(), nullptr);
    EXPECT_EQ(invoke("get_merged_session_device_settings", args).value(), Json::parse(R"({"damping":{"scalar":0.5}})"));
    EXPECT_EQ(invoke("get_session_device_settings", {{"profile", "x"}, {"devicePath", "torvik3#0000"}}).value(), nullptr);
    EXPECT_FALSE(invoke("get_session_device_settings", {{"profile", "bad"}, {"devicePath", "torvik3#04A1"}}));
    EXPECT_FALSE(invoke("patch_session_device_settings",
                        {{"profile", "bad"}, {"devicePath", "torvik3#04A1"}, {"patch", {{"preset", "a"}}}}));
    EXPECT_EQ(devices_on_disk()["torvik3#04A1"]["profiles"]["bad"], Json::parse(R"({"preset":5})"));

    EXPECT_EQ(invoke("delete_session_device_settings", args).value(), nullptr) << "nothing to delete still writes";
    EXPECT_EQ(invoke("delete_session_device_settings", {{"profile", "bad"}, {"devicePath", "torvik3#04A1"}}).value(), nullptr);
    EXPECT_TRUE(log.has("devices: deleted torvik3#04A1 profile bad"));
    EXPECT_EQ(invoke("delete_session_device_settings", {{"profile", "__global__"}, {"devicePath", "torvik3#04A1"}}).value(),
              nullptr);
    EXPECT_EQ(devices_on_disk(), Json::object());
    EXPECT_TRUE(stub.requests().empty()) << "live sessions are not touched";
}

TEST_F(Sessions, SaveStoresTheRecordWholeAndSendsIt) {
    serve_sessions({{3, "app.x"}});
    serve_config();
    write_store(R"({"torvik3#04A1":{"profiles":{"app.x":{"damping":{"scalar":0.5}}}}})");
    ASSERT_TRUE(invoke("save_session_device_settings",
                       {{"profile", "app.x"}, {"devicePath", "torvik3#04A1"}, {"settings", {{"basis", {{"permutation", "XZY"}}}}}}));
    EXPECT_EQ(devices_on_disk()["torvik3#04A1"]["profiles"]["app.x"], Json::parse(R"({"basis":{"permutation":"XZY"}})"));
    EXPECT_EQ(sent(), Targets{"POST /torvik3/04A1/config/basis?session=3"});
    EXPECT_TRUE(log.has("devices: saved torvik3#04A1 profile app.x"));

    ASSERT_TRUE(invoke("save_session_device_settings",
                       {{"profile", "app.x"}, {"devicePath", "torvik3#04A1"}, {"settings", Json::object()}}));
    EXPECT_EQ(devices_on_disk()["torvik3#04A1"]["profiles"]["app.x"], Json::object());
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(Sessions, AFailedWriteAnswersItsErrorAndSendsNothing) {
    serve_sessions({{3, "app.x"}});
    write_store(R"({"torvik3#04A1":{"profiles":{"app.x":{"preset":"arm_front"}}}})");
    ASSERT_EQ(app().run(st::read_devices_map(app())).size(), 1u);
    // The store is held in memory: a directory where its file was makes the save fail.
    std::filesystem::remove(file());
    std::filesystem::create_directory(file());
    std::filesystem::create_directory(file() / "keep");
    const Json target = {{"profile", "app.x"}, {"devicePath", "torvik3#04A1"}};
    const Json calls[] = {
        {{"name", "save_session_device_settings"}, {"extra", {{"settings", {{"preset", "x"}}}}}},
        {{"name", "clear_session_device_settings"}, {"extra", Json::object()}},
        {{"name", "patch_session_device_settings"}, {"extra", {{"patch", {{"preset", "x"}}}}}},
        {{"name", "delete_session_device_settings"}, {"extra", Json::object()}},
    };
    for (const auto& c : calls) {
        Json args = target;
        args.update(c["extra"]);
        const auto r = invoke(c["name"], args);
        ASSERT_FALSE(r) << c.dump();
        EXPECT_FALSE(r.error().empty());
    }
    EXPECT_TRUE(stub.requests().empty());
}

class Clear : public Sessions {
protected:
    Clear() {
        serve_sessions({{8, "app.x"}, {6, "X"}, {4, "app.x"}});
        serve_config();
        write_store(R"({"torvik3#04A1":{"profiles":{"__global__":{"preset":"arm_front"},"app.x":{"mount":{"position":{"x":1,"y":2,"z":3},"rotation":{"w":0,"x":0,"y":0,"z":1}},"shared_workspace_transform":true}}}})");
    }
    device_manager::framework::Answer clear(Json extra) {
        Json args = {{"profile", "app.x"}, {"devicePath", "torvik3#04A1"}};
        args.update(extra);
        return invoke("clear_session_device_settings", args);
    }
};

TEST_F(Clear, AnEmptyListWritesTheFileUnchangedAndSendsNothing) {
    const auto before = devices_on_disk();
    ASSERT_TRUE(clear({{"fields", Json::array()}}));
    EXPECT_EQ(devices_on_disk(), before);
    EXPECT_TRUE(log.has("devices: cleared torvik3#04A1 profile app.x ()"));
    EXPECT_TRUE(stub.requests().empty());
}

TEST_F(Clear, OneMountPartResetsTheMountAndReappliesTheRest) {
    ASSERT_TRUE(clear({{"fields", {"mount.rotation"}}}));
    EXPECT_EQ(devices_on_disk()["torvik3#04A1"]["profiles"]["app.x"]["mount"],
              Json::parse(R"({"position":{"x":1.0,"y":2.0,"z":3.0}})"));
    EXPECT_TRUE(log.has("devices: cleared torvik3#04A1 profile app.x (mount.rotation)"));
    EXPECT_EQ(sent(), (Targets{"DELETE /torvik3/04A1/config/mount?session=8", "DELETE /torvik3/04A1/config/mount?session=4",
                               "POST /torvik3/04A1/config/preset?session=8", "PATCH /torvik3/04A1/config/mount?session=8",
                               "POST /torvik3/04A1/config/preset?session=4", "PATCH /torvik3/04A1/config/mount?session=4"}));
}

TEST_F(Clear, AllFieldsOnTheSessionsOfTheLiveProfile) {
    ASSERT_TRUE(clear({{"liveProfile", "X"}}));
    EXPECT_FALSE(devices_on_disk()["torvik3#04A1"]["profiles"].contains("app.x"));
    EXPECT_TRUE(log.has("devices: cleared torvik3#04A1 profile app.x (all fields)"));
    Targets want;
    for (const char* route : {"basis", "preset", "mount", "filters/damping", "filters/force_gate", "filters/force_scale"})
        want.push_back(std::string("DELETE /torvik3/04A1/config/") + route + "?session=6");
    want.push_back("POST /torvik3/04A1/config/preset?session=6");  // what "__global__" keeps
    EXPECT_EQ(sent(), want);
}

TEST_F(Clear, FieldsWithoutAResetTargetSendNothing) {
    ASSERT_TRUE(clear({{"fields", {"shared_workspace_transform", "bogus"}}}));
    EXPECT_FALSE(devices_on_disk()["torvik3#04A1"]["profiles"]["app.x"].contains("shared_workspace_transform"));
    EXPECT_TRUE(stub.requests().empty());
}

TEST_F(Clear, ARejectedDeleteIsLoggedAndTheRestStillGoesOut) {
    answer_config("/torvik3/04A1/config/basis?session=8", 404, R"({"ok":false,"error":"gone"})", "Not Found");
    ASSERT_TRUE(clear({{"fields", {"basis", "damping"}}, {"liveProfile", "app.x"}}));
    EXPECT_EQ(log.count("devices: reset torvik3/04A1/config/basis?session=8 rejected (HTTP 404 Not Found): "
                        R"({"ok":false,"error":"gone"})"),
              1u);
    EXPECT_EQ(sent(), (Targets{"DELETE /torvik3/04A1/config/basis?session=8",
                               "DELETE /torvik3/04A1/config/filters/damping?session=8",
                               "DELETE /torvik3/04A1/config/basis?session=4",
                               "DELETE /torvik3/04A1/config/filters/damping?session=4"}));
}

TEST_F(Clear, StoredPathsStayOneSegmentEach) {
    app().run(st::reset_session_device_config("app.x", "torvik3/..#a?b&session=9", Ids{"basis"}));
    EXPECT_EQ(sent(), (Targets{"DELETE /torvik3%2F../a%3Fb%26session%3D9/config/basis?session=8",
                               "DELETE /torvik3%2F../a%3Fb%26session%3D9/config/basis?session=4"}));
}

// ---- the replay ------------------------------------------------------------------------

class Replay : public Sessions {
protected:
    Replay() {
        serve_config();
        stub.rig.manager().version = "3.5.9";
    }
    void replay(const std::string& profile, const std::string& session = "7") {
        app().run(st::replay_session_device_settings(app(), profile, session, [this](std::string title, std::string body) {
            std::lock_guard lock(mutex);
            notes.emplace_back(std::move(title), std::move(body));
        }));
    }
    void mounted_device(const std::string& trigger_mode) {
        answer_config("/torvik3/04A1/config/body_orientation", 200,
                   Json{{"ok", true}, {"data", {{"trigger_mode", trigger_mode}}}}.dump());
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> notes;
};

TEST_F(Replay, GlobalUnderTheProfileInOneApply) {
    write_store(R"({"torvik3#04A1":{"profiles":{"__global__":{"damping":{"scalar":0.5}},"app.x":{"force_gate":{"gain":0.25}}}},"torvik3#04A2":{"profiles":{"__global__":{"preset":"arm_front"}}}})");
    replay("co.korva.hub::hid");
    EXPECT_TRUE(stub.requests().empty());
    replay("co.korva.hub::demo-cube");
    replay("app.x");
    EXPECT_EQ(sent(), (Targets{"POST /torvik3/04A1/config/filters/damping?session=7",
                               "POST /torvik3/04A2/config/preset?session=7",
                               "POST /torvik3/04A1/config/filters/damping?session=7",
                               "POST /torvik3/04A1/config/filters/force_gate?session=7",
                               "POST /torvik3/04A2/config/preset?session=7"}));
    EXPECT_TRUE(log.has("devices: replaying 2 device(s) for app.x on session 7"));
}

TEST_F(Replay, TheSavedRotationWarningOnce) {
    mounted_device("inkwell");
    write_store(R"({"torvik3#04A1":{"profiles":{"app.x":{"mount":{"rotation":{"x":0,"y":0,"z":1,"w":0}}}}}})");
    replay("app.x");
    replay("app.x", "8");
    const std::string line =
        "[session-settings] app.x replays a saved mount.rotation on torvik3#04A1 over an active device mount: the two "
        "rotations compose";
    EXPECT_EQ(log.count(line), 1u);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].first, "Mount rotation");
    EXPECT_TRUE(notes[0].second.starts_with("A saved profile rotation now adds to the device mount rotation."));
    EXPECT_EQ(acks(), Json::parse(R"({"torvik3#04A1|app.x":"warned"})"));
}

TEST_F(Replay, NoWarningOnOlderServicesOrAfterTheRotationWasSaved) {
    mounted_device("sensor");
    write_store(R"({"torvik3#04A1":{"profiles":{"__global__":{"mount":{"rotation":{"x":1,"y":0,"z":0,"w":0}}}}}})");
    stub.rig.manager().version = "3.5.5";
    replay("app.x");
    EXPECT_EQ(sent(), Targets{"PATCH /torvik3/04A1/config/mount?session=7"}) << "no device reads before 3.5.6";
    EXPECT_TRUE(notes.empty());
    stub.rig.manager().version = "3.5.9";
    serve_sessions({});
    sj::SessionDeviceSettings rotated;
    rotated.mount = sj::MountTransform{std::nullopt, sj::Quat{1, 0, 0, 0}, std::nullopt};
    ASSERT_TRUE(app().run(st::patch_session_device_settings(app(), "app.x", "torvik3#04A1", rotated)));
    replay("app.x");
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(acks(), Json::parse(R"({"torvik3#04A1|app.x":"saved"})"));
    EXPECT_FALSE(log.has("replays a saved mount.rotation"));
}

TEST_F(Replay, NotificationsOffStillLogsAndAcknowledges) {
    app().write_settings({{"notifications", false}, {"experimentalApiEnabled", true}});
    stub.rig.manager().version = "3.5.5";
    mounted_device("off");
    answer_config("/torvik3/04A1/config/mount?scope=device", 200,
               R"({"ok":true,"data":{"transform":{"rotation":{"x":0,"y":1,"z":0,"w":0}}}})");
    write_store(R"({"torvik3#04A1":{"profiles":{"__global__":{"mount":{"rotation":{"x":0,"y":1,"z":0,"w":0}}}}}})");
    replay("app.x");
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(log.count("[session-settings] __global__ replays a saved mount.rotation on torvik3#04A1"), 1u)
        << log.text();
    EXPECT_EQ(acks(), Json::parse(R"({"torvik3#04A1|__global__":"warned"})"));
}

}  // namespace

namespace {

TEST_F(Sessions, ReachableCentreReadsMountAndBasisOfTheSession) {
    answer_config("/torvik3/04A1/config/mount?session=7", 200,
                  R"({"ok":true,"data":{"transform":{"position":{"x":1,"y":0,"z":0},"scale":{"x":2,"y":2,"z":2}}}})");
    answer_config("/torvik3/04A1/config/basis?session=7", 200, R"({"ok":true,"data":{"permutation":"XYZ"}})");
    answer_config("/torvik3/04A1/config/basis?session=8", 200, R"({"ok":true,"data":{"permutation":5}})");
    answer_config("/torvik3/04A1/config/mount?session=8", 200, R"({"ok":true,"data":{}})");
    serve_config();
    const auto centre = app().run(st::session_reachable_center("torvik3#04A1", "7", "torvik3", "left", {0, 0, 0, 1}));
    ASSERT_TRUE(centre);
    EXPECT_NEAR((*centre)[0], 1 - 0.044, 1e-12);
    EXPECT_NEAR((*centre)[1], -0.33, 1e-12);
    EXPECT_NEAR((*centre)[2], 0.4, 1e-12);
    EXPECT_FALSE(app().run(st::session_reachable_center("torvik3#04A1", "8", "torvik3", "right", {0, 0, 0, 1})));
    answer_config("/torvik3/04A1/config/basis?session=7", 500, "down", "Internal Server Error");
    EXPECT_FALSE(app().run(st::session_reachable_center("torvik3#04A1", "7", "torvik3", "right", {0, 0, 0, 1})));
}

}  // namespace

namespace {

TEST_F(Sessions, EachListKeepsTheOptInOfTheSessionsItListsAndAFailureKeepsAll) {
    struct Reply {
        std::mutex mutex;
        int status = 200;
        std::string body, reason = "OK";
    };
    auto reply = std::make_shared<Reply>();
    stub.route("/sessions", [reply](const hub_test::StubService::Request&) {
        std::lock_guard lock(reply->mutex);
        return hub_test::StubServer::json(reply->status, reply->body, reply->reason);
    });
    const auto answer = [&](int status, std::string body) {
        std::lock_guard lock(reply->mutex);
        reply->status = status;
        reply->body = std::move(body);
        reply->reason = status == 200 ? "OK" : "Internal Server Error";
    };
    answer(200, R"({"ok":true})");
    for (const auto* id : {"5", "6", "7"}) ASSERT_TRUE(app().run(mg::ensure_session_experimental(id)));
    const auto opted = [] {
        auto ids = mg::opted_in_sessions_snapshot();
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    answer(200, sessions_body(Json::parse(R"([{"session_id":6},{"session_id":7}])")));
    ASSERT_TRUE(app().run(live::try_fetch_sessions()));
    EXPECT_EQ(opted(), (Ids{"6", "7"}));
    answer(500, "down");
    EXPECT_FALSE(app().run(live::try_fetch_sessions()));
    EXPECT_EQ(opted(), (Ids{"6", "7"}));
    for (const auto* body : {R"({"data":{"sessions":{}}})", "{}"}) {
        answer(200, body);
        ASSERT_TRUE(app().run(live::try_fetch_sessions()));
        EXPECT_TRUE(opted().empty()) << body;
    }
}

}  // namespace
