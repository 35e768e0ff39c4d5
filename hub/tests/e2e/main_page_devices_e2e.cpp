// The main page with an arm, a wired grip and a stylus: every device of the
// service's listing is shown under its name and each menu offers what the
// control it feeds can use, the arm's memory is written only once the user
// said yes to a question in words, and the activity list tells what happened
// by names, not in the engine's words, the arm's safety conditions, its
// emergency brake and a motor driver's releases among it; the Devices panel
// says each arm's state and who drives it as the service and the hub have
// them now, and the Safety panel offers a release while a motor driver is
// latched. The built program on a private Xvfb with openbox, its page read
// through the page driver, its controls pressed through XTest; screenshots
// kept as PNG.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/program_fixture.hpp"
#include "sim/replug_port.hpp"
#include "sim/sarn_grip.hpp"
#include "support/holding_session.hpp"
#include "support/hub_devices.hpp"
#include "support/png_file.hpp"
#include "support/sim_arm.hpp"
#include "support/window_manager.hpp"
#include "support/ws_client.hpp"

// Last: Xlib's macros clash with the headers above.
#include "support/x_user.hpp"
#include <X11/Xatom.h>
#include <X11/Xutil.h>

using namespace hub_program;

namespace {

// Whether a window manager has taken the display.
bool window_manager_runs(Display* d) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    const bool set = XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), 0, 1,
                                        False, XA_WINDOW, &type, &format, &count, &left, &data) == Success &&
                     count == 1;
    if (data) XFree(data);
    return set;
}

