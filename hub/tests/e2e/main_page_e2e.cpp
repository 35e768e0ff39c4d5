// The main page as a user first meets it: the built program in its real
// WebKit window at its default size on a private Xvfb and session bus, an
// arm and a stylus plugged in once the page is up, a firmware update that
// fails, a demo that another application's session keeps off the arm. What
// the window shows first, that no two controls lie on each other, and that
// nothing on the page or in a notification is a translation key or a code;
// the logs and debug windows and the support page, each with its data; the
// sessions panel with that application's session. And the first screen as
// devices, a pair's run and the service come and go: its controls stay where
// they were, and no line contradicts the state beside it.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/program_fixture.hpp"
#include "framework/ordered_json.hpp"

#include "sim/replug_port.hpp"
#include "sim/wireless_sarn_grip.hpp"
#include "support/embedded_config.hpp"
#include "support/default_ports_turn.hpp"
#include "support/holding_session.hpp"
#include "support/hub_devices.hpp"
#include "support/hub_run.hpp"
#include "support/json_content.hpp"
#include "support/page_driver.hpp"
#include "support/service_host.hpp"
#include "support/session_bus.hpp"
#include "support/sim_arm.hpp"
#include "support/stored_translations.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/ws_client.hpp"
#include "support/xvfb.hpp"

// Last: Xlib's macros clash with the headers above.
#include "support/x_user.hpp"
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using Json = device_manager::ordered_json;
namespace fs = std::filesystem;

[[maybe_unused]] const auto* const k_main_page_ports_turn =
    ::testing::AddGlobalTestEnvironment(new hub_test::SharedDefaultPorts);

using hub_program::eventually;

using hub_test::Stylus;

// An arm and a stylus on ports the service is told of, plugged in when the
// test says so.
struct PluggedLater {
    explicit PluggedLater(const fs::path& home)
        : arm(7, 12), arm_port((home / "unplugged").string()), stylus_port((home / "unplugged").string()) {}
    void plug() {
        arm_port.point_at(arm.path());
        stylus_port.point_at(stylus.path());
    }
    korva::test::torvik3_with_firmware arm;
    Stylus stylus;
    korva::sim::replug_port arm_port, stylus_port;
    const korva::test::host_ports ports;
};

