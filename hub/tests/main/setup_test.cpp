#include "main/setup.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "main/shell_state.hpp"
#include "support/fake_app.hpp"
#include "support/log_file.hpp"

namespace {

namespace dm = device_manager;
namespace sh = device_manager::shell;
namespace fw = device_manager::firmware::firmware_releases;
using Json = device_manager::ordered_json;

// A fake application with a main window, an autostart entry under a private
// configuration directory, and the shell's process-wide values reset.
class Setup : public ::testing::Test {
protected:
    void SetUp() override {
        dm::SETUP_COMPLETE = false;
        dm::CRASH_REPORTING_ENABLED = true;
        dm::tray_id::reset_for_test();
        const char* old = std::getenv("XDG_CONFIG_HOME");
        _old_config = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("XDG_CONFIG_HOME", (app.root() / "config").c_str(), 1);
        app.table = {main_window()};
        ASSERT_TRUE(app.create_window(app.table.front()));
        app.autostart_entry = dm::framework::Autostart{"co.korva.device-manager.desktop", "Korva Hub",
                                                        "/opt/korva hub/korva-device-manager", {"--autostarted"}};
        // Only the firmware case starts the load: its reading thread must end before the runtime.
        context.cache_dir = app.root() / "cache";
        context.tray_id = "co.korva.device-manager";
        context.apply_notifications = [this](dm::framework::AppHandle&, bool on) { notifications.push_back(on); };
        context.initialisers = {{"first", [this](dm::framework::AppHandle&) { ran.push_back("first"); }},
                                {"second", [this](dm::framework::AppHandle&) { ran.push_back("second"); }}};
    }
    void TearDown() override {
        if (_old_config) ::setenv("XDG_CONFIG_HOME", _old_config->c_str(), 1);
        else ::unsetenv("XDG_CONFIG_HOME");
        dm::tray_id::reset_for_test();
        dm::SETUP_COMPLETE = false;
        dm::CRASH_REPORTING_ENABLED = false;
    }
    static dm::framework::WindowConfig main_window() {
        dm::framework::WindowConfig c;
        c.label = "main";
        c.url = "index.html";
        return c;
    }
    std::filesystem::path entry() const { return app.root() / "config" / "autostart" / "co.korva.device-manager.desktop"; }
    bool main_visible() { return *app.is_visible("main"); }