class MainPageDevices : public ProgramE2e {
protected:
    // Without the grips, for a case about the arm alone.
    explicit MainPageDevices(bool grips = true) : grips(grips) {}
    void SetUp() override {
        ProgramE2e::SetUp();
        if (IsSkipped()) return;
        if (std::system("command -v openbox >/dev/null 2>&1") != 0) GTEST_SKIP() << "openbox is not installed (scripts/install-deps installs it)";
        wm.emplace();
        ASSERT_TRUE(eventually([&] { return !wm->running() || window_manager_runs(display); }) && wm->running())
            << "openbox did not come up";
        write_service_config(home, ports, grips ? std::vector{arm_port.path(), grip_port.path(), stylus_port.path()}
                                                : std::vector{arm_port.path()});
        hub.emplace(home, driver);
        ASSERT_TRUE(hub->started());
        window = hub_test::wait_for_window(display, "Korva Hub", 120s);
        ASSERT_TRUE(window);
        ASSERT_EQ(page("await window.korvaPage.ready; return true;"), Json(true));
        // Plugged in once the hub listens to the service's events: a
        // connection the service told before that reaches no activity list.
        ASSERT_TRUE(eventually([&] { return events_heard(hub_log(home)); }, 120s)) << "the hub never listened to the service's events";
        arm_port.point_at(arm.path());
        if (grips) {
            grip_port.point_at(grip.path());
            stylus_port.point_at(stylus.path());
        }
        ASSERT_TRUE(eventually([&] {
            const auto d = route_data(ports.http, "/3.1/devices");
            const std::size_t each_grip = grips ? 1 : 0;
            return d.is_object() && d.value("torvik3", Json::array()).size() == 1 &&
                   d.value("sarn_grip", Json::array()).size() == each_grip &&
                   d.value("wireless_sarn_grip", Json::array()).size() == each_grip;
        }, 120s)) << route_data(ports.http, "/3.1/devices");
        // The wired grip answers a 115200-baud exchange after another: on a
        // loaded machine one comes late now and then.
        ASSERT_TRUE(logged(home, "every device's reply time-out is " + std::to_string(hub_test::program_reply_timeout_ms) +
                                     " ms in this test run"));
        const auto listed = hub_test::named_devices(driver, 1, grips ? 1 : 0);
        ASSERT_TRUE(listed.is_object()) << listed;
        arm_name = listed["devices"][0]["name"].get<std::string>() + " (0A3F)";
    }
    void TearDown() override {
        if (hub) {
            EXPECT_EQ(hub->end(), 0);
        }
        ProgramE2e::TearDown();
    }
    Json page(const std::string& body) const { return driver.value(body); }
    std::string text_of(const std::string& id) const { return driver.text_of(id); }
    std::vector<std::string> texts(const std::string& selector) const {
        const auto v = page("return [...document.querySelectorAll(" + Json(selector).dump() + ")].map((e) => e.textContent);");
        return v.is_array() ? v.get<std::vector<std::string>>() : std::vector<std::string>{v.dump()};
    }
    bool shown(const std::string& id) const {
        return page("const e = document.getElementById(" + Json(id).dump() + "); return !!e && !e.hidden && e.getClientRects().length > 0;") ==
               Json(true);
    }
    bool press(const std::string& id) const { return hub_test::press_element(display, *window, driver, id); }
    // The element as the user sees it once it holds still (two reads a
    // moment apart alike, at most 30 s), kept as a PNG beside the tests;
    // `on_screen`, read from the screen where it is, so that a menu the page
    // opened over the window shows.
    void keep(const std::string& id, const std::string& name, bool on_screen = false) const {
        // A menu stays where it opened: the page beneath it stays put too.
        const std::string scroll = on_screen ? "" : "e.scrollIntoView({block: 'start'});";
        const auto box = page("const e = document.getElementById(" + Json(id).dump() + "); " + scroll +
                              "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                              "const b = e.getBoundingClientRect();"
                              "return [b.left, b.top, Math.min(b.width, innerWidth - b.left), Math.min(b.height, innerHeight - b.top)]"
                              ".map(Math.round);");
        ASSERT_TRUE(box.is_array() && box.size() == 4) << box;
        int x = box[0], y = box[1], width = box[2], height = box[3];
        ASSERT_GT(width, 0);
        ASSERT_GT(height, 0);
        Window from = *window;
        if (on_screen) {
            Window child;
            from = DefaultRootWindow(display);
            XTranslateCoordinates(display, *window, from, x, y, &x, &y, &child);
        }
        const auto read = [&] {
            std::vector<std::uint32_t> argb;
            XImage* image = XGetImage(display, from, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
            if (!image) return argb;
            for (int row = 0; row < height; ++row)
                for (int col = 0; col < width; ++col)
                    argb.push_back(0xff000000u | std::uint32_t(XGetPixel(image, col, row) & 0xffffff));
            XDestroyImage(image);
            return argb;
        };
        auto last = read();
        for (const auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
            ::usleep(300'000);  // a moment between two reads, not a wait for a result
            auto now = read();
            const bool still = now == last;
            last = std::move(now);
            if (still) break;
        }
        std::filesystem::create_directories(KORVA_HUB_SCREENSHOT_DIR);
        EXPECT_TRUE(hub_test::write_png(std::filesystem::path(KORVA_HUB_SCREENSHOT_DIR) / (name + ".png"), width, height, last));
    }

    const bool grips;
    std::optional<hub_test::WindowManager> wm;
    korva::sim::torvik3 arm;
    korva::sim::sarn_grip grip;
    Stylus stylus;
    korva::sim::replug_port arm_port{(home.path() / "unplugged").string()};
    korva::sim::replug_port grip_port{(home.path() / "unplugged").string()};
    korva::sim::replug_port stylus_port{(home.path() / "unplugged").string()};
    const korva::test::host_ports ports{};
    hub_test::PageDriver driver{home.path() / "run" / "page-driver.sock"};
    std::optional<hub_test::HubRun> hub;
    std::optional<Window> window;
    std::string arm_name;
};

// The arm alone, for cases about the arm's own rows, with a firmware that
// has the motor driver's latch.
class MainPageArm : public MainPageDevices {
protected:
    MainPageArm() : MainPageDevices(false) { arm.set_info({.fw_major = 7, .fw_minor = 12}); }
};

// The hub's menu window over the main one, as a <select> opens it.
std::optional<Window> menu_window(Display* d, Window main) {
    return hub_test::find_mapped_if(d, DefaultRootWindow(d), [&](Window w, const XWindowAttributes& a) {
        return w != main && a.override_redirect && a.width > 50 && a.height > 10;
    });
}

}  // namespace

// The wired grip the hub's list leaves out: a row of the Devices panel and a
// device whose stored settings are shown, but never a grip the pointing
// device's Grip menu offers: the pointing device reads its grip from the
// wireless and custom grips' records.
TEST_F(MainPageDevices, ListsAWiredGripWhereverThePageListsGrips) {
    const std::string rows = "return [...document.querySelectorAll('#device-list tr.arm, #device-list tr.grip')]"
                             ".map((r) => [...r.cells].map((c) => c.textContent));";
    ASSERT_TRUE(eventually([&] { return page(rows).size() == 3; }, 120s)) << page(rows);
    const auto arm_only = arm_name.substr(0, arm_name.size() - 7);
    const Json listed{{arm_only, "Torvik3X", "0A3F", "connected"},
                      {"VaveRode Stylus", "Wireless VaveRode", "514", "connected"},
                      {"Wired VaveRode", "Wired VaveRode", "4660", "connected"}};
    EXPECT_TRUE(eventually([&] { return page(rows) == listed; })) << page(rows);
    const std::vector<std::string> offered{"VaveRode Stylus (514)"};
    EXPECT_TRUE(eventually([&] { return texts("#hid-grip option") == offered; })) << Json(texts("#hid-grip option"));
    EXPECT_TRUE(eventually([&] { return texts("#stored-settings .stored[data-path='sarn_grip#4660'] h3") ==
                                        std::vector<std::string>{"Wired VaveRode (4660)"}; }))
        << text_of("stored-settings");
    keep("devices", "main-page-devices-wired-grip");
    // The menu open as the user opens it, over the page.
    ASSERT_TRUE(press("hid-grip"));
    ASSERT_TRUE(eventually([&] { return menu_window(display, *window).has_value(); })) << "the Grip menu never opened";
    keep("pointing", "main-page-grip-menu-wired-grip", true);
    const KeyCode escape = XKeysymToKeycode(display, XK_Escape);
    XTestFakeKeyEvent(display, escape, True, CurrentTime);
    XTestFakeKeyEvent(display, escape, False, CurrentTime);
    XFlush(display);
    EXPECT_TRUE(eventually([&] { return !menu_window(display, *window); })) << "the Grip menu never closed";
}

// "Save to device" asks first, in words; Cancel writes nothing, Save writes.
TEST_F(MainPageDevices, AsksBeforeItWritesTheArmsMemory) {
    ASSERT_TRUE(eventually([&] { return page("return document.getElementById('arm-choice').value;") == Json("0A3F"); }, 120s));
    ASSERT_TRUE(eventually([&] { return text_of("arm-current").find(" · home return ") != std::string::npos; }))
        << text_of("arm-current");
    const auto settings = text_of("arm-current");
    const std::string asked = "Save the settings of arm " + arm_name + " into its memory? This writes these settings (" + settings +
                              ") into the arm, which keeps them after it is unplugged and starts with them every time.";
    const std::string stored = "EEPROM store requested by user for device 0A3F";

    ASSERT_TRUE(press("arm-save"));
    ASSERT_TRUE(eventually([&] { return shown("arm-save-confirm"); })) << "no question before the arm's memory is written";
    EXPECT_EQ(text_of("arm-save-question"), asked);
    EXPECT_EQ(texts("#arm-save-confirm button"), (std::vector<std::string>{"Save", "Cancel"}));
    keep("arm-controls", "main-page-save-question");
    ASSERT_TRUE(press("arm-save-confirm-no"));
    EXPECT_TRUE(eventually([&] { return text_of("arm-save-answer") == "not saved"; })) << text_of("arm-save-answer");
    EXPECT_FALSE(shown("arm-save-confirm"));

    ASSERT_TRUE(press("arm-save"));
    ASSERT_TRUE(eventually([&] { return shown("arm-save-confirm"); }));
    ASSERT_TRUE(press("arm-save-confirm-yes"));
    EXPECT_TRUE(eventually([&] { return text_of("arm-save-answer") == "saved"; })) << text_of("arm-save-answer");
    EXPECT_TRUE(logged(home, stored));
    // The press that was cancelled wrote nothing: one store, the one said yes to.
    const auto log = hub_log(home);
    EXPECT_EQ(log.find(stored), log.rfind(stored)) << log;
}

// An idle hub lists its devices' connections by name; an arm another
// application holds is said by both applications' names; what only the log
// keeps (the sessions' settings, rate reports) is not listed.
TEST_F(MainPageDevices, TheActivityListSaysWhatHappenedInWords) {
    const std::vector<std::string> connected{"Wired VaveRode (4660) connected", "VaveRode Stylus (514) connected",
                                             arm_name + " connected"};
    const auto rows = [&] {
        std::vector<std::string> out;
        const std::string after_time = " · ";
        for (auto row : texts("#activity-list > li")) out.push_back(row.substr(row.find(after_time) + after_time.size()));
        return out;
    };
    const auto has = [&](const std::string& text) {
        const auto all = rows();
        return std::any_of(all.begin(), all.end(), [&](const auto& r) { return r.starts_with(text); });
    };
    EXPECT_TRUE(eventually([&] {
        return std::all_of(connected.begin(), connected.end(), [&](const auto& c) { return has(c); });
    }, 120s)) << Json(rows());
    keep("activity", "main-page-activity-idle");

    hub_test::HoldingSession holder(ports.ws, "co.example::holder", "0A3F");
    ASSERT_TRUE(holder.started());
    // Read before the demo's rows come: the list shows the last few.
    EXPECT_TRUE(eventually([&] { return has("holder (co.example) connected to the device service"); })) << Json(rows());
    ASSERT_TRUE(eventually([&] { return page("return document.getElementById('demo-arm').value;") == Json("0A3F"); }));
    ASSERT_TRUE(press("demo-gel"));
    EXPECT_TRUE(eventually([&] { return has(arm_name + " is held by holder (co.example), so Gel demo cannot move it"); }, 120s))
        << Json(rows());
    // The hub's log holds what the list leaves out.
    const auto queue = driver.invoke("get_activity_events").dump();
    EXPECT_NE(queue.find("\"session-updated\""), std::string::npos) << queue;
    const std::regex engine(R"(session #|\[session|\b[a-z]+(-[a-z]+)+ ·|sarn_grip|torvik |updated|dropped)");
    for (const auto& row : texts("#activity-list > li")) EXPECT_FALSE(std::regex_search(row, engine)) << row;
    ASSERT_TRUE(press("demo-stop-demos"));
    holder.close();
}

namespace {

// The rows of the activity list, without their time.
std::vector<std::string> activity_rows(const hub_test::PageDriver& driver) {
    std::vector<std::string> out;
    const auto all = driver.value("return [...document.querySelectorAll('#activity-list > li')].map((e) => e.textContent);");
    const std::string after_time = " · ";
    for (const auto& row : all.is_array() ? all : Json::array())
        if (const auto text = row.get<std::string>(); text.find(after_time) != std::string::npos)
            out.push_back(text.substr(text.find(after_time) + after_time.size()));
    return out;
}

// The arm's State in the Devices panel.
std::string arm_state(const hub_test::PageDriver& driver) {
    const auto v = driver.value("const r = document.querySelector('#device-list tr.arm[data-id=\"0A3F\"]');"
                                "return r ? r.cells[3].textContent : null;");
    return v.is_string() ? v.get<std::string>() : v.dump();
}

}  // namespace

// The arm's safety conditions as the arm reports them: the list tells the
// brake on and off and a condition raised and over in words, the Devices
// panel says the brake holds, the Safety panel releases the arm by name.
TEST_F(MainPageArm, TheActivityListTellsTheBrakeAndTheConditionsInWords) {
    using condition = korva::sim::torvik3::condition;
    const auto has = [&](const std::string& text) {
        const auto all = activity_rows(driver);
        return std::find(all.begin(), all.end(), text) != all.end();
    };
    ASSERT_TRUE(eventually([&] { return has(arm_name + " connected"); }, 120s)) << Json(activity_rows(driver));
    ASSERT_TRUE(eventually([&] { return events_heard(hub_log(home)); }, 120s)) << hub_log(home);
    struct step {
        condition what;
        bool raised;
        std::string row;
    };
    const std::vector<step> steps = {{condition::spring_limit, true, arm_name + ": spring limit reached"},
                                     {condition::spring_limit, false, arm_name + ": spring limit cleared"},
                                     {condition::brake, true, arm_name + ": emergency brake on"},
                                     {condition::brake, false, arm_name + ": emergency brake off"}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.row);
        arm.report(s.what, s.raised);
        ASSERT_TRUE(eventually([&] { return has(s.row); })) << Json(activity_rows(driver));
        if (s.what != condition::brake) continue;
        const std::string state = s.raised ? "emergency brake on" : "connected";
        ASSERT_TRUE(eventually([&] { return arm_state(driver) == state; })) << arm_state(driver);
        if (s.raised) keep("devices", "main-page-devices-brake-on");
    }
    keep("activity", "main-page-activity-brake");
    const std::regex engine(R"(_|\binfo\b|\bcursor\b|ebrake|safety condition)");
    for (const auto& row : activity_rows(driver)) EXPECT_FALSE(std::regex_search(row, engine)) << row;

