// The program's windows on a desktop with a window manager, with and without
// a compositor, read back from the X server as the user sees them: every
// window paints its page over the backdrop, the pie shows its ring and
// nothing around it where a compositor can show through and one plain ground
// where none can, and the pointing device's debug window reads in words.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/desktop_session.hpp"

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

TEST_P(DesktopWindows, EveryWindowPaintsThePieShowsOnlyItsRingAndTheDebugWindowReadsInWords) {
    const bool composited = GetParam() == Compositing::xcompmgr;
    ASSERT_EQ(desktop.composited(), composited);
    program.emplace(home);
    auto& p = *program;
    const auto main = hub_test::wait_for_window(display, "Korva Hub");
    ASSERT_TRUE(main) << "no main window";
    ASSERT_TRUE(desktop.move(*main, 0, 0)) << "the main window did not move to the left edge";
    EXPECT_EQ(painted(*main, "the main window"), "");

    // The pointing device's debug window, from its button on the main page.
    ASSERT_TRUE(hub_test::press_element(display, *main, p.driver, "hid-debug-open"));
    const auto debug = hub_test::wait_for_window(display, "Korva Hub - HID Debug");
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

    // An error-level safety condition raises the arm's overlay card.
    p.arm.device().send({korva::sim::after(0ms, korva::sim::torvik3::safety_notification(0x16, 0, 0xA0, 0x10))});
    std::optional<Window> overlay;
    ASSERT_TRUE(eventually([&] { return (overlay = overlay_window(display)).has_value(); }))
        << "the arm's card did not come up\n" << hub_log(home);
    EXPECT_EQ(painted(*overlay, "the overlay"), "");

    EXPECT_EQ(p.hub->end(), 0);
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopWindows, ::testing::Values(Compositing::none, Compositing::xcompmgr),
                         [](const auto& info) { return std::string(hub_test::name_of(info.param)); });