// The keys of the page's table a user must never read: dotted paths, and
// every name with a capital inside (the plain-word keys, "welcome", "quit",
// are words a text may hold).
std::vector<std::string> key_forms(const Json& table, const std::string& prefix = {}) {
    std::vector<std::string> out;
    for (const auto& [k, v] : table.items()) {
        const auto path = prefix.empty() ? k : prefix + "." + k;
        if (v.is_object()) {
            const auto inner = key_forms(v, path);
            out.insert(out.end(), inner.begin(), inner.end());
        } else {
            if (path.find('.') != std::string::npos) out.push_back(path);
            if (std::any_of(k.begin(), k.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) out.push_back(k);
        }
    }
    return out;
}

// What of `text` reads as a key of the table or as a code's form.
std::vector<std::string> keys_in(const std::string& text, const std::vector<std::string>& keys) {
    std::vector<std::string> found;
    for (const auto& k : keys) {
        const std::regex word("(^|[^A-Za-z0-9.])" + std::regex_replace(k, std::regex("\\."), "\\.") + "($|[^A-Za-z0-9])");
        if (std::regex_search(text, word)) found.push_back(k);
    }
    for (const char* code : {"code=", "step=", "status=", "module.firmware"})
        if (text.find(code) != std::string::npos) found.push_back(code);
    return found;
}

class MainPageFirstScreen : public ::testing::Test {
protected:
    explicit MainPageFirstScreen(const std::string& screen = "1280x1024x24") : xvfb(screen) {}
    void SetUp() override {
        if (!xvfb.ok()) GTEST_SKIP() << "no display: " << xvfb.reason();
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows come and go under the walk
        display = XOpenDisplay(xvfb.display().c_str());
        if (!display) GTEST_SKIP() << "cannot open " << xvfb.display();
    }
    void TearDown() override {
        if (display) XCloseDisplay(display);
        if (HasFailure())
            std::cerr << "the program's standard error:\n" << hub_test::file_text(home.path() / "stderr.log")
                      << "\nthe program's log:\n" << log() << "\n";
    }
    fs::path data() const { return home.path() / "data" / "co.korva.device-manager"; }
    // The program on a session bus of its own, whose notifications `desktop`
    // takes, its service told of the devices' ports: empty, or what failed.
    std::string start(const PluggedLater& devices) {
        if (bus.address().empty()) return "dbus-daemon did not start";
        if (!desktop.ok()) return "no notification server";
        fs::create_directories(data());
        std::ofstream(data() / "korva-torvik-service-config.json")
            << hub_test::embedded_service_config(devices.ports, {devices.arm_port.path(), devices.stylus_port.path()});
        hub.emplace(home, driver, bus.address());
        if (!hub->started()) return "the program did not start";
        window = hub_test::wait_for_window(display, "Korva Hub");
        return window ? "" : "no main window";
    }
    std::string log() const {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data() / "logs", ec)) all += hub_test::file_text(e.path());
        return all;
    }
    Json page(const std::string& body) const {
        const auto r = driver.run(body);
        return r.contains("ok") ? r["ok"] : Json("page error: " + r.value("err", r.dump()));
    }
    std::string text_of(const std::string& id) const {
        const auto v = page("const e = document.getElementById(" + Json(id).dump() + "); return e ? e.textContent : null;");
        return v.is_string() ? v.get<std::string>() : v.dump();
    }
    bool press(Window w, const std::string& id) const { return hub_test::press_element(display, w, driver, id); }
    std::vector<unsigned long> pixels(Window w, int& width, int& height) const {
        std::vector<unsigned long> out;
        XWindowAttributes a;
        if (!XGetWindowAttributes(display, w, &a)) return out;
        XImage* image = XGetImage(display, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
        if (!image) return out;
        width = a.width;
        height = a.height;
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x) out.push_back(XGetPixel(image, x, y) & 0xffffff);
        XDestroyImage(image);
        return out;
    }
    // The window's pixels once the page has painted (two reads a moment
    // apart alike, at most 30 s), kept as a PPM beside the tests for a person
    // to look at.
    void screenshot(Window w, const std::string& name) const {
        page("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
        int width = 0, height = 0;
        auto last = pixels(w, width, height);
        for (const auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(300ms);  // a moment between two reads, not a wait for a result
            auto now = pixels(w, width, height);
            const bool settled = now == last;
            last = std::move(now);
            if (settled) break;
        }
        fs::create_directories(KORVA_HUB_SCREENSHOT_DIR);
        std::ofstream out(fs::path(KORVA_HUB_SCREENSHOT_DIR) / name, std::ios::binary);
        out << "P6\n" << width << " " << height << "\n255\n";
        for (const auto p : last) out.put(char((p >> 16) & 0xff)).put(char((p >> 8) & 0xff)).put(char(p & 0xff));
    }

    hub_test::Xvfb xvfb;
    hub_test::TempDir home;
    hub_test::PageDriver driver{home.path() / "run" / "page-driver.sock"};
    Display* display = nullptr;
    hub_test::SessionBus bus;
    hub_test::NotificationServer desktop{bus.address()};
    std::optional<hub_test::HubRun> hub;
    std::optional<Window> window;
};

}  // namespace