    hub_test::LogFile log;
    hub_test::FakeApp app;
    sh::SetupContext context;
    std::vector<std::string> ran;
    std::vector<bool> notifications;

private:
    std::optional<std::string> _old_config;
};

TEST_F(Setup, AnEmptyStoreStartsEverythingWithTheDefaults) {
    app.write_settings(Json::object());
    context.args = {"korva-device-manager", "--autostarted"};
    ASSERT_TRUE(sh::run_setup(app, context));
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(dm::CRASH_REPORTING_ENABLED) << "no \"crashReports\" true";
    EXPECT_EQ(notifications, std::vector<bool>{true});
    ASSERT_TRUE(std::filesystem::exists(entry()));
    EXPECT_NE(hub_test::file_text(entry()).find("\nExec=\"/opt/korva hub/korva-device-manager\" --autostarted\n"), std::string::npos)
        << hub_test::file_text(entry());
    EXPECT_TRUE(main_visible());
    EXPECT_TRUE(log.has("App started at system startup"));
    ASSERT_TRUE(app.tray());
    EXPECT_EQ(app.tray()->tooltip, "Korva Hub");
    EXPECT_EQ(dm::tray_id::get(), "co.korva.device-manager");
    EXPECT_TRUE(dm::SETUP_COMPLETE);
}

struct StartCase {
    const char* name;
    Json settings;
    std::vector<std::string> args;
    bool hidden, entry, crash, notifications;
    const char* mode;
};

TEST_F(Setup, StartUpSettingsAreReadAsStored) {
    const std::vector<std::string> login{"hub", "--autostarted"};
    const std::vector<StartCase> cases{
        {"autoStart false as text enables", {{"autoStart", "false"}}, {"hub"}, false, true, false, true, "manually"},
        {"autoStart false disables", {{"autoStart", false}}, {"hub"}, false, false, false, true, "manually"},
        {"minimised at login", {{"startMinimized", true}}, login, true, true, false, true, "at system startup"},
        {"minimised by hand stays", {{"startMinimized", true}}, {"hub"}, false, true, false, true, "manually"},
        {"minimised as text", {{"startMinimized", "true"}}, login, false, true, false, true, "at system startup"},
        {"not quite the flag", {{"startMinimized", true}}, {"hub", "--autostarted=1", "--AUTOSTARTED", "-autostarted"},
         false, true, false, true, "manually"},
        {"crash reports kept", {{"crashReports", true}}, {"hub"}, false, true, true, true, "manually"},
        {"crash reports as a number", {{"crashReports", 1}}, {"hub"}, false, true, false, true, "manually"},
        {"notifications off", {{"notifications", false}}, {"hub"}, false, true, false, false, "manually"},
        {"notifications as text", {{"notifications", "no"}}, {"hub"}, false, true, false, true, "manually"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub_test::FakeApp fresh;
        fresh.table = {main_window()};
        ASSERT_TRUE(fresh.create_window(fresh.table.front()));
        fresh.autostart_entry = app.autostart_entry;
        fresh.write_settings(c.settings);
        std::filesystem::create_directories(entry().parent_path());
        std::ofstream(entry()) << "stale";
        dm::CRASH_REPORTING_ENABLED = true;
        dm::tray_id::reset_for_test();
        notifications.clear();
        context.args = c.args;
        hub_test::LogFile lines;
        ASSERT_TRUE(sh::run_setup(fresh, context));
        EXPECT_EQ(!*fresh.is_visible("main"), c.hidden);
        EXPECT_EQ(std::filesystem::exists(entry()), c.entry);
        EXPECT_EQ(dm::CRASH_REPORTING_ENABLED.load(), c.crash);
        EXPECT_EQ(notifications, std::vector<bool>{c.notifications});
        EXPECT_TRUE(lines.has(std::string("App started ") + c.mode));
    }
}

TEST_F(Setup, ACrashSwitchLeftOffAtStartStaysOff) {
    app.write_settings({{"crashReports", true}});
    dm::CRASH_REPORTING_ENABLED = false;
    ASSERT_TRUE(sh::run_setup(app, context));
    EXPECT_FALSE(dm::CRASH_REPORTING_ENABLED);
}

TEST_F(Setup, AStoreThatCannotBeOpenedFailsSetupAndIsLeftAlone) {
    for (const std::string text : {"not json", "", "[1]"}) {
        SCOPED_TRACE("'" + text + "'");
        std::ofstream(app.data() / "settings.json", std::ios::binary) << text;
        ran.clear();
        const auto r = sh::run_setup(app, context);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("settings.json"), std::string::npos) << r.error();
        EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"})) << "the initialisers ran first";
        EXPECT_EQ(hub_test::file_text(app.data() / "settings.json"), text);
        EXPECT_FALSE(dm::SETUP_COMPLETE);
        EXPECT_FALSE(app.tray());
        EXPECT_TRUE(notifications.empty());
    }
}

TEST_F(Setup, WithoutATrayTheHubRunsOn) {
    app.fail.insert("tray");
    ASSERT_TRUE(sh::run_setup(app, context));
    EXPECT_TRUE(log.has("error [device_manager] Failed to setup tray icon: no status-notifier host on the session bus"));
    // Said in words the user can act on: how to reach the hub, how to get a tray.
    EXPECT_TRUE(log.has("starting korva-device-manager again shows its main window")) << log.text();
    EXPECT_TRUE(log.has("turn on its tray or AppIndicator support")) << log.text();
    EXPECT_EQ(log.count("Failed to setup tray icon"), 1u);
    EXPECT_FALSE(dm::tray_id::get());
    EXPECT_TRUE(dm::SETUP_COMPLETE);
}

TEST_F(Setup, AnAutostartFailureIsLoggedAndSetupGoesOn) {
    app.autostart_entry.reset();
    ASSERT_TRUE(sh::run_setup(app, context));
    EXPECT_TRUE(log.has("error [device_manager] Failed to enable autostart: autostart is not available"));
    EXPECT_TRUE(dm::SETUP_COMPLETE);
}

TEST_F(Setup, TheFirmwareCacheLoadsFromDisk) {
    std::filesystem::create_directories(*context.cache_dir);
    std::ofstream(*context.cache_dir / fw::cache_file_name)
        << R"([{"version":"1.2.0","hash":"ab","build_date":"2026-01-02"}])";
    context.firmware_cache = fw::create_firmware_state().cache;
    ASSERT_TRUE(sh::run_setup(app, context));
    const auto cache = context.firmware_cache;
    const auto loaded = [&] {
        return app.run([](std::shared_ptr<fw::LockedFirmwareCache> c) -> dm::framework::Task<bool> {
            auto reading = c->lock.read();
            auto guard = co_await std::move(reading);
            co_return c->cache.releases.has_value();
        }(cache));
    };
    ASSERT_TRUE(hub_test::eventually(loaded));
    EXPECT_EQ(*cache->cache.releases, (std::vector<fw::UnifiedFirmwareRelease>{{"1.2.0", "ab", "2026-01-02"}}));
    EXPECT_FALSE(cache->cache.fetched_at) << "a list from disk never counts as fresh";
}

TEST(FirmwareCache, ACorruptOrMissingFileLeavesTheCacheEmptyAndSaysNothing) {
    hub_test::LogFile log;
    hub_test::FakeApp app;
    const auto dir = app.root() / "cache";
    std::filesystem::create_directories(dir);
    for (const std::string text : {"{", "{}", R"([{"version":"1"}])", R"([1])"}) {
        SCOPED_TRACE(text);
        std::ofstream(dir / fw::cache_file_name) << text;
        const auto cache = fw::create_firmware_state().cache;
        app.run(fw::try_load_cache_from_disk(dir, cache));
        EXPECT_FALSE(cache->cache.releases);
        EXPECT_EQ(hub_test::file_text(dir / fw::cache_file_name), text);
    }
    const auto cache = fw::create_firmware_state().cache;
    app.run(fw::try_load_cache_from_disk(app.root() / "nowhere", cache));
    app.run(fw::try_load_cache_from_disk(std::nullopt, cache));
    EXPECT_FALSE(cache->cache.releases);
    EXPECT_EQ(log.text(), "");
}

TEST(SetupOrder, TheInitialisersRunInTheirOrderAndUnbuiltOnesAreSkipped) {
    const auto names = [](const sh::Hooks& h) {
        std::vector<std::string_view> out;
        for (const auto& i : sh::initialisers(h)) out.push_back(i.name);
        return out;
    };
    EXPECT_EQ(names({}), (std::vector<std::string_view>{"migrate_renamed_settings", "reset_unconsented_privacy_settings",
                                                        "init_service_manager", "ensure_safety_settings_initialized"}));
    sh::Hooks all;
    const auto noop = [](dm::framework::AppHandle&) {};
    all.init_hid_manager = all.telemetry_init = all.clutch_set_app_handle = noop;
    all.ensure_pie_config = all.init_shortcuts = all.init_trigger_manager = noop;
    EXPECT_EQ(names(all), (std::vector<std::string_view>{
                              "migrate_renamed_settings", "reset_unconsented_privacy_settings", "init_service_manager",
                              "init_hid_manager", "telemetry_init", "clutch_set_app_handle",
                              "ensure_safety_settings_initialized", "ensure_pie_config_initialized", "init_shortcuts",
                              "init_trigger_manager"}));
}

}  // namespace
