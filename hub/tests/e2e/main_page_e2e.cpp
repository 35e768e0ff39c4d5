// The main page as a user first meets it: the built program in its real
// WebKit window at its default size on a private Xvfb and session bus, an
// arm and a stylus plugged in once the page is up, a firmware update that
// fails, a demo that another application's session keeps off the arm. What
// the window shows first, that no two controls lie on each other, and that
// nothing on the page or in a notification is a translation key or a code;
// the logs and debug windows and the support page, each with its data; the
// sessions panel with that application's session.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/ordered_json.hpp"

#include "sim/replug_port.hpp"
#include "sim/wireless_sarn_grip.hpp"
#include "support/embedded_config.hpp"
#include "support/default_ports_turn.hpp"
#include "support/holding_session.hpp"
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

[[maybe_unused]] const auto* const k_default_ports_turn =
    ::testing::AddGlobalTestEnvironment(new hub_test::SharedDefaultPorts);

template <class F>
bool eventually(F&& f, std::chrono::seconds deadline = 60s) { return korva::test::eventually(std::forward<F>(f), deadline); }

// A stylus on its transceiver, id 514.
struct Stylus : korva::sim::wireless_transceiver {
    Stylus() {
        answer_wakeup(true);
        add_handle({0x0202, 0x01, 3, 3, 1});
        status s;
        s.handle_id = 0x0202;
        start_status_stream(s, variant::base, std::chrono::milliseconds(10));
    }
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
    void SetUp() override {
        if (!xvfb.ok()) GTEST_SKIP() << "no display: " << xvfb.reason();
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows come and go under the walk
        display = XOpenDisplay(xvfb.display().c_str());
        if (!display) GTEST_SKIP() << "cannot open " << xvfb.display();
    }
    void TearDown() override {
        if (display) XCloseDisplay(display);
        if (HasFailure()) std::cerr << "the program's log:\n" << log() << "\n";
    }
    fs::path data() const { return home.path() / "data" / "co.korva.device-manager"; }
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
};

}  // namespace

TEST_F(MainPageFirstScreen, ReadsAsTextsFitsTheWindowAndReachesItsWindowsAndSessions) {
    hub_test::SessionBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    hub_test::NotificationServer desktop(bus.address());
    ASSERT_TRUE(desktop.ok());
    korva::test::torvik3_with_firmware arm(7, 12);
    Stylus stylus;
    korva::sim::replug_port arm_port((home.path() / "unplugged").string());
    korva::sim::replug_port stylus_port((home.path() / "unplugged").string());
    const korva::test::host_ports ports;
    fs::create_directories(data());
    std::ofstream(data() / "korva-torvik-service-config.json")
        << hub_test::embedded_service_config(ports, {arm_port.path(), stylus_port.path()});

    // A first run: nothing stored yet. Once the page is ready it has stored
    // its texts and the hub reads them for its notifications.
    hub_test::HubRun hub(home, driver, bus.address());
    ASSERT_TRUE(hub.started());
    const auto w = hub_test::wait_for_window(display, "Korva Hub");
    ASSERT_TRUE(w);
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

    arm_port.point_at(arm.path());
    stylus_port.point_at(stylus.path());
    const std::string rows = "return document.querySelectorAll('#device-list tr.arm, #device-list tr.grip').length;";
    ASSERT_TRUE(eventually([&] { return page(rows) == Json(2); }, 120s)) << page(rows);
    ASSERT_TRUE(eventually([&] { return desktop.calls().size() >= 2; }, 120s)) << "the two connections notified";

    // Another application's session holds the arm: it drives it first, and
    // keeps driving it until the page has said who holds it.
    hub_test::HoldingSession other(ports.ws, "co.example::holder", "0A3F");
    ASSERT_TRUE(other.started()) << other.hello().text;
    const auto hello = other.hello();

    // The sessions panel lists it, and what the hub stores for each device.
    ASSERT_TRUE(press(*w, "sessions-refresh"));
    EXPECT_TRUE(eventually([&] { return text_of("session-list").find("#" + hello.id + " co.example::holder") != std::string::npos; }))
        << text_of("session-list");
    EXPECT_TRUE(eventually([&] { return text_of("stored-settings").find("(0A3F)") != std::string::npos; })) << text_of("stored-settings");

    // A demo started on the held arm says who holds it.
    ASSERT_TRUE(eventually([&] { return page("return document.getElementById('demo-arm').value;") == Json("0A3F"); }));
    ASSERT_TRUE(press(*w, "demo-gel"));
    EXPECT_TRUE(eventually([&] { return text_of("demo-status").starts_with("Arm 0A3F is held by session #" + hello.id); }, 120s))
        << text_of("demo-status");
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
    EXPECT_NE(text_of("firmware-question").find("to arm 0A3F?"), std::string::npos) << text_of("firmware-question");
    ASSERT_TRUE(press(*w, "firmware-confirm-yes"));
    EXPECT_TRUE(eventually([&] { return text_of("firmware-status").starts_with("Update failed: the firmware could not be downloaded"); }))
        << text_of("firmware-status");
    EXPECT_TRUE(eventually([&] { return text_of("firmware-step").starts_with("Download: failed"); })) << text_of("firmware-step");
    EXPECT_EQ(text_of("firmware-progress-text"), "Downloading the firmware (0%)");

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

    // The activity list names the device of each device event.
    EXPECT_TRUE(eventually([&] { return text_of("activity-list").find("device-connected · torvik 0A3F") != std::string::npos; }))
        << text_of("activity-list");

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
    ASSERT_TRUE(hub_test::wait_for_window(display, "Korva Hub - HID Debug"));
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
    ASSERT_EQ(hub.end(), 0);
}