TEST_F(MainPageFirstScreen, ReadsAsTextsFitsTheWindowAndReachesItsWindowsAndSessions) {
    // A first run: nothing stored yet. Once the page is ready it has stored
    // its texts and the hub reads them for its notifications.
    PluggedLater devices(home.path());
    ASSERT_EQ(start(devices), "");
    const auto w = window;
    ASSERT_EQ(page("await window.korvaPage.ready; return true;"), Json(true));
    const auto table = hub_test::english_translations();
    EXPECT_EQ(hub_test::content(Json::parse(hub_test::file_text(data() / "settings.json"), nullptr, false).value("translations", Json())),
              hub_test::content(table));
    auto keys = key_forms(table);
    ASSERT_GT(keys.size(), 40u);
    // And the codes the hub's records carry for the actions and triggers a page lists.
    const auto catalogue = driver.invoke("actions_get_catalog");
    ASSERT_TRUE(catalogue.is_array()) << catalogue;
    for (const auto& a : catalogue)
        if (const auto id = a.value("id", std::string()); std::any_of(id.begin(), id.end(), ::isupper)) keys.push_back(id);
    keys.push_back("vaveRodeButton");
    ASSERT_TRUE(eventually([&] { return text_of("service-state").starts_with("Online"); }, 120s)) << text_of("service-state");

    devices.plug();
    const std::string rows = "return document.querySelectorAll('#device-list tr.arm, #device-list tr.grip').length;";
    ASSERT_TRUE(eventually([&] { return page(rows) == Json(2); }, 120s)) << page(rows);
    ASSERT_TRUE(eventually([&] { return desktop.calls().size() >= 2; }, 120s)) << "the two connections notified";
    // The arm as the Devices panel names it.
    const auto listed = hub_test::named_devices(driver, 1, 1);
    ASSERT_TRUE(listed.is_object()) << listed;
    const auto arm = listed["devices"][0]["name"].get<std::string>() + " (0A3F)";
    // The activity list names the device of each device event as the Devices
    // panel does (read while they are its latest rows: it shows the last
    // few, and on a loaded machine the demo's rate reports below follow).
    EXPECT_TRUE(eventually([&] { return text_of("activity-list").find(arm + " connected") != std::string::npos; }))
        << text_of("activity-list");

    // Another application's session holds the arm: it drives it first, and
    // keeps driving it until the page has said who holds it.
    hub_test::HoldingSession other(devices.ports.ws, "co.example::holder", "0A3F");
    ASSERT_TRUE(other.started()) << other.hello().text;
    const auto hello = other.hello();

    // The sessions panel lists it, and what the hub stores for each device.
    ASSERT_TRUE(press(*w, "sessions-refresh"));
    EXPECT_TRUE(eventually([&] { return text_of("session-list").find("#" + hello.id + " holder (co.example)") != std::string::npos; }))
        << text_of("session-list");
    EXPECT_TRUE(eventually([&] { return text_of("stored-settings").find("(0A3F)") != std::string::npos; })) << text_of("stored-settings");

    // A demo started on the held arm says who holds it.
    ASSERT_TRUE(eventually([&] { return page("return document.getElementById('demo-arm').value;") == Json("0A3F"); }));
    ASSERT_TRUE(press(*w, "demo-gel"));
    EXPECT_TRUE(eventually([&] {
        return text_of("demo-status").starts_with(arm + " is held by holder (co.example): the demo cannot move it.");
    }, 120s)) << text_of("demo-status");
    other.let_go();
    ASSERT_TRUE(press(*w, "demo-stop-demos"));

    // A firmware update that fails, asked first and said in words. The grip
    // update is not offered: the stylus is behind its dongle.
    EXPECT_EQ(page("return document.getElementById('firmware-update-grip').disabled;"), Json(true));
    EXPECT_NE(text_of("firmware-grip-note").find("connect it by its own USB cable"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return page("return document.getElementById('firmware-arm').value;") == Json("0A3F"); }));
    ASSERT_TRUE(press(*w, "firmware-address"));
    ASSERT_TRUE(hub_test::replace_text(display, "http://fw.test/x"));
    ASSERT_TRUE(eventually([&] { return page("return document.getElementById('firmware-address').value;") == Json("http://fw.test/x"); }));
    ASSERT_TRUE(press(*w, "firmware-update-arm"));
    ASSERT_TRUE(eventually([&] { return page("return !document.getElementById('firmware-confirm').hidden;") == Json(true); }));
    EXPECT_NE(text_of("firmware-question").find("to arm " + arm + "?"), std::string::npos) << text_of("firmware-question");
    ASSERT_TRUE(press(*w, "firmware-confirm-yes"));
    EXPECT_TRUE(eventually([&] { return text_of("firmware-status").starts_with("Update failed: the firmware could not be downloaded"); }))
        << text_of("firmware-status");
    EXPECT_TRUE(eventually([&] { return text_of("firmware-step").starts_with("Download: failed"); })) << text_of("firmware-step");
    // The download's progress is over: the failure stands alone.
    EXPECT_EQ(text_of("firmware-progress-text"), "");
    EXPECT_EQ(page("return document.getElementById('firmware-progress').value;"), Json(0));

    // The first screen at the window's default size: what a user looks for
    // first is there, whole where it is short.
    page("document.activeElement.blur(); scrollTo(0, 0); return true;");
    EXPECT_EQ(page("return [innerWidth, innerHeight, scrollY];"), (Json{1100, 750, 0}));
    const auto box = [&](const std::string& selector) {
        return page("const r = document.querySelector(" + Json(selector).dump() + ").getBoundingClientRect();"
                    "return [r.top, r.bottom].map(Math.round);");
    };
    for (const char* whole : {"#service", "#devices"}) {
        const auto b = box(whole);
        ASSERT_TRUE(b.is_array()) << whole << b;
        EXPECT_GE(b[0].get<int>(), 0) << whole;
        EXPECT_LE(b[1].get<int>(), 750) << whole << " ends at " << b[1];
    }
    for (const char* headed : {"#pointing-title", "#hid-use", "#hid-pair"}) {
        const auto b = box(headed);
        ASSERT_TRUE(b.is_array()) << headed << b;
        EXPECT_LE(b[1].get<int>(), 750) << headed << " ends at " << b[1];
    }
    screenshot(*w, "main-page-first-screen.ppm");

    // No control lies on another anywhere on the page.
    const auto overlaps = page(R"(
        // What of a control shows: its box within every box that clips it.
        const visible = (e) => {
          let r = e.getBoundingClientRect();
          r = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
          for (let a = e.parentElement; a; a = a.parentElement) {
            if (getComputedStyle(a).overflow === 'visible') continue;
            const c = a.getBoundingClientRect();
            r = { left: Math.max(r.left, c.left), top: Math.max(r.top, c.top), right: Math.min(r.right, c.right),
              bottom: Math.min(r.bottom, c.bottom) };
          }
          return r;
        };
        const shown = [...document.querySelectorAll('button, input, select, textarea, a, canvas, progress')]
          .filter((e) => e.getClientRects().length && getComputedStyle(e).visibility !== 'hidden')
          .map((e) => [e.id || e.outerHTML.slice(0, 60), visible(e)])
          .filter(([, r]) => r.right > r.left && r.bottom > r.top);
        const out = [];
        for (let i = 0; i < shown.length; i++)
          for (let j = i + 1; j < shown.length; j++) {
            const [a, r] = shown[i], [b, s] = shown[j];
            const x = Math.min(r.right, s.right) - Math.max(r.left, s.left), y = Math.min(r.bottom, s.bottom) - Math.max(r.top, s.top);
            if (x > 1 && y > 1) out.push(`${a} / ${b}`);
          }
        return out;)");
    EXPECT_EQ(overlaps, Json::array()) << overlaps;
    EXPECT_GT(page("return document.querySelectorAll('button, input, select').length;").get<int>(), 60);

    // Nothing the user reads is a key or a code: the page, its tool tips and
    // the notifications.
    const auto shown = page("return [document.body.innerText, ...[...document.querySelectorAll('[title], [placeholder]')]"
                            ".map((e) => (e.title || '') + ' ' + (e.placeholder || ''))].join('\\n');");
    ASSERT_TRUE(shown.is_string());
    EXPECT_EQ(keys_in(shown.get<std::string>(), keys), std::vector<std::string>{}) << shown.get<std::string>();
    for (const auto& c : desktop.calls()) {
        EXPECT_EQ(keys_in(c.summary + "\n" + c.body, keys), std::vector<std::string>{}) << c.summary << " / " << c.body;
        EXPECT_FALSE(c.summary.empty());
    }
    // Both connections in words, each with the device's name (or its id when it has none yet).
    const auto calls = desktop.calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const auto& c) { return c.summary == "New device" && c.body.ends_with(" is connected."); }),
              2)
        << [&] {
               std::string all;
               for (const auto& c : calls) all += c.summary + " / " + c.body + "\n";
               return all;
           }();

    // The logs window, from the page: the log file, then what the hub logs on.
    ASSERT_TRUE(press(*w, "logs-open"));
    ASSERT_TRUE(hub_test::wait_for_window(display, "Korva Hub - logs"));
    const auto logs = [&](const std::string& body) {
        const auto r = driver.run_in("/windows/logs/index.html", body);
        return r.contains("ok") ? r["ok"] : r;
    };
    EXPECT_TRUE(eventually([&] { return logs("return document.getElementById('log-file').textContent;").dump().find("Korva Hub.log") != std::string::npos; }))
        << logs("return document.getElementById('log-file').textContent;");
    EXPECT_TRUE(eventually([&] {
        const auto t = logs("return document.getElementById('log-lines').textContent;");
        return t.is_string() && t.get<std::string>().find("Started event stream") != std::string::npos;
    })) << "the log file's lines";
    // A line logged now arrives at the end.
    page("await window.__KORVA__.call('log.log', {message: 'a line from the main page', level: 'warn'}); return true;");
    EXPECT_TRUE(eventually([&] {
        const auto t = logs("return document.getElementById('log-lines').textContent.trim().split('\\n').slice(-20).join('\\n');");
        return t.is_string() && t.get<std::string>().find("a line from the main page") != std::string::npos;
    })) << logs("return document.getElementById('log-lines').textContent.slice(-2000);");
    ASSERT_TRUE(press(*w, "hid-debug-open"));

    // The pointing device's debug window, from the page: the engine's state and the monitor.
    ASSERT_TRUE(hub_test::wait_for_window(display, "Korva Hub - pointing device"));
    const auto debug = [&](const char* id) {
        return driver.run_in("/windows/hid-debug/index.html",
                             std::string("return document.getElementById('") + id + "').textContent;");
    };
    EXPECT_TRUE(eventually([&] { return debug("hid-debug-state") == Json{{"ok", "The pointing device is not running"}}; }))
        << debug("hid-debug-state");
    EXPECT_TRUE(eventually([&] { return debug("hid-debug-monitors").dump().find("1280 × 1024 at 0, 0") != std::string::npos; }))
        << debug("hid-debug-monitors");

    // The support page in the main window: both versions and the log's place.
    page("location.href = '/support'; return true;");
    const auto support = [&](const char* id) {
        const auto r = driver.run_in("/support", std::string("return document.getElementById('") + id + "').textContent;");
        return r.contains("ok") && r["ok"].is_string() ? r["ok"].get<std::string>() : r.dump();
    };
    EXPECT_TRUE(eventually([&] { return support("support-service-version").starts_with("Device service: version 3."); }))
        << support("support-service-version");
    EXPECT_TRUE(eventually([&] { return support("support-hub-version").starts_with("Hub version: "); }));
    EXPECT_TRUE(eventually([&] { return support("support-log").ends_with("/logs/Korva Hub.log"); })) << support("support-log");

    other.close();
    ASSERT_EQ(hub->end(), 0);
}