    // The motor driver latched, released, cleared and latched again: a release
    // is offered, enabled, exactly while the service lists it latched, and
    // each release is told in the activity list.
    const auto offered = [&] {
        return page("const b = document.getElementById('release-0A3F'); return b ? [b.textContent, !b.disabled] : null;");
    };
    const Json release{"Release motor driver of " + arm_name, true};
    const auto rows_of = [&](const std::string& text) {
        const auto all = activity_rows(driver);
        return std::count(all.begin(), all.end(), text);
    };
    for (int latch = 1; latch <= 2; ++latch) {
        SCOPED_TRACE("latch " + std::to_string(latch));
        arm.report(condition::motor_driver, true);
        ASSERT_TRUE(eventually([&] { return offered() == release; })) << offered();
        if (latch == 2) keep("safety", "main-page-safety-latched-again");
        ASSERT_TRUE(press("release-0A3F"));
        EXPECT_TRUE(eventually([&] { return offered().is_null(); })) << "still offered: " << offered();
        EXPECT_TRUE(eventually([&] { return rows_of(arm_name + ": motor driver released") == latch; }))
            << Json(activity_rows(driver));
        arm.report(condition::motor_driver, false);
        EXPECT_TRUE(eventually([&] { return rows_of(arm_name + ": motor driver fault cleared") == latch; }))
            << Json(activity_rows(driver));
        EXPECT_TRUE(eventually([&] { return offered().is_null(); })) << "offered once cleared: " << offered();
    }
    keep("activity", "main-page-activity-released");
}

