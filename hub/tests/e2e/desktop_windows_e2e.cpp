// The program's windows on a desktop with a window manager, with and without
// a compositor, read back from the X server as the user sees them: every
// window paints its page over the backdrop, the pie shows its ring and
// nothing around it where a compositor can show through and one plain ground
// where none can, the pointing device's debug window reads in words, and the
// overlay shows the arm's safety cards in words on a card that fits it.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/desktop_session.hpp"
#include "support/hub_devices.hpp"
#include "support/png_file.hpp"

#include "e2e/program_fixture.hpp"

// Last: Xlib's macros clash with the headers above.
#include "support/x_user.hpp"

using namespace hub_program;
using hub_test::Compositing;
using hub_test::DesktopSession;
using hub_test::Pixels;
using hub_test::Rect;

namespace {

// The grounds of the hub's pages and the pie's ring, as the pages' style draws them.
constexpr std::uint32_t page_ground = 0xf4f6f9, ring_blue = 0x1e6fd9;

// Room beside the main window, moved to the left edge, for every other window
// to open over nothing but the backdrop.
constexpr const char* screen = "3400x1100x24";

// The hub's window of the pie's size, whatever its title.
std::optional<Window> pie_sized(Display* d) {
    return hub_test::find_mapped_if(d, DefaultRootWindow(d), [&](Window w, const XWindowAttributes& a) {
        return a.width == 600 && a.height == 600 && hub_test::window_name(d, w).starts_with("Korva Hub");
    });
}

// The overlay: the hub's only window narrower than 500 pixels.
std::optional<Window> overlay_window(Display* d) {
    return hub_test::find_mapped_if(d, DefaultRootWindow(d), [&](Window w, const XWindowAttributes& a) {
        return a.width > 100 && a.width < 500 && hub_test::window_name(d, w).starts_with("Korva Hub");
    });
}

// The main window: the hub's window of that title wider than every other.
std::optional<Window> main_window(Display* d) {
    return hub_test::find_mapped_if(d, DefaultRootWindow(d), [&](Window w, const XWindowAttributes& a) {
        return a.width > 600 && hub_test::window_name(d, w) == "Korva Hub";
    });
}

constexpr const char* overlay_page = "/windows/overlay/index.html";

// The overlay's card as its page shows it: the title, the whole text, the
// page's size and whatever of the card does not fit; null while it shows none.
Json overlay_card(const hub_test::PageDriver& driver) {
    const auto r = driver.run_in(overlay_page, R"JS(
      const c = document.getElementById('overlay-card'), t = document.getElementById('overlay-title');
      if (!c || !t || !t.textContent || t.hidden) return null;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const box = c.getBoundingClientRect(), out = [];
      if (box.left < 0 || box.top < 0 || box.right > innerWidth + 0.5 || box.bottom > innerHeight + 0.5) out.push('the card');
      if (c.scrollHeight > c.clientHeight + 1 || c.scrollWidth > c.clientWidth + 1) out.push('what the card holds');
      const page = document.documentElement;
      if (page.scrollHeight > innerHeight + 1 || page.scrollWidth > innerWidth + 1) out.push('the page');
      for (const e of c.querySelectorAll('*')) {
        if (!e.getClientRects().length) continue;
        const b = e.getBoundingClientRect();
        if (b.left < box.left - 0.5 || b.top < box.top - 0.5 || b.right > box.right + 0.5 || b.bottom > box.bottom + 0.5 ||
            e.scrollWidth > e.clientWidth + 1) out.push(e.id || e.tagName);
      }
      return {title: t.textContent, text: c.innerText, size: [innerWidth, innerHeight], clipped: out};)JS");
    return r.value("ok", Json());
}

// The card once its page shows `title` in a window of `height` logical pixels,
// no longer reading `gone` and reading `named` when given: the window takes
// the queue's new size before the page has drawn the card that the queue now
// focuses, and the page names the device once the hub's device list answers.
Json overlay_card_once(const hub_test::PageDriver& driver, const std::string& title, int height,
                       const std::string& gone = {}, const std::string& named = {}) {
    Json card;
    eventually([&] {
        card = overlay_card(driver);
        const auto text = card.is_object() ? card.value("text", std::string()) : std::string();
        return card.is_object() && card["title"] == title && card["size"] == Json::array({380, height}) &&
               (gone.empty() || text.find(gone) == std::string::npos) &&
               (named.empty() || text.find(named) != std::string::npos);
    });
    return card;
}

// What of the hub's or the service's own a user should not read on a card:
// raw channel and state names, the card key's separator, script leftovers.
std::string internal_word_in(const std::string& text) {
    for (const std::string word : {"_", "\x1f", "undefined", "null", "NaN", "[object"})
        if (text.find(word) != std::string::npos) return word;
    return {};
}

bool mapped(Display* d, Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

// The pixels of a 600 x 600 pie that lie clear of its ring: the ring's outer
// radius is 0.48 of the window's side.
template <class F>
void each_outside_the_ring(const Pixels& p, F&& f) {
    const double centre = p.width / 2.0, clear = p.width * 0.48 + 4;
    for (int y = 0; y < p.height; y += 3)
        for (int x = 0; x < p.width; x += 3)
            if (std::hypot(x + 0.5 - centre, y + 0.5 - centre) > clear) f(p.at(x, y));
}

class DesktopWindows : public ::testing::TestWithParam<Compositing> {
protected:
    void SetUp() override {
        if (desktop.missing()) GTEST_SKIP() << desktop.reason();
        ASSERT_TRUE(desktop.ok()) << desktop.reason();
        if (listening(10000)) GTEST_SKIP() << "port 10000 is taken: the program would find that service instead";
        XSetErrorHandler(ignore_x_error);
        display = XOpenDisplay(desktop.display().c_str());
        ASSERT_TRUE(display) << "cannot open " << desktop.display();
        std::filesystem::create_directories(home.path() / "run");
        std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
    }
    void TearDown() override {
        program.reset();
        if (display) XCloseDisplay(display);
        if (HasFailure()) {
            std::ifstream in(home.path() / "stderr.log");
            std::cerr << "the program's standard error:\n" << in.rdbuf() << "\nthe program's log:\n" << hub_log(home) << "\n";
        }
    }

    // Empty once the window shows its page on the screen: no backdrop through
    // it and the page's light grounds over much of it; else what it shows.
    std::string painted(Window w, const std::string& what) const {
        std::string seen;
        const bool ok = eventually([&] {
            const auto at = desktop.frame(w);
            if (!at) {
                seen = what + " is not on the screen";
                return false;
            }
            const auto shown = desktop.screen(*at);
            const double through = shown.share(DesktopSession::backdrop, 8),
                         light = shown.share(page_ground, 2) + shown.share(0xffffff, 2);
            seen = what + " shows the backdrop over " + std::to_string(through) + " and the page's light grounds over " +
                   std::to_string(light) + " of its " + std::to_string(at->width) + " x " + std::to_string(at->height);
            return through == 0 && light > 0.3;
        });
        return ok ? std::string() : seen;
    }

    // Empty once a screenshot of the window, taken as the user's tools take
    // it, shows what the screen shows there; else how much differs.
    std::string in_screenshots(Window w, const std::string& what) const {
        std::string seen;
        const bool ok = eventually([&] {
            const auto at = desktop.frame(w);
            const auto shot = at ? desktop.screenshot(*at) : std::nullopt;
            if (!shot) {
                seen = "no screenshot of " + what;
                return false;
            }
            const double differs = shot->differs_from(desktop.screen(*at));
            seen = "a screenshot of " + what + " differs from the screen over " + std::to_string(differs) + " of it";
            return differs < 0.01;
        });
        return ok ? std::string() : seen;
    }

    // Empty once the pie shows its ring and around it the backdrop through a
    // compositor, else one plain colour; else what shows around the ring.
    std::string ring_alone(Window pie, bool composited) const {
        std::string seen = "the pie is not on the screen";
        const bool ok = eventually([&] {
            const auto at = desktop.frame(pie);
            if (!at) return false;
            const auto shown = desktop.screen(*at);
            if (const double ring = shown.share(ring_blue, 4); ring < 0.3) {
                seen = "the ring's blue covers " + std::to_string(ring) + " of the window";
                return false;
            }
            std::set<std::uint32_t> colours;
            each_outside_the_ring(shown, [&](std::uint32_t c) { colours.insert(c & 0xffffff); });
            const bool plain = colours.size() == 1, through = plain && *colours.begin() == DesktopSession::backdrop;
            seen = std::to_string(colours.size()) + " colours around the ring, the first " +
                   (colours.empty() ? std::string("none") : std::to_string(*colours.begin()));
            return composited ? through : plain && !through;
        });
        return ok ? std::string() : seen;
    }

    // Empty once the overlay shows its card, as tall as what it shows, on the
    // window's bottom edge: the card's white over most of it and nothing of
    // the backdrop, and above it and at its rounded corners the backdrop,
    // through a compositor or through the window's shape; else what shows.
    std::string card_painted(Window w) const {
        std::string seen = "the overlay is not on the screen";
        const bool ok = eventually([&] {
            const auto at = desktop.frame(w);
            const auto box = overlay_card_box(program->driver);
            if (!at || box.is_null()) return false;
            const auto shown = desktop.screen(*at);
            const auto card = desktop.screen(
                {at->x + box[0].get<int>(), at->y + box[1].get<int>(), box[2].get<int>(), box[3].get<int>()});
            if (shown.argb.empty() || card.argb.empty()) return false;
            const double through = card.share(DesktopSession::backdrop, 8), white = card.share(0xffffff, 2);
            const bool corner_through = Pixels::near(shown.at(0, 0), DesktopSession::backdrop, 8);
            seen = "the backdrop shows over " + std::to_string(through) + " of the overlay's card, its white over " +
                   std::to_string(white) + ", " + std::to_string(box[4].get<int>()) + " px of the window below it, " +
                   "the window's corner " + (corner_through ? "see-through" : "opaque");
            return white > 0.6 && through < 0.01 && box[4] == 0 && corner_through;
        });
        return ok ? std::string() : seen;
    }

    // Empty once the overlay lies whole on the screen at `height` pixels and
    // shows its card there; else where it lies.
    std::string card_on_screen(Window w, int height) const {
        std::string seen = "the overlay is not on the screen";
        const bool placed = eventually([&] {
            const auto at = desktop.frame(w);
            if (!at) return false;
            const auto screen = desktop.size();
            seen = "the overlay lies at " + std::to_string(at->x) + ", " + std::to_string(at->y) + " with " +
                   std::to_string(at->width) + " x " + std::to_string(at->height) + " on a screen of " +
                   std::to_string(screen.width) + " x " + std::to_string(screen.height);
            return at->width == 380 && at->height == height && at->x >= 0 && at->y >= 0 &&
                   at->x + at->width <= screen.width && at->y + at->height <= screen.height;
        });
        return placed ? card_painted(w) : seen;
    }

    // The screen around a window as the user sees it once it holds still
    // (two reads a moment apart alike, at most 30 s), kept beside the tests.
    void keep(Window w, const std::string& name) const {
        const auto shown = desktop.still_around(w, 24);
        if (shown.argb.empty()) return;
        hub_test::write_png(std::filesystem::path(KORVA_HUB_SCREENSHOT_DIR) /
                                (name + "-" + hub_test::name_of(GetParam()) + ".png"),
                            shown.width, shown.height, shown.argb);
    }

    DesktopSession desktop{GetParam(), screen};
    hub_test::TempDir home;
    Display* display = nullptr;
    std::optional<PointingProgram> program;
};

// The pie's context as the summon of the quick actions builds it.
Json quick_actions() {
    return {{"menuRootIds", {"quick-actions"}},
            {"source", "keyboard"},
            {"placement", "center"},
            {"devices", Json::array()},
            {"freeformGatedRootIds", Json::array()},
            {"isFreeformSession", false},
            {"supportsWorkspacePivot", false},
            {"capabilities", Json::array()},
            {"hapticsEnabled", true},
            {"keystrokes", {{{"id", "copy"}, {"accelerator", "Ctrl+C"}, {"label", "Copy"}},
                            {{"id", "paste"}, {"accelerator", "Ctrl+V"}, {"label", "Paste"}}}},
            {"schemaVersion", 1}};
}

// The gesture states' names as the pointing-device engine publishes them.
const std::set<std::string> engine_names = {"Move", "Scroll", "Idle", "CalibrateAbsoluteMove", "WaitingForIdle",
                                            "MovingToIdle", "RampUpForcesOnStart", "None", "JustAboveFloor",
                                            "DslActive"};

std::string raw_name_in(const std::string& text) {
    std::string word;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) {
            word += text[i];
            continue;
        }
        if (engine_names.contains(word)) return word;
        word.clear();
    }
    return {};
}

}  // namespace

