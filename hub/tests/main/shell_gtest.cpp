// The shell on real GTK and WebKit: a private Xvfb with openbox, a private
// session bus with the tests' status-notifier host, the hub's application
// set up as the program sets it up.
#include <atomic>
#include <memory>
#include <set>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <sys/prctl.h>

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/application.hpp"
#include "main/context.hpp"
#include "main/dispatcher.hpp"
#include "main/managed_state.hpp"
#include "main/page_facilities.hpp"
#include "main/page_log.hpp"
#include "main/run_events.hpp"
#include "main/setup.hpp"
#include "main/shell_state.hpp"
#include "support/app_settings.hpp"
#include "support/session_bus.hpp"
#include "support/page_script.hpp"
#include "support/temp_dir.hpp"
#include "support/window_manager.hpp"
#include "support/xvfb.hpp"
#include "support/json_content.hpp"

// Last: its macros (None, Status, ...) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace device_manager;
using namespace device_manager::framework;

namespace {

using hub_test::pump_until;

using hub_test::WindowManager;

class ShellGui : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GTK_A11Y", "none", 1);
        xvfb = new hub_test::Xvfb();
        if (!xvfb->ok()) return;
        bus = new hub_test::SessionBus();
        if (bus->address().empty()) return;
        host = new hub_test::StatusNotifierHost(bus->address());
        wm = new WindowManager();
        dir = new hub_test::TempDir();
        ::setenv("XDG_CONFIG_HOME", (dir->path() / "config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (dir->path() / "cache").c_str(), 1);
        const auto ctx = context::build(assets::embedded_table());
        auto s = hub_test::settings_of(ctx);
        s.icon = std::pair{ctx.default_window_icon->width, ctx.default_window_icon->rgba};
        s.data_dir = dir->path() / "data";
        s.autostart = Autostart{ctx.config.identifier + ".desktop", ctx.config.product_name, "/usr/bin/hub", {"--autostarted"}};
        std::filesystem::create_directories(s.data_dir);
        auto a = Application::create(std::move(s));
        if (!a) return;
        app = a->release();
        shell::register_managed_state(app->state(), firmware::firmware_releases::create_firmware_state());
        dispatcher::register_commands(app->commands(), *app, hooks);
        steps = new std::vector<shell::ExitStep>(shell::exit_steps(hooks));
        app->on_run_event([](Application& a, RunEvent& e) { shell::handle_run_event(a, e, hooks, *steps); });
        for (const auto& w : ctx.config.windows) {
            if (w.create) {
                ASSERT_TRUE(app->create_window(w));
            }
        }
        shell::SetupContext setup;
        setup.args = {"korva-device-manager"};
        setup.tray_id = ctx.config.identifier;
        setup.initialisers = {};  // the service's own tests cover its start; none here
        ASSERT_TRUE(shell::run_setup(*app, setup));
        ASSERT_EQ(js("main", "await window.korvaPage.ready; return true;", true), Json(true));
    }
    static void TearDownTestSuite() {
        delete app;
        app = nullptr;
        delete steps;
        delete dir;
        delete wm;
        delete host;
        delete bus;
        delete xvfb;
    }
    void SetUp() override {
        if (!xvfb->ok()) GTEST_SKIP() << "no display: " << xvfb->reason();
        if (!host || !host->ok()) FAIL() << "dbus-daemon did not start (is the dbus-daemon package installed?)";
        if (!app) FAIL() << "GTK could not start on " << xvfb->display();
    }

    static Json js(const std::string& label, const std::string& body, bool wait_for_page = false) {
        return hub_test::page_script(*app, label, body, wait_for_page);
    }
    static Json invoke(const std::string& call) {
        return js("main", "try { return {ok: await " + call +
                              "}; } catch (e) { return {err: String(e && e.message !== undefined ? e.message : e)}; }",
                  true);
    }
    static std::vector<std::string> menu_labels() {
        std::vector<std::string> out;
        for (const auto& e : host->menu()) out.push_back(e.label);
        return out;
    }
    // The host talks on its own thread; the hub answers only while the loop runs.
    template <class F>
    static auto from_host(F&& f) {
        std::optional<decltype(f())> r;
        std::thread t([&] { r.emplace(f()); });
        pump_until([&] { return r.has_value(); });
        t.join();
        return std::move(*r);
    }
    static bool click(const std::string& label) { return from_host([&] { return host->click(label); }); }
    static void reopen_main_closed() {
        if (app->has_window("main")) {
            ASSERT_TRUE(app->close("main"));
            ASSERT_TRUE(pump_until([] { return !app->has_window("main"); }));
        }
    }
    static void ensure_main() {
        if (!app->has_window("main")) {
            ASSERT_TRUE(app->create_window(*app->window_row("main")));
        }
        ASSERT_TRUE(pump_until([] { return !main_url().empty() && settled_at(main_url()); }));
    }
    // The main view shows this address and has finished loading it: a script
    // sent during a load may be lost with the old document.
    static bool settled_at(const std::string& uri) {
        bool done = false;
        GList* tops = gtk_window_list_toplevels();
        for (GList* l = tops; l; l = l->next) {
            GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
            if (!child || !WEBKIT_IS_WEB_VIEW(child)) continue;
            auto* view = WEBKIT_WEB_VIEW(child);
            const char* at = webkit_web_view_get_uri(view);
            if (at && uri == at && !webkit_web_view_is_loading(view)) done = true;
        }
        g_list_free(tops);
        return done;
    }
    static std::string main_url() {
        const auto u = app->url("main");
        return u ? *u : "";
    }

    // The X window of "main", found by its title among the client windows.
    static Window x_main(Display* d) {
        Atom list = XInternAtom(d, "_NET_CLIENT_LIST", True);
        Atom type;
        int format;
        unsigned long n = 0, after;
        unsigned char* data = nullptr;
        Window found = 0;
        if (list && XGetWindowProperty(d, DefaultRootWindow(d), list, 0, 1024, False, XA_WINDOW, &type, &format, &n, &after,
                                       &data) == Success && data) {
            auto* wins = reinterpret_cast<Window*>(data);
            for (unsigned long i = 0; i < n && !found; ++i) {
                char* name = nullptr;
                if (XFetchName(d, wins[i], &name) && name) {
                    if (std::string(name) == "Korva Hub") found = wins[i];
                    XFree(name);
                }
            }
            XFree(data);
        }
        return found;
    }
    static long wm_state(Display* d, Window w) {
        Atom state = XInternAtom(d, "WM_STATE", False);
        Atom type;
        int format;
        unsigned long n = 0, after;
        unsigned char* data = nullptr;
        long out = -1;
        if (XGetWindowProperty(d, w, state, 0, 2, False, state, &type, &format, &n, &after, &data) == Success && data) {
            if (n >= 1) out = reinterpret_cast<long*>(data)[0];
            XFree(data);
        }
        return out;
    }

    static inline hub_test::Xvfb* xvfb = nullptr;
    static inline hub_test::SessionBus* bus = nullptr;
    static inline hub_test::StatusNotifierHost* host = nullptr;
    static inline WindowManager* wm = nullptr;
    static inline hub_test::TempDir* dir = nullptr;
    static inline Application* app = nullptr;
    static inline shell::Hooks hooks;
    static inline std::vector<shell::ExitStep>* steps = nullptr;
};

TEST_F(ShellGui, TheTrayExportsTheFiveItemsInOrder) {
    ASSERT_TRUE(pump_until([] { return !host->items().empty(); })) << "no item registered with the watcher";
    std::vector<std::string> labels;
    ASSERT_TRUE(pump_until([&] {
        labels = from_host(menu_labels);
        return labels.size() == 5;
    }));
    EXPECT_EQ(labels, (std::vector<std::string>{"Open Hub", "Support", "Start service", "Stop service", "Quit"}));
    for (const auto& e : from_host([] { return host->menu(); })) EXPECT_TRUE(e.enabled) << e.label;
    EXPECT_TRUE(SETUP_COMPLETE);
    EXPECT_TRUE(std::filesystem::exists(dir->path() / "config" / "autostart" / "co.korva.device-manager.desktop"));
}

TEST_F(ShellGui, ClosingMainKeepsTheHubAndOpenHubBringsItBack) {
    reopen_main_closed();
    EXPECT_TRUE(app->has_window("logs")) << "the hub runs on";
    ASSERT_TRUE(click("Open Hub"));
    ASSERT_TRUE(pump_until([] { return app->has_window("main"); }));
    EXPECT_TRUE(*app->is_visible("main"));
    ensure_main();
}

TEST_F(ShellGui, SupportWithMainClosedLandsThereAndAReloadOfTheStartPageToo) {
    reopen_main_closed();
    ASSERT_TRUE(click("Support"));
    ASSERT_TRUE(pump_until([] { return settled_at("korva://localhost/support"); })) << main_url();
    ASSERT_TRUE(app->navigate("main", "korva://localhost/index.html"));
    ASSERT_TRUE(pump_until([] { return main_url() == "korva://localhost/index.html"; }));
    EXPECT_TRUE(pump_until([] { return settled_at("korva://localhost/support"); })) << main_url();
}

TEST_F(ShellGui, SupportWithMainElsewhereNavigatesAndComesForward) {
    ensure_main();
    ASSERT_TRUE(app->navigate("main", "korva://localhost/devices"));
    ASSERT_TRUE(pump_until([] { return settled_at("korva://localhost/devices"); }));
    ASSERT_TRUE(click("Support"));
    EXPECT_TRUE(pump_until([] { return settled_at("korva://localhost/support"); })) << main_url();
    EXPECT_TRUE(*app->is_visible("main"));
}

TEST_F(ShellGui, PageCommandsThroughTheBridge) {
    ensure_main();
    EXPECT_EQ(invoke("__KORVA__.invoke('set_tray_tooltip', {tooltip: 'Two arms'})"), Json({{"ok", nullptr}}));
    EXPECT_EQ(from_host([] { return host->item_property("Title"); }), "Two arms");
    EXPECT_EQ(invoke("__KORVA__.invoke('Set_tray_tooltip', {tooltip: 'x'})"), Json({{"err", "Command Set_tray_tooltip not found"}}));
    EXPECT_EQ(invoke("__KORVA__.invoke(' set_tray_tooltip', {tooltip: 'x'})"), Json({{"err", "Command  set_tray_tooltip not found"}}));
    EXPECT_EQ(invoke("__KORVA__.invoke('unlock_secrets', {key: ' anything\\n'})"), Json({{"err", "nope"}}));
    EXPECT_EQ(invoke("__KORVA__.invoke('gel_config', {})")["ok"]["nodes"].size(), 100u);
    EXPECT_EQ(invoke("__KORVA__.call('autostart.is_enabled', {})"), Json({{"ok", true}}));
    EXPECT_EQ(invoke("__KORVA__.call('process.exit', {})"), Json({{"err", "process.exit is not available"}}));
    EXPECT_EQ(invoke("__KORVA__.invoke('open_main_to_events', {})"), Json({{"ok", nullptr}}));
}

// The page facilities of the hub's own, as the program registers them, with
// the desktop's default handler replaced by a recorder.
TEST_F(ShellGui, PagesNotifyOpenWebAndMailAddressesAndFindTheirPermissionsGranted) {
    ensure_main();
    hub_test::NotificationServer desktop(bus->address());
    ASSERT_TRUE(desktop.ok());
    auto opened = std::make_shared<std::vector<std::string>>();
    shell::PageFacilityHooks hooks;
    hooks.open_address = [opened](const std::string& address) -> Done {
        opened->push_back(address);
        return std::monostate{};
    };
    for (auto& [op, facility] : shell::page_facilities(hooks)) app->add_facility(op, std::move(facility));

    EXPECT_EQ(invoke("__KORVA__.call('notification.notify', {title: 'Arm ready', body: 'Torvik3 0A3F'})"),
              Json({{"ok", nullptr}}));
    EXPECT_EQ(invoke("__KORVA__.call('notification.batch', {notifications: [{title: 'One'}, {title: 'Two', body: 'b'}]})"),
              Json({{"ok", nullptr}}));
    EXPECT_TRUE(pump_until([&] { return desktop.calls().size() == 3; }));
    std::set<std::pair<std::string, std::string>> shown;
    for (const auto& c : desktop.calls()) shown.emplace(c.summary, c.body);
    EXPECT_EQ(shown, (std::set<std::pair<std::string, std::string>>{{"Arm ready", "Torvik3 0A3F"}, {"One", ""}, {"Two", "b"}}));

    const struct {
        const char* call;
        Json answer;
    } cases[] = {
        {"__KORVA__.call('notification.notify', {body: 'no title'})", {{"err", "notification.notify needs a title"}}},
        {"__KORVA__.call('notification.batch', {notifications: [{title: 'ok'}, {}]})",
         {{"err", "notification.batch: every notification needs a title"}}},
        {"__KORVA__.call('notification.is_permission_granted', {})", {{"ok", true}}},
        {"__KORVA__.call('notification.request_permission', {})", {{"ok", "granted"}}},
        {"__KORVA__.call('permissions.check_accessibility', {})", {{"ok", true}}},
        {"__KORVA__.call('permissions.request_screen_recording', {})", {{"ok", true}}},
        {"__KORVA__.call('shell.open', {path: 'https://korva.example/support?a=1'})", {{"ok", nullptr}}},
        {"__KORVA__.call('shell.open', {path: 'mailto:help@korva.example'})", {{"ok", nullptr}}},
        {"__KORVA__.call('shell.open', {path: 'file:///etc/passwd'})",
         {{"err", "shell.open opens only http, https and mailto addresses, not 'file:///etc/passwd'"}}},
        {"__KORVA__.call('shell.open', {path: '/usr/bin/xterm'})",
         {{"err", "shell.open opens only http, https and mailto addresses, not '/usr/bin/xterm'"}}},
        {"__KORVA__.call('shell.open', {path: 'https://korva.example', with: 'firefox'})",
         {{"err", "shell.open runs no program: addresses go to the desktop's default handler"}}},
        {"__KORVA__.call('shell.open', {path: 'https://a.example/ --new-window file:///'})",
         {{"err", "shell.open: 'https://a.example/ --new-window file:///' is not a valid address"}}},
        {"__KORVA__.call('shell.open', {path: 'https:evil'})", {{"err", "shell.open: 'https:evil' is not a valid address"}}},
        {"__KORVA__.call('shell.open', {})", {{"err", "shell.open needs the address to open as \"path\""}}},
    };
    for (const auto& c : cases) EXPECT_EQ(invoke(c.call), c.answer) << c.call;
    EXPECT_EQ(*opened, (std::vector<std::string>{"https://korva.example/support?a=1", "mailto:help@korva.example"}));
}

TEST_F(ShellGui, LogRecordsReachThePages) {
    ensure_main();
    Log log({dir->path() / "logs" / "hub.log"});
    shell::send_log_to_pages(log, *app);
    std::thread([&] { log.write(LogLevel::Warn, "device_manager::test", "from another thread"); }).join();
    log.write(LogLevel::Debug, "device_manager::test", "below the level");
    const std::string find =
        "return window.korvaPage.heard.filter(e => e.name === 'log' && e.payload.target === 'device_manager::test')"
        ".map(e => e.payload);";
    EXPECT_TRUE(pump_until([&] { return js("main", find) != Json::array(); }));
    EXPECT_EQ(hub_test::content(js("main", find)), hub_test::content(Json::parse(R"([{"level":"warn","target":"device_manager::test","message":"from another thread"}])")));
    log.set_page_sink({});
}

TEST_F(ShellGui, ATranslatedQuitRelabelsOnRefresh) {
    auto store = app->stores().load("settings.json");
    ASSERT_TRUE(store);
    (*store)->set("translations", Json{{"tray", {{"quit", "Beenden"}}}});
    EXPECT_EQ(invoke("__KORVA__.invoke('set_notifications_enabled', {enabled: true})"),
              Json({{"err", "Service manager not initialized"}}));
    EXPECT_TRUE(pump_until([] {
        const auto labels = from_host(menu_labels);
        return labels.size() == 5 && labels.back() == "Beenden" && labels.front() == "Open Hub";
    }));
}

TEST_F(ShellGui, OpenHubRestoresAMinimisedMain) {
    ensure_main();
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    Window w = 0;
    ASSERT_TRUE(pump_until([&] { return (w = x_main(d)) != 0; })) << "openbox lists no main window";
    XIconifyWindow(d, w, DefaultScreen(d));
    XFlush(d);
    ASSERT_TRUE(pump_until([&] { return wm_state(d, w) == IconicState; }));
    ASSERT_TRUE(click("Open Hub"));
    EXPECT_TRUE(pump_until([&] { return wm_state(d, w) == NormalState; }));
    XCloseDisplay(d);
}

}  // namespace