// Who drives the arm, as the service lists it now and as far as the page can
// know: a demo or the pointing device by name while nothing else could drive
// the arm, "in use" while another application's session could too, nothing
// of it once it stopped; and a state the hub does not know in words of its
// own.
TEST_F(MainPageDevices, TheDevicesPanelSaysWhatDrivesTheArm) {
    using condition = korva::sim::torvik3::condition;
    ASSERT_TRUE(eventually([&] { return events_heard(hub_log(home)); }, 120s)) << hub_log(home);
    EXPECT_TRUE(eventually([&] { return arm_state(driver) == "connected"; })) << arm_state(driver);
    ASSERT_TRUE(eventually([&] { return page("return document.getElementById('demo-arm').value;") == Json("0A3F"); }, 120s));
    ASSERT_TRUE(press("demo-gel"));
    ASSERT_TRUE(eventually([&] {
        const auto d = route_data(ports.http, "/3.1/devices");
        return d.is_object() && d.value("torvik3", Json::array()).size() == 1 &&
               d["torvik3"][0].value("/status/in_use"_json_pointer, false);
    }, 120s)) << route_data(ports.http, "/3.1/devices");
    EXPECT_TRUE(eventually([&] { return arm_state(driver) == "driven by Gel demo"; }))
        << arm_state(driver) << " while the service lists " << route_data(ports.http, "/3.1/devices");
    keep("devices", "main-page-devices-gel-runs");
    // The arm reports the brake's way back to the control state the demo's
    // forces set.
    arm.report(condition::brake, true);
    ASSERT_TRUE(eventually([&] { return arm_state(driver) == "emergency brake on"; })) << arm_state(driver);
    arm.report(condition::brake, false);
    EXPECT_TRUE(eventually([&] { return arm_state(driver) == "driven by Gel demo"; })) << arm_state(driver);
    ASSERT_TRUE(press("demo-stop-demos"));
    EXPECT_TRUE(eventually([&] { return arm_state(driver) == "connected"; })) << arm_state(driver);
    keep("devices", "main-page-devices-gel-stopped");

    // The pointing device drives it, then another application connects, whose
    // session could drive it as well, and stays while the pointing device stops.
    ASSERT_TRUE(hub_test::browser_bridge_port());
    ASSERT_TRUE(eventually([&] { return page("return document.getElementById('hid-grip').value;") == Json("514"); }));
    ASSERT_TRUE(press("hid-use"));
    EXPECT_TRUE(eventually([&] { return arm_state(driver) == "driven by Pointing device"; }, 120s)) << arm_state(driver);
    korva::test::ws_client other(ports.ws, "/");
    ASSERT_TRUE(other.upgraded());
    ASSERT_FALSE(korva::test::receive_session_hello(other).id.empty());
    EXPECT_TRUE(eventually([&] { return arm_state(driver) == "in use"; })) << arm_state(driver);
    // Stopped through the page's command: the pointing device holds the X
    // pointer, which a press would have to take from it.
    EXPECT_EQ(driver.invoke("unregister_hid_pair"), Json());
    EXPECT_TRUE(eventually([&] { return arm_state(driver) == "connected"; })) << arm_state(driver);
    other.close();

    arm.device().send({korva::sim::after(0ms, korva::sim::torvik3::state_notification(0x11, 2, {0x49, 0x45}))});
    EXPECT_TRUE(eventually([&] { return arm_state(driver) == "in a state the hub does not know"; })) << arm_state(driver);
}