TEST_P(DesktopWindows, EveryWindowPaintsThePieShowsOnlyItsRingAndTheDebugWindowAndTheOverlayReadInWords) {
    const bool composited = GetParam() == Compositing::xcompmgr;
    ASSERT_EQ(desktop.composited(), composited);
    // A firmware that releases its motor driver on request.
    program.emplace(home, korva::sim::torvik3::info{.fw_major = 7, .fw_minor = 12});
    auto& p = *program;
    const auto main = hub_test::wait_for_window(display, "Korva Hub");
    ASSERT_TRUE(main) << "no main window";
    ASSERT_TRUE(desktop.move(*main, 0, 0)) << "the main window did not move to the left edge";
    EXPECT_EQ(painted(*main, "the main window"), "");

    // The pointing device's debug window, from its button on the main page.
    ASSERT_TRUE(hub_test::press_element(display, *main, p.driver, "hid-debug-open"));
    const auto debug = hub_test::wait_for_window(display, "Korva Hub - pointing device");
    ASSERT_TRUE(debug) << "no debug window";
    EXPECT_EQ(painted(*debug, "the debug window"), "");
    if (!composited) {
        // Without a compositor every client reads the windows as they show,
        // also one over another.
        ASSERT_TRUE(desktop.move(*debug, 150, 100)) << "the debug window did not move over the main window";
        EXPECT_EQ(in_screenshots(*debug, "the debug window over the main window"), "");
    }
    // Its lines in words while the engine runs and passes through its first states.
    const auto registered = p.register_pair();
    ASSERT_TRUE(registered.empty()) << registered;
    std::set<std::string> states, lines;
    const auto line = [&] {
        const auto r = p.driver.run_in("/windows/hid-debug/index.html",
                                       "return document.getElementById('hid-debug-state').textContent;");
        return r.value("ok", Json("")).get<std::string>();
    };
    eventually([&] {
        const auto state = p.gesture();
        if (state.empty()) return false;
        states.insert(state);
        lines.insert(line());
        return states.size() >= 2 && lines.size() >= 3;
    }, 30s);
    ASSERT_FALSE(lines.empty()) << "the debug window never showed the running engine: " << line();
    for (const auto& l : lines) EXPECT_EQ(raw_name_in(l), "") << l;
    ASSERT_EQ(p.driver.invoke("close_hid_debug_window"), Json());
    ASSERT_TRUE(eventually([&] { return !mapped(display, *debug); })) << "the debug window stays";

    // The logs window.
    ASSERT_EQ(p.driver.invoke("open_logs_window"), Json());
    const auto logs = hub_test::wait_for_window(display, "Korva Hub - logs");
    ASSERT_TRUE(logs) << "no logs window";
    EXPECT_EQ(painted(*logs, "the logs window"), "");
    hub_test::close_window(display, *logs);
    ASSERT_TRUE(eventually([&] { return !mapped(display, *logs); })) << "the logs window stays";

    // The quick actions: the ring alone, titled as the pie.
    ASSERT_EQ(p.driver.invoke("show_pie", {{"context", quick_actions()}}), Json());
    std::optional<Window> pie;
    ASSERT_TRUE(eventually([&] { return (pie = pie_sized(display)).has_value(); })) << "no pie window";
    const auto title = hub_test::window_name(display, *pie);
    std::string lower(title.size(), ' ');
    std::transform(title.begin(), title.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    EXPECT_NE(lower.find("pie"), std::string::npos) << "the pie window is titled " << title;
    EXPECT_EQ(ring_alone(*pie, composited), "");
    if (composited) {
        // The window itself is see-through there, not painted the backdrop's colour.
        const auto own = desktop.content(*pie);
        std::set<std::uint32_t> alphas;
        each_outside_the_ring(own, [&](std::uint32_t c) { alphas.insert(c >> 24); });
        EXPECT_EQ(alphas, std::set<std::uint32_t>{0}) << own.width << " x " << own.height;
    }
    ASSERT_EQ(p.driver.invoke("close_pie"), Json());
    ASSERT_TRUE(eventually([&] { return !mapped(display, *pie); })) << "the pie stays";

    // An error-level safety condition raises the arm's overlay card: the arm
    // as the Devices panel names it, the condition in words, on a card that
    // fits the window.
    const auto listed = hub_test::named_devices(p.driver, 1, 1);
    ASSERT_TRUE(listed.is_object()) << listed;
    const auto arm_name = listed["devices"][0]["name"].get<std::string>();
    p.arm.device().send({korva::sim::after(0ms, korva::sim::torvik3::safety_notification(0x16, 0, 0xA0, 0x10))});
    std::optional<Window> overlay;
    ASSERT_TRUE(eventually([&] { return (overlay = overlay_window(display)).has_value(); }))
        << "the arm's card did not come up\n" << hub_log(home);
    auto card = overlay_card_once(p.driver, "Spring limit reached", 200, {}, arm_name);
    ASSERT_TRUE(card.is_object() && card["title"] == "Spring limit reached")
        << card.dump() << "; the overlay page holds "
        << p.driver.run_in(overlay_page, "return document.getElementById('root').innerHTML;").dump();
    auto text = card["text"].get<std::string>();
    EXPECT_NE(text.find(arm_name), std::string::npos) << text;
    EXPECT_NE(text.find("Error"), std::string::npos) << text;
    EXPECT_EQ(internal_word_in(text), "") << text;
    EXPECT_EQ(card["clipped"], Json::array()) << text;
    EXPECT_EQ(card_on_screen(*overlay, 200), "");
    if (composited) {
        const auto own = desktop.content(*overlay);
        ASSERT_FALSE(own.argb.empty());
        EXPECT_EQ(own.at(0, 0) >> 24, 0u) << "the card's corner is not see-through";
        EXPECT_EQ(own.at(own.width / 2, own.height / 2) >> 24, 0xffu) << "the card is not opaque";
    }
    keep(*overlay, "overlay-plain");

    // The card's way to the activity log: with the main window closed it
    // comes back turned to its Activity panel; open, it turns to it.
    const auto activity_shown = [&] {
        const auto r = p.driver.run("const b = document.getElementById('activity').getBoundingClientRect(); "
                                    "return b.top < innerHeight && b.bottom > 0;");
        return r == Json({{"ok", true}});
    };
    hub_test::close_window(display, *main);
    ASSERT_TRUE(eventually([&] { return !mapped(display, *main); })) << "the main window stays";
    ASSERT_TRUE(hub_test::press_element(display, *overlay, p.driver, "overlay-events", overlay_page));
    ASSERT_TRUE(eventually([&] { return main_window(display).has_value(); })) << "the main window did not come back";
    EXPECT_TRUE(eventually(activity_shown)) << "the main window came back without its Activity panel in view";
    ASSERT_EQ(p.driver.run("window.scrollTo(0, 0); return true;"), Json({{"ok", true}}));
    ASSERT_FALSE(activity_shown()) << "the Activity panel shows at the top of the main page";
    ASSERT_TRUE(hub_test::press_element(display, *overlay, p.driver, "overlay-events", overlay_page));
    EXPECT_TRUE(eventually(activity_shown)) << "the main page did not turn to its Activity panel";

    // A latched motor driver: its card joins the queue, takes the focus and
    // says what the user can do; the other card is a press away.
    p.arm.set_motor_driver({.status = 0, .hold_mask = 0b001, .errors = {3, 0, 0}});
    p.arm.device().send({korva::sim::after(0ms, korva::sim::torvik3::safety_notification(0x18, 0, 0xD0, 0x10))});
    card = overlay_card_once(p.driver, "Motor driver stopped", 396);
    ASSERT_TRUE(card.is_object() && card["title"] == "Motor driver stopped") << card.dump();
    text = card["text"].get<std::string>();
    for (const char* words : {"Critical", "Condition 2 of 2", "Release motor driver", "Dismiss"})
        EXPECT_NE(text.find(words), std::string::npos) << words << " in " << text;
    EXPECT_EQ(internal_word_in(text), "") << text;
    EXPECT_EQ(card["clipped"], Json::array()) << text;
    EXPECT_EQ(card_on_screen(*overlay, 396), "");
    keep(*overlay, "overlay-two-cards");
    ASSERT_TRUE(hub_test::press_element(display, *overlay, p.driver, "overlay-previous", overlay_page));
    card = overlay_card_once(p.driver, "Spring limit reached", 236);
    ASSERT_TRUE(card.is_object() && card["title"] == "Spring limit reached") << card.dump();
    EXPECT_EQ(card["clipped"], Json::array()) << card.dump();
    EXPECT_EQ(card_on_screen(*overlay, 236), "");
    ASSERT_TRUE(hub_test::press_element(display, *overlay, p.driver, "overlay-next", overlay_page));
    card = overlay_card_once(p.driver, "Motor driver stopped", 396);
    ASSERT_TRUE(card.is_object() && card["title"] == "Motor driver stopped") << card.dump();

    // The spring limit clears: the latched card alone, released and then
    // dismissed by the user, and the overlay goes.
    p.arm.device().send({korva::sim::after(0ms, korva::sim::torvik3::safety_notification(0x16, 0, 0x10, 0xA0))});
    card = overlay_card_once(p.driver, "Motor driver stopped", 360, "Condition");
    ASSERT_TRUE(card.is_object() && card["title"] == "Motor driver stopped") << card.dump();
    text = card["text"].get<std::string>();
    EXPECT_EQ(text.find("Condition"), std::string::npos) << text;
    EXPECT_NE(text.find(arm_name), std::string::npos) << text;
    EXPECT_EQ(card["clipped"], Json::array()) << text;
    EXPECT_EQ(card_on_screen(*overlay, 360), "");
    keep(*overlay, "overlay-actionable");
    const auto released = [&] {
        const auto r = p.driver.run_in(overlay_page, "return document.getElementById('overlay-release-answer').textContent;");
        return r.value("ok", Json("")).get<std::string>();
    };
    ASSERT_TRUE(hub_test::press_element(display, *overlay, p.driver, "overlay-release", overlay_page));
    EXPECT_TRUE(eventually([&] { return released() == "Released: no motor driver port is held now."; })) << released();
    EXPECT_EQ(p.arm.motor_driver().hold_mask, 0);
    keep(*overlay, "overlay-released");
    // A failed release reaches the page as the hub's record, not as its text.
    const auto refused = p.driver.run_in(overlay_page, "try { await window.__KORVA__.invoke('release_motor_driver', "
                                                       "{deviceId: '0FFF'}); return null; } catch (e) { return e; }");
    EXPECT_TRUE(refused.contains("ok") && refused["ok"].is_object() && refused["ok"].value("kind", "") == "http" &&
                refused["ok"].value("status", 0) == 404)
        << refused.dump();
    ASSERT_TRUE(hub_test::press_element(display, *overlay, p.driver, "overlay-dismiss", overlay_page));
    EXPECT_TRUE(eventually([&] { return !mapped(display, *overlay); })) << "the overlay stays after its last card";

    EXPECT_EQ(p.hub->end(), 0);
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopWindows, ::testing::Values(Compositing::none, Compositing::xcompmgr),
                         [](const auto& info) { return std::string(hub_test::name_of(info.param)); });