namespace {

// The same window on a screen room enough for its larger size.
class MainPageAsItChanges : public MainPageFirstScreen {
protected:
    MainPageAsItChanges() : MainPageFirstScreen("1920x1200x24") {}

    // Every control the first screen shows (scrolled to the top, nothing
    // focused): its id and its box [left, top, width, height].
    Json first_screen_controls() const {
        return page(R"(
            document.activeElement.blur(); scrollTo(0, 0);
            await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
            const out = {};
            for (const e of document.querySelectorAll('button, input, select, textarea, a, canvas, progress')) {
              if (!e.getClientRects().length) continue;
              const r = e.getBoundingClientRect();
              if (r.top >= innerHeight || r.bottom <= 0) continue;
              out[e.id || `${e.tagName} ${e.textContent.trim()}`] = [r.left, r.top, r.width, r.height].map(Math.round);
            }
            return out;)");
    }
    // What of `before` is not where it was: "id: box -> box".
    static std::vector<std::string> moved(const Json& before, const Json& after) {
        std::vector<std::string> out;
        if (!before.is_object() || !after.is_object()) return {"no boxes: " + before.dump() + " / " + after.dump()};
        for (const auto& [id, box] : before.items()) {
            const auto now = after.contains(id) ? after[id] : Json("gone");
            bool same = now.is_array() && now.size() == 4;
            for (std::size_t i = 0; same && i < 4; ++i) same = std::abs(now[i].get<int>() - box[i].get<int>()) <= 1;
            if (!same) out.push_back(id + ": " + box.dump() + " -> " + now.dump());
        }
        return out;
    }
    // The items of a list, as the user reads them.
    std::vector<std::string> items(const std::string& list) const {
        const auto v = page("return [...document.querySelectorAll(" + Json("#" + list + " > li").dump() + ")].map((e) => e.textContent);");
        return v.is_array() ? v.get<std::vector<std::string>>() : std::vector<std::string>{v.dump()};
    }
    bool resize(Window w, int width, int height) const {
        XResizeWindow(display, w, width, height);
        XSync(display, False);
        return eventually([&] { return page("return [innerWidth, innerHeight];") == (Json{width, height}); });
    }
};

}  // namespace

