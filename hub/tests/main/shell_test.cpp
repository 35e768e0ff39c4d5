// The shell over a fake application: run events and the exit sequence, the
// tray menu and the main window, and the shell's own commands.

#include <gtest/gtest.h>

#include "main/managed_state.hpp"
#include "main/run_events.hpp"
#include "main/shell_commands.hpp"
#include "main/shell_state.hpp"
#include "main/tray.hpp"
#include "support/fake_app.hpp"
#include "support/log_file.hpp"
#include "views/views_overlay.hpp"

namespace {

namespace dm = device_manager;
namespace sh = device_manager::shell;
using Json = device_manager::ordered_json;
using dm::framework::RunEvent;
using dm::framework::Task;

std::vector<std::string> labels_of(const std::vector<dm::framework::TrayItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.label);
    return out;
}

class Shell : public ::testing::Test {
protected:
    void SetUp() override {
        dm::SETUP_COMPLETE = false;
        dm::CRASH_REPORTING_ENABLED = true;
        dm::tray_id::reset_for_test();
        dm::framework::WindowConfig main;
        main.label = "main";
        main.url = "index.html";
        app.table = {main};
        sh::register_managed_state(app.state(), dm::firmware::firmware_releases::create_firmware_state());
    }
    void TearDown() override {
        dm::tray_id::reset_for_test();
        dm::SETUP_COMPLETE = false;
        dm::CRASH_REPORTING_ENABLED = false;
    }
    void open_main() { ASSERT_TRUE(app.create_window(app.table.front())); }
    void with_tray() {
        ASSERT_TRUE(app.create_tray({"hub-tray", "Korva Hub", sh::build_tray_menu(app),
                                     [this](const std::string& id) { sh::on_tray_menu(app, id); }, std::nullopt}));
        dm::tray_id::set("hub-tray");
    }
    std::vector<std::string> labels() { return labels_of(app.tray()->menu); }
    // The calls made on windows since the last look, without the lookups.
    std::vector<std::string> calls() {
        auto c = app.calls();
        app.clear_calls();
        return c;
    }

    hub_test::LogFile log;
    hub_test::FakeApp app;
};

// ---- run events ---------------------------------------------------------------

struct Recorder {
    std::mutex mutex;
    std::vector<std::string> steps;
    void note(std::string s) {
        std::lock_guard lock(mutex);
        steps.push_back(std::move(s));
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return steps;
    }
    std::function<Task<void>()> task(std::string name) {
        return [this, name]() -> Task<void> {
            note(name);
            co_return;
        };
    }
};

sh::Hooks recording(Recorder& r, bool hid_started) {
    sh::Hooks h;
    h.release_position_freeze = r.task("release_position_freeze");
    h.hid_started = [hid_started] { return hid_started; };
    h.hid_shutdown = r.task("hid_shutdown");
    h.telemetry_flush_blocking = [&r](std::chrono::milliseconds bound) {
        r.note("telemetry_flush " + std::to_string(bound.count()));
    };
    h.gel_stop = r.task("gel_stop");
    h.cube_stop = r.task("cube_stop");
    h.gamepad_stop = r.task("gamepad_stop");
    h.clutch_release_panel = r.task("clutch_release_panel");
    return h;
}

TEST_F(Shell, TheLastWindowClosingKeepsTheHubAndACodedRequestStopsTheOverlay) {
    const sh::Hooks hooks;
    const auto steps = sh::exit_steps(hooks);
    RunEvent last{RunEvent::Kind::ExitRequested, std::nullopt, {}};
    sh::handle_run_event(app, last, hooks, steps);
    EXPECT_TRUE(last.prevented);
    EXPECT_FALSE(app.state().get<dm::views::views_overlay::OverlayPayload>()->stopping);

    RunEvent quit{RunEvent::Kind::ExitRequested, 0, {}};
    sh::handle_run_event(app, quit, hooks, steps);
    EXPECT_FALSE(quit.prevented);
    EXPECT_TRUE(app.state().get<dm::views::views_overlay::OverlayPayload>()->stopping);
}

TEST_F(Shell, TheExitRunsItsStepsInOrderAndLogsTheMissingManagerOnce) {
    for (const bool hid : {true, false}) {
        SCOPED_TRACE(hid ? "HID started" : "HID never started");
        hub_test::LogFile lines;
        Recorder r;
        const auto hooks = recording(r, hid);
        std::vector<std::string_view> names;
        for (const auto& s : sh::exit_steps(hooks)) names.push_back(s.name);
        EXPECT_EQ(names, (std::vector<std::string_view>{"stop_overlay", "release_position_freeze", "hid_shutdown",
                                                        "telemetry_flush", "shutdown_embedded_service"}));
        RunEvent exit{RunEvent::Kind::Exit, std::nullopt, {}};
        sh::handle_run_event(app, exit, hooks, sh::exit_steps(hooks));
        std::vector<std::string> want{"release_position_freeze"};
        if (hid) want.push_back("hid_shutdown");
        want.push_back("telemetry_flush 3000");
        EXPECT_EQ(r.seen(), want);
        EXPECT_TRUE(lines.has("info [device_manager] Exiting Korva Hub"));
        EXPECT_EQ(lines.count("error [device_manager] shutdown_embedded_service failed: Service manager not initialized"), 1u);
    }
    std::vector<std::string_view> bare;
    for (const auto& s : sh::exit_steps({})) bare.push_back(s.name);
    EXPECT_EQ(bare, (std::vector<std::string_view>{"stop_overlay", "shutdown_embedded_service"}));
}

