// The session commands invoked from the main page's script on the real
// service (its host program over the built library) with a simulated arm and
// real sessions of several profiles: the list the page gets, and the saved
// settings carried into each live session of a profile.
#include "service/service_gui.hpp"

#include <mutex>

#include "service/service_session_commands.hpp"
#include "service/service_session_settings.hpp"
#include "service/service_session_store.hpp"
#include "support/fake_app.hpp"
#include "support/json_content.hpp"

namespace {

namespace st = device_manager::service::service_session_store;
namespace live = device_manager::service::service_session_settings;
using Json = device_manager::ordered_json;
using hub_test::Session;

class SessionsGui : public hub_test::ServiceGui<> {
protected:
    void SetUp() override {
        ServiceGui::SetUp();
        if (IsSkipped()) return;
        static std::once_flag registered;
        std::call_once(registered, [] { st::register_session_commands(app->commands(), *app); });
        ASSERT_TRUE(arm_ready()) << host.log();
        ASSERT_NO_FATAL_FAILURE(learn_version());
        ASSERT_FALSE(managed->manager.version.empty());
    }
    // The session's own value of one configuration route.
    Json session_config(const std::string& route, const std::string& session) {
        return session_read("config/" + route, session);
    }
};

TEST_F(SessionsGui, ThePageListsTheApplicationsNewestFirst) {
    Session older(host.ports.ws, "e2e.app");
    Session hid(host.ports.ws, "co.korva.hub::hid");
    Session demo(host.ports.ws, "co.korva.hub::demo-cube");
    Session newer(host.ports.ws, "e2e.app");
    for (const auto* s : {&older, &hid, &demo, &newer}) ASSERT_FALSE(s->id.empty());

    const auto active = invoke("get_active_sessions");
    ASSERT_TRUE(active.contains("ok")) << active.dump();
    EXPECT_EQ(hub_test::content(active["ok"]), hub_test::content((Json::array({{{"session_id", newer.id}, {"profile_name", "e2e.app"}},
                                          {{"session_id", demo.id}, {"profile_name", "co.korva.hub::demo-cube"}},
                                          {{"session_id", older.id}, {"profile_name", "e2e.app"}}}))));
    EXPECT_EQ(invoke("is_active_freeform_session")["ok"], false);
    {
        Session freeform(host.ports.ws, "com.geomagic.freeform:2026.1");
        EXPECT_EQ(invoke("is_active_freeform_session")["ok"], true);
    }
    // The service lists a closed session until its port has handled the close.
    EXPECT_TRUE(hub_test::eventually([&] { return run(live::find_active_force_sessions()).size() == 3u; }));
}

TEST_F(SessionsGui, SavedSettingsReachEveryLiveSessionOfTheProfileAndClearReturnsThem) {
    Session a(host.ports.ws, "e2e.app");
    Session b(host.ports.ws, "e2e.app");
    Session other(host.ports.ws, "e2e.other");
    const Json device_damping = session_config("filters/damping", other.id);
    ASSERT_EQ(device_damping.value("scalar", -1.0), 0.0) << device_damping.dump();

    const Json target = {{"profile", "e2e.app"}, {"devicePath", "torvik3#04A1"}};
    Json save = target;
    save["settings"] = {{"basis", {{"permutation", "XZ-Y"}}}, {"damping", {{"scalar", 0.5}}}};
    ASSERT_EQ(invoke("save_session_device_settings", save), Json({{"ok", nullptr}}));
    for (const auto* s : {&a, &b}) {
        EXPECT_EQ(session_config("basis", s->id).value("permutation", ""), "XZ-Y") << s->id;
        EXPECT_EQ(session_config("filters/damping", s->id).value("scalar", 0.0), 0.5) << s->id;
    }
    EXPECT_EQ(session_config("basis", other.id).value("permutation", ""), "XYZ") << "another profile keeps its own";
    EXPECT_EQ(hub_test::content(invoke("get_session_device_settings", target)["ok"]),
              hub_test::content(Json::parse(R"({"basis":{"permutation":"XZ-Y"},"damping":{"scalar":0.5}})")));

    Json patch = target;
    patch["patch"] = {{"mount", {{"position", {{"x", 0.01}, {"y", 0}, {"z", 0}}}}}};
    ASSERT_EQ(invoke("patch_session_device_settings", patch), Json({{"ok", nullptr}}));
    EXPECT_EQ(invoke("get_session_device_settings", target)["ok"].contains("preset"), false)
        << "a mount replaces the preset";
    for (const auto* s : {&a, &b})
        EXPECT_NEAR(session_config("mount", s->id)["transform"]["position"]["x"].get<double>(), 0.01, 1e-6) << s->id;

    Json clear = target;
    clear["fields"] = {"damping"};
    ASSERT_EQ(invoke("clear_session_device_settings", clear), Json({{"ok", nullptr}}));
    for (const auto* s : {&a, &b}) {
        EXPECT_EQ(session_config("filters/damping", s->id).value("scalar", -1.0), 0.0) << s->id;
        EXPECT_EQ(session_config("basis", s->id).value("permutation", ""), "XZ-Y") << "left alone: " << s->id;
    }

    Json wrong = target;
    wrong["fields"] = "damping";
    EXPECT_TRUE(invoke("clear_session_device_settings", wrong).contains("error"));
    EXPECT_EQ(invoke("delete_session_device_settings", target), Json({{"ok", nullptr}}));
    EXPECT_EQ(invoke("get_session_device_settings", target)["ok"], nullptr);
    EXPECT_EQ(invoke("get_merged_session_device_settings", target)["ok"], nullptr);
}

TEST_F(SessionsGui, ANewSessionOfTheProfileGetsTheSettingsReplayed) {
    ASSERT_EQ(invoke("save_session_device_settings", {{"profile", "__global__"}, {"devicePath", "torvik3#04A1"},
                                                      {"settings", {{"damping", {{"scalar", 0.25}}}}}}),
              Json({{"ok", nullptr}}));
    // Stored as the file would hold it, without the save's acknowledgement.
    ASSERT_TRUE(run(st::update_devices_map(*app, [](Json& devices) {
        devices["torvik3#04A1"]["profiles"]["e2e.app"] = {{"mount", {{"rotation", {{"x", 0}, {"y", 0}, {"z", 1}, {"w", 0}}}}}};
        return device_manager::framework::Done(std::monostate{});
    })));

    std::mutex mutex;
    std::vector<std::string> notes;
    const auto replay = [&](const std::string& profile, const std::string& session) {
        run([](std::string profile, std::string session, std::mutex* m, std::vector<std::string>* notes)
                -> device_manager::framework::Task<bool> {
            auto replaying = st::replay_session_device_settings(*app, profile, session, [m, notes](std::string t, std::string) {
                std::lock_guard lock(*m);
                notes->push_back(std::move(t));
            });
            co_await std::move(replaying);
            co_return true;
        }(profile, session, &mutex, &notes));
    };
    Session first(host.ports.ws, "e2e.app");
    replay("e2e.app", first.id);
    EXPECT_EQ(session_config("filters/damping", first.id).value("scalar", 0.0), 0.25);
    const auto mount = session_config("mount", first.id);
    EXPECT_NEAR(std::abs(mount["transform"]["rotation"]["z"].get<double>()), 1.0, 1e-6) << mount.dump();
    Session second(host.ports.ws, "e2e.app");
    replay("e2e.app", second.id);
    Session hid(host.ports.ws, "co.korva.hub::hid");
    replay("co.korva.hub::hid", hid.id);
    EXPECT_EQ(session_config("filters/damping", second.id).value("scalar", 0.0), 0.25);
    // The simulated arm reports no orientation mode and no device mount: nothing to warn about.
    EXPECT_FALSE(log->has("[session-settings] e2e.app replays a saved mount.rotation"));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(notes.empty());
}

}  // namespace