// The pointing device's first screen from before the devices come to after
// their pair ran and stopped: no control moves, each panel shows one state
// (no answer left beside a state it no longer answers), and the page, its
// sessions and the desktop's notifications name devices, bindings and
// sessions in words.
TEST_F(MainPageAsItChanges, KeepsItsControlsInPlaceAndSaysOneStateInWords) {
    PluggedLater devices(home.path());
    ASSERT_EQ(start(devices), "");
    const auto w = window;
    ASSERT_EQ(page("await window.korvaPage.ready; return [innerWidth, innerHeight];"), (Json{1100, 750}));
    const auto before = first_screen_controls();
    ASSERT_GT(before.size(), 20u) << before;
    ASSERT_TRUE(eventually([&] { return text_of("service-state").starts_with("Online"); }, 120s)) << text_of("service-state");
    EXPECT_EQ(moved(before, first_screen_controls()), std::vector<std::string>{}) << "once the service is up";
    screenshot(*w, "main-page-before-devices.ppm");

    // The devices come: listed under their names, with their types in words.
    devices.plug();
    const std::string rows = "return [...document.querySelectorAll('#device-list tr.arm, #device-list tr.grip')]"
                             ".map((r) => [...r.cells].map((c) => c.textContent));";
    ASSERT_TRUE(eventually([&] { return page(rows).size() == 2; }, 120s)) << page(rows);
    const auto extras = hub_test::named_devices(driver, 1, 1);
    ASSERT_TRUE(extras.is_object()) << extras;
    const auto arm_name = extras["devices"][0]["name"].get<std::string>();
    const Json listed{{arm_name, "Torvik3", "0A3F", "connected"}, {"VaveRode Stylus", "Wireless VaveRode", "514", "connected"}};
    EXPECT_TRUE(eventually([&] { return page(rows) == listed; })) << page(rows);
    ASSERT_TRUE(eventually([&] { return page("return document.getElementById('hid-grip').value;") == Json("514"); }));
    EXPECT_TRUE(eventually([&] { return text_of("arm-current").find(" · home return ") != std::string::npos; }))
        << text_of("arm-current");
    EXPECT_EQ(moved(before, first_screen_controls()), std::vector<std::string>{}) << "once the devices are listed";

    // Bindings by what they do and their trigger, the dead zone's unit.
    EXPECT_TRUE(eventually([&] {
        return items("pie-bindings") == std::vector<std::string>{"Quick actions menu — grip button C — not armed: the experiments preference is off"};
    })) << Json(items("pie-bindings"));
    const std::vector<std::string> shortcuts{"Clutch navigation — keys Alt+C — not armed: it waits for a Zuvarave session",
                                             "Recenter — double tap of grip button C"};
    EXPECT_TRUE(eventually([&] { return items("shortcut-list") == shortcuts; })) << Json(items("shortcut-list"));
    const std::string dead_zone = "const l = document.querySelector('label[for=\"hid-mouseControllerSettings-deadZone\"]');"
                                  "return l ? l.firstChild.textContent.trim() : null;";
    EXPECT_TRUE(eventually([&] { return page(dead_zone) == Json("Dead zone (m/s)"); })) << page(dead_zone);

    // A demo's session under what it is.
    ASSERT_TRUE(eventually([&] { return page("return document.getElementById('demo-arm').value;") == Json("0A3F"); }));
    ASSERT_TRUE(press(*w, "demo-gel"));
    ASSERT_TRUE(eventually([&] { return text_of("demo-status").starts_with("Gel demo running"); }, 60s)) << text_of("demo-status");
    ASSERT_TRUE(press(*w, "sessions-refresh"));
    EXPECT_TRUE(eventually([&] { return text_of("session-list").find("Gel demo · arm " + arm_name + " (0A3F)") != std::string::npos; }))
        << text_of("session-list");
    EXPECT_EQ(text_of("session-list").find("::"), std::string::npos) << text_of("session-list");
    ASSERT_TRUE(press(*w, "demo-stop-demos"));
    ASSERT_TRUE(eventually([&] { return text_of("demo-status") == "stopped"; })) << text_of("demo-status");

    // The pair runs: the page names it and shows its state; nothing moved.
    ASSERT_TRUE(hub_test::browser_bridge_port());
    ASSERT_TRUE(press(*w, "hid-use"));
    const std::string in_use = "In use: arm " + arm_name + " (0A3F) with grip VaveRode Stylus (514)";
    EXPECT_TRUE(eventually([&] { return text_of("hid-pair") == in_use; })) << text_of("hid-pair");
    EXPECT_TRUE(eventually([&] { return text_of("hid-answer") == "in use"; })) << text_of("hid-answer");
    EXPECT_TRUE(eventually([&] { return text_of("hid-state").starts_with("Pointer at "); })) << text_of("hid-state");
    EXPECT_EQ(moved(before, first_screen_controls()), std::vector<std::string>{}) << "once the pair runs";
    screenshot(*w, "main-page-pair-runs.ppm");
    const auto shown = page("return document.body.innerText;");
    ASSERT_TRUE(shown.is_string());
    const std::regex internal(R"(default-[a-z-]+|co\.[a-z]+(\.[a-z]+)*::|\bNone\b|code=|_sarn_grip)");
    std::smatch m;
    const auto text = shown.get<std::string>();
    EXPECT_FALSE(std::regex_search(text, m, internal)) << m.str(0) << " in\n" << text;

    // The arm unplugged ends the run: the page says why, and the answer to
    // the press that started it goes with it.
    devices.arm.device().hang_up();
    EXPECT_TRUE(eventually([&] { return text_of("hid-pair").starts_with("Stopped: "); }, 120s)) << text_of("hid-pair");
    EXPECT_EQ(text_of("hid-answer"), "");
    EXPECT_EQ(text_of("hid-state"), "");
    EXPECT_EQ(moved(before, first_screen_controls()), std::vector<std::string>{}) << "once the run stopped";
    EXPECT_TRUE(eventually([&] {
        const auto calls = desktop.calls();
        return std::any_of(calls.begin(), calls.end(), [&](const auto& c) {
            return c.summary == "Device disconnected" && c.body == arm_name + " was unplugged or switched off.";
        });
    }, 120s)) << "the disconnection names the arm";
    const auto calls = desktop.calls();
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const auto& c) { return c.body == "VaveRode Stylus is connected."; }))
        << [&] {
               std::string all;
               for (const auto& c : calls) all += c.summary + " / " + c.body + "\n";
               return all;
           }();
    ASSERT_TRUE(press(*w, "hid-stop"));
    EXPECT_TRUE(eventually([&] { return text_of("hid-answer") == "stopped"; })) << text_of("hid-answer");

    // The service stopped from the page, then started as the tray starts it:
    // the page's "done" answered the stop and goes once the service is back.
    ASSERT_TRUE(press(*w, "service-stop"));
    EXPECT_TRUE(eventually([&] { return text_of("service-state").starts_with("Offline"); }, 120s)) << text_of("service-state");
    // The service's own word of its stop can reach the page before the press's answer.
    EXPECT_TRUE(eventually([&] { return text_of("service-answer") == "done"; })) << text_of("service-answer");
    EXPECT_TRUE(eventually([&] { return text_of("device-list").find("does not answer") != std::string::npos; })) << text_of("device-list");
    EXPECT_EQ(moved(before, first_screen_controls()), std::vector<std::string>{}) << "once the service stopped";
    EXPECT_EQ(driver.invoke("manage_service", {{"action", "start"}}), Json());
    EXPECT_TRUE(eventually([&] { return text_of("service-state").starts_with("Online"); }, 120s)) << text_of("service-state");
    EXPECT_EQ(text_of("service-answer"), "");

    // At the larger size: nothing lies on anything else.
    ASSERT_TRUE(resize(*w, 1600, 1000));
    screenshot(*w, "main-page-1600x1000.ppm");
    const auto overlapping = page(R"(
        const shown = [...document.querySelectorAll('button, input, select, a, canvas, progress, h1, h2, p, li, td')]
          .filter((e) => e.getClientRects().length && !e.closest('#hid-fields'))
          .map((e) => [e.id || e.tagName + ' ' + e.textContent.slice(0, 30), e.getBoundingClientRect(), e]);
        const out = [];
        for (let i = 0; i < shown.length; i++)
          for (let j = i + 1; j < shown.length; j++) {
            const [a, r, x0] = shown[i], [b, s, y0] = shown[j];
            if (x0.contains(y0) || y0.contains(x0)) continue;
            const x = Math.min(r.right, s.right) - Math.max(r.left, s.left), y = Math.min(r.bottom, s.bottom) - Math.max(r.top, s.top);
            if (x > 1 && y > 1) out.push(`${a} / ${b}`);
          }
        return out;)");
    EXPECT_EQ(overlapping, Json::array()) << overlapping;

    // The support page: its heading stands apart from its way back.
    page("location.href = '/support'; return true;");
    const auto apart = driver.run_in("/support", R"(
        const h = document.querySelector('h1').getBoundingClientRect(), a = document.getElementById('support-back').getBoundingClientRect();
        return a.top >= h.bottom || a.left >= h.right + 16;)");
    EXPECT_EQ(apart, (Json{{"ok", true}})) << apart;
    ASSERT_EQ(hub->end(), 0);
}