TEST_F(Shell, ClosingMainStartsTheDemoStopsAndOnlyHidDebugsDestructionIsTold) {
    Recorder r;
    const auto hooks = recording(r, false);
    const auto steps = sh::exit_steps(hooks);
    RunEvent other{RunEvent::Kind::WindowCloseRequested, std::nullopt, "logs"};
    sh::handle_run_event(app, other, hooks, steps);
    RunEvent close{RunEvent::Kind::WindowCloseRequested, std::nullopt, "main"};
    sh::handle_run_event(app, close, hooks, steps);
    EXPECT_FALSE(close.prevented);
    ASSERT_TRUE(hub_test::eventually([&] { return r.seen().size() == 4; }));
    auto seen = r.seen();
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"clutch_release_panel", "cube_stop", "gamepad_stop", "gel_stop"}));

    for (const char* label : {"main", "overlay", "hid-debug"}) {
        RunEvent gone{RunEvent::Kind::WindowDestroyed, std::nullopt, label};
        sh::handle_run_event(app, gone, hooks, steps);
    }
    EXPECT_EQ(app.events("hid-debug-window-closed").size(), 1u);
}

// ---- tray and main window -------------------------------------------------------

TEST_F(Shell, TheMenuIsTranslatedItemByItem) {
    EXPECT_EQ(labels_of(sh::build_tray_menu(app)),
              (std::vector<std::string>{"Open Hub", "Support", "Start service", "Stop service", "Quit"}));
    app.write_settings({{"translations", {{"tray", {{"quit", "Beenden"}, {"openHub", ""}}}}}});
    (*app.stores().load("settings.json"))->reload();
    const auto items = sh::build_tray_menu(app);
    EXPECT_EQ(labels_of(items), (std::vector<std::string>{"Open Hub", "Support", "Start service", "Stop service", "Beenden"}));
    std::vector<std::string> ids;
    for (const auto& i : items) ids.push_back(i.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"show_main", "support", "start_service", "stop_service", "quit"}));
}

TEST_F(Shell, RefreshingRebuildsTheMenuOnlyWithATray) {
    sh::refresh_tray_menu(app);  // no tray: nothing, no line
    with_tray();
    app.write_settings({{"translations", {{"tray", {{"support", "Hilfe"}}}}}});
    (*app.stores().load("settings.json"))->reload();
    sh::refresh_tray_menu(app);
    EXPECT_EQ(labels()[1], "Hilfe");
    EXPECT_FALSE(log.has("tray menu"));
}

TEST_F(Shell, ShowOrCreateBringsMainForwardOrCreatesItOnceSetUp) {
    open_main();
    calls();
    sh::show_or_create_main_window(app);
    EXPECT_EQ(calls(), (std::vector<std::string>{"show main", "focus main", "unminimize main"}));

    app.destroy_window("main");
    calls();
    sh::show_or_create_main_window(app);
    app.drain_main();
    EXPECT_FALSE(app.has_window("main")) << "before setup nothing is created";

    dm::SETUP_COMPLETE = true;
    sh::show_or_create_main_window(app);
    EXPECT_TRUE(hub_test::eventually([&] { return app.has_window("main"); }));
}

TEST_F(Shell, SupportWithMainClosedLandsThereAfterEachLoadOfTheStartPage) {
    dm::SETUP_COMPLETE = true;
    with_tray();
    app.click_tray("support");
    ASSERT_TRUE(hub_test::eventually([&] { return app.has_window("main"); }));
    EXPECT_EQ(*app.url("main"), "korva://localhost/index.html") << "it opens at its configured page";
    app.finish_load("main", "korva://localhost/index.html");
    EXPECT_EQ(*app.url("main"), "korva://localhost/support");
    app.finish_load("main", "korva://localhost/devices?x=1");
    EXPECT_EQ(*app.url("main"), "korva://localhost/devices?x=1");
    app.finish_load("main", "korva://localhost/");
    EXPECT_EQ(*app.url("main"), "korva://localhost/support") << "a reload of the start page goes there again";
}

TEST_F(Shell, SupportWithMainElsewhereNavigatesAndComesForward) {
    with_tray();
    open_main();
    ASSERT_TRUE(app.navigate("main", "korva://localhost/devices#top"));
    calls();
    app.click_tray("support");
    EXPECT_EQ(calls(), (std::vector<std::string>{"navigate korva://localhost/support main", "show main", "focus main",
                                                 "unminimize main"}));
}

TEST_F(Shell, MenuItemsQuitAndUnknownOnes) {
    with_tray();
    app.click_tray("quit");
    EXPECT_EQ(app.exit_codes(), std::vector<int>{0});
    app.click_tray("bogus");
    EXPECT_TRUE(log.has("warning [device_manager] unhandled event MenuEvent { id: \"bogus\" }"));
}

TEST(SupportUrl, SameOriginPathSupport) {
    EXPECT_EQ(sh::support_url("korva://localhost/index.html?a=1#b"), "korva://localhost/support");
    EXPECT_EQ(sh::support_url("http://127.0.0.1:1420/x/y"), "http://127.0.0.1:1420/support");
    EXPECT_EQ(sh::support_url("korva://localhost"), "korva://localhost/support");
    EXPECT_FALSE(sh::support_url("about:blank"));
    EXPECT_FALSE(sh::support_url("korva:///x"));
    EXPECT_EQ(sh::url_path("korva://localhost/?q"), "/");
    EXPECT_EQ(sh::url_path("korva://localhost"), "/");
    EXPECT_EQ(sh::url_path("korva://localhost/index.html#x"), "/index.html");
}

// ---- shell commands ----------------------------------------------------------------

TEST_F(Shell, TrayTooltip) {
    EXPECT_EQ(sh::set_tray_tooltip(app, "x").error(), "Tray not initialized");
    dm::tray_id::set("elsewhere");
    EXPECT_EQ(sh::set_tray_tooltip(app, "x").error(), "Tray not found");
    dm::tray_id::reset_for_test();
    with_tray();
    EXPECT_EQ(*sh::set_tray_tooltip(app, "Two arms"), Json());
    EXPECT_EQ(app.tray()->tooltip, "Two arms");
}

TEST_F(Shell, CrashReportingOffClosesTheClientAndSaves) {
    std::vector<std::chrono::milliseconds> closed;
    sh::Hooks hooks;
    hooks.crash_client_close = [&](std::chrono::milliseconds bound) { closed.push_back(bound); };
    app.write_settings({{"crashReports", true}, {"other", 1}});
    EXPECT_EQ(*sh::set_crash_reporting(app, hooks, false), Json());
    EXPECT_FALSE(dm::CRASH_REPORTING_ENABLED);
    EXPECT_EQ(closed, std::vector<std::chrono::milliseconds>{std::chrono::seconds(2)});
    EXPECT_EQ(Json::parse(hub_test::file_text(app.data() / "settings.json")), (Json{{"crashReports", false}, {"other", 1}}));

    EXPECT_EQ(*sh::set_crash_reporting(app, hooks, true), Json());
    EXPECT_TRUE(dm::CRASH_REPORTING_ENABLED);
    EXPECT_EQ(closed.size(), 1u) << "turning it on closes nothing";
}

TEST_F(Shell, CrashReportingOffWithAStoreThatCannotBeOpenedStillTurnsTheSwitchOff) {
    std::filesystem::create_directories(app.data() / "settings.json");
    const auto r = sh::set_crash_reporting(app, {}, false);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("settings.json"), std::string::npos) << r.error();
    EXPECT_FALSE(dm::CRASH_REPORTING_ENABLED);
}

TEST_F(Shell, OpenMainToEvents) {
    open_main();
    calls();
    EXPECT_EQ(*sh::open_main_to_events(app), Json());
    EXPECT_EQ(calls(), (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
    ASSERT_EQ(app.events("navigate-to-events").size(), 1u);
    EXPECT_EQ(app.events("navigate-to-events")[0].payload, Json());

    app.destroy_window("main");
    dm::SETUP_COMPLETE = true;
    EXPECT_EQ(*sh::open_main_to_events(app), Json());
    EXPECT_TRUE(hub_test::eventually([&] { return app.has_window("main"); }));
    EXPECT_EQ(app.events("navigate-to-events").size(), 1u) << "a new main window hears nothing";
    EXPECT_TRUE(dm::views::views_overlay::check_and_clear_safety_nav_pending(app));
}

TEST_F(Shell, NotificationsWithoutAManagerRefreshTheTrayFirst) {
    with_tray();
    app.write_settings({{"translations", {{"tray", {{"quit", "Ende"}}}}}});
    (*app.stores().load("settings.json"))->reload();
    const auto r = app.run(sh::set_notifications_enabled(app, true));
    EXPECT_EQ(r.error(), "Service manager not initialized");
    EXPECT_EQ(labels().back(), "Ende");
}

}  // namespace
