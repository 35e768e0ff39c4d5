// The safety overlay where a user meets it: the built program on Xvfb with
// openbox and no compositor, its arm's conditions raised as the arm reports
// them, the overlay's place read back from the X server. Each condition
// raised alone on a fresh run, the latched motor driver the hub finds at
// start, and cards that make the window taller one after another: every
// time its outer bottom-right corner ends 24 and 80 px short of the
// screen's. The motor driver's card is as tall as what it shows, says what
// its stage means for the user, and is all the window shows: the page
// beneath stays readable above it.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/desktop_session.hpp"
#include "support/png_file.hpp"

#include "e2e/program_fixture.hpp"

// Last: Xlib's macros clash with the headers above.
#include "support/x_user.hpp"

using namespace hub_program;
using condition = korva::sim::torvik3::condition;

namespace {

constexpr const char* overlay_page = "/windows/overlay/index.html";
// The issue's screen, which leaves the overlay over the main window.
constexpr int screen_width = 1100, screen_height = 750;

// The hub's overlay: its only window narrower than 500 pixels.
std::optional<Window> overlay_window(Display* d) {
    return hub_test::find_mapped_if(d, DefaultRootWindow(d), [&](Window w, const XWindowAttributes& a) {
        return a.width > 100 && a.width < 500 && hub_test::window_name(d, w).starts_with("Korva Hub");
    });
}

// One card: the condition raised (none: the hub raises it itself), the
// window's height once it shows, the card's title.
struct Card {
    std::optional<condition> raised;
    int height;
    std::string title;
};
struct Row {
    const char* name;
    bool latched_at_start;  // the arm's motor driver held before the hub starts
    std::vector<Card> cards;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

const Card spring_limit{condition::spring_limit, 200, "Spring limit reached"};
const Card brake{condition::brake, 200, "Emergency brake on"};
const Card motor_driver{condition::motor_driver, 360, "Motor driver stopped"};

class SafetyOverlayCorner : public ::testing::TestWithParam<Row> {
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
        // A firmware that has the motor driver's latch.
        arm.set_info({.fw_major = 7, .fw_minor = 12});
        if (GetParam().latched_at_start) arm.set_motor_driver({.status = 0, .hold_mask = 0b001, .errors = {3, 0, 0}});
        write_service_config(home, ports, {arm.path()});
        hub.emplace(home, driver);
        ASSERT_TRUE(hub->started());
        ASSERT_TRUE(hub_test::wait_for_window(display, "Korva Hub", 120s)) << "no main window";
        ASSERT_TRUE(eventually([&] { return listening(ports.http); }, 120s)) << "the service never listened";
        ASSERT_TRUE(eventually([&] {
            const auto d = route_data(ports.http, "/3.1/devices");
            return d.is_object() && d.value("torvik3", Json::array()).size() == 1;
        }, 120s)) << route_data(ports.http, "/3.1/devices");
        // What the arm reports from now on reaches the hub.
        Json ready;
        ASSERT_TRUE(eventually([&] {
            ready = driver.run("await window.korvaPage.ready; return true;");
            return ready == Json({{"ok", true}});
        }, 120s)) << "the main page never said it was ready: " << ready;
        ASSERT_TRUE(eventually([&] { return events_heard(hub_log(home)); }, 120s)) << hub_log(home);
    }
    void TearDown() override {
        if (hub) EXPECT_EQ(hub->end(), 0);
        if (display) XCloseDisplay(display);
        if (HasFailure()) {
            std::ifstream in(home.path() / "stderr.log");
            std::cerr << "the program's standard error:\n" << in.rdbuf() << "\nthe program's log:\n" << hub_log(home) << "\n";
        }
    }
    std::string title() const {
        const auto r = driver.run_in(overlay_page, "const t = document.getElementById('overlay-title');"
                                                   "return t && !t.hidden ? t.textContent : '';");
        return r.value("ok", Json("")).get<std::string>();
    }
    // Empty once the overlay shows `card` with its outer bottom-right corner
    // the margins short of the screen's; else where it lies.
    std::string in_the_corner(const Card& card) const {
        std::string seen = "no overlay";
        const bool placed = eventually([&] {
            const auto w = overlay_window(display);
            const auto at = w ? desktop.frame(*w) : std::nullopt;
            if (!at) return false;
            const auto now = title();
            seen = "the overlay showing '" + now + "' lies at " + std::to_string(at->x) + ", " + std::to_string(at->y) +
                   " with " + std::to_string(at->width) + " x " + std::to_string(at->height) + ", its corner at " +
                   std::to_string(at->x + at->width) + ", " + std::to_string(at->y + at->height);
            return now == card.title && at->width == 380 && at->height == card.height &&
                   at->x + at->width == screen_width - 24 && at->y + at->height == screen_height - 80;
        });
        return placed ? std::string() : seen + "; it belongs with its corner at " + std::to_string(screen_width - 24) +
                                            ", " + std::to_string(screen_height - 80) + " and " +
                                            std::to_string(card.height) + " high";
    }
    // Empty once the overlay shows its card and nothing else: the rows of its
    // window above the card show more than the one plain colour a window
    // paints of its own, and the card's white fills both halves of its box;
    // else what the screen shows. `above` gets those rows as they show.
    std::string card_alone(hub_test::Rect& band, hub_test::Pixels& above) const {
        const auto w = overlay_window(display);
        const auto at = w ? desktop.frame(*w) : std::nullopt;
        const auto box = overlay_card_box(driver);
        if (!at || box.is_null()) return "no overlay card to read";
        const int top = box[1].get<int>(), half = (box[3].get<int>() - 24) / 2;
        if (top < 24) return "the card leaves " + std::to_string(top) + " rows of its window above it";
        // Clear of the card's top edge, whose box is rounded to whole pixels.
        band = {at->x, at->y, at->width, top - 2};
        // Inside the card's round corners.
        const hub_test::Rect upper{at->x + 12, at->y + top + 12, at->width - 24, half};
        const hub_test::Rect lower{upper.x, upper.y + half, upper.width, half};
        std::size_t colours = 0;
        double up = 0, low = 0;
        const bool shown = eventually([&] {
            above = desktop.screen(band);
            colours = std::set<std::uint32_t>(above.argb.begin(), above.argb.end()).size();
            up = desktop.screen(upper).share(0xffffff, 2);
            low = desktop.screen(lower).share(0xffffff, 2);
            return colours > 1 && up > 0.6 && low > 0.6;
        });
        if (shown) return {};
        const auto first = above.argb.empty() ? 0u : above.argb[0] & 0xffffffu;
        return "the " + std::to_string(band.height) + " rows above the card show " + std::to_string(colours) +
               " colour(s), the first #" + hex(first) + " over " + std::to_string(above.share(first, 0)) +
               " of them; the card's white fills " + std::to_string(up) + " of its upper half and " +
               std::to_string(low) + " of its lower half";
    }
    static std::string hex(std::uint32_t rgb) {
        char text[8];
        std::snprintf(text, sizeof text, "%06x", unsigned(rgb));
        return text;
    }

    // The screen around the overlay once it holds still, kept beside the tests.
    void keep(const std::string& name) const {
        const auto w = overlay_window(display);
        const auto shown = w ? desktop.still_around(*w, 24) : hub_test::Pixels{};
        if (shown.argb.empty()) return;
        hub_test::write_png(std::filesystem::path(KORVA_HUB_SCREENSHOT_DIR) / (name + ".png"), shown.width, shown.height,
                            shown.argb);
    }

    hub_test::DesktopSession desktop{hub_test::Compositing::none,
                                     std::to_string(screen_width) + "x" + std::to_string(screen_height) + "x24"};
    hub_test::TempDir home;
    Display* display = nullptr;
    korva::sim::torvik3 arm;
    const korva::test::host_ports ports{};
    hub_test::PageDriver driver{home.path() / "run" / "page-driver.sock"};
    std::optional<hub_test::HubRun> hub;
};

// The motor driver's card as its page lays it out: the room between its
// release and the row below, the card's own gap between what it shows, the
// room above its first line and below its last, and where its bottom stands
// in the window.
Json card_layout(const hub_test::PageDriver& driver) {
    const auto r = driver.run_in(overlay_page, R"JS(
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const c = document.getElementById('overlay-card'), style = getComputedStyle(c);
      const shown = [...c.children].filter((e) => e.getClientRects().length);
      const box = c.getBoundingClientRect();
      const release = document.getElementById('overlay-action').getBoundingClientRect();
      const next = shown[shown.indexOf(document.getElementById('overlay-action')) + 1].getBoundingClientRect();
      const first = shown[0].getBoundingClientRect(), last = shown[shown.length - 1].getBoundingClientRect();
      return {below_release: Math.round(next.top - release.bottom), gap: parseFloat(style.rowGap),
              above: Math.round(first.top - box.top - parseFloat(style.paddingTop) - parseFloat(style.borderTopWidth)),
              below: Math.round(box.bottom - last.bottom - parseFloat(style.paddingBottom) -
                                parseFloat(style.borderBottomWidth)),
              bottom: Math.round(innerHeight - box.bottom),
              stage: document.getElementById('overlay-stage').textContent};)JS");
    return r.value("ok", Json());
}

}  // namespace

TEST_P(SafetyOverlayCorner, EveryCardOpensWithTheWindowsCornerTheMarginsShortOfTheScreens) {
    const auto& row = GetParam();
    for (std::size_t i = 0; i < row.cards.size(); ++i) {
        const auto& card = row.cards[i];
        SCOPED_TRACE(card.title);
        if (card.raised) arm.report(*card.raised, true);
        EXPECT_EQ(in_the_corner(card), "");
    }
    if (row.cards.size() != 1 || row.cards[0].title != motor_driver.title) return;
    // A card alone that says what the user can do: no room left over
    // between what it shows, its stage in words.
    const auto layout = card_layout(driver);
    ASSERT_TRUE(layout.is_object()) << layout;
    EXPECT_LE(layout["below_release"].get<double>(), layout["gap"].get<double>() + 1) << layout;
    EXPECT_LE(std::abs(layout["above"].get<double>()), 1) << layout;
    EXPECT_LE(std::abs(layout["below"].get<double>()), 1) << layout;
    EXPECT_EQ(layout["bottom"], 0) << layout;
    EXPECT_EQ(layout["stage"], Json("Stop using the arm and check it before you go on.")) << layout;
    // Without a compositor the window shows the card alone, whole at its
    // corner: above it the page beneath, as it shows once the user has
    // dismissed the card.
    hub_test::Rect band;
    hub_test::Pixels above;
    EXPECT_EQ(card_alone(band, above), "");
    keep(std::string("overlay-alone-") + row.name);
    ASSERT_FALSE(above.argb.empty()) << "the rows above the card were not read";
    const auto w = overlay_window(display);
    ASSERT_TRUE(w && hub_test::press_element(display, *w, driver, "overlay-dismiss", overlay_page));
    ASSERT_TRUE(eventually([&] { return !overlay_window(display); })) << "the overlay stays after its dismissal";
    hub_test::Pixels beneath;
    EXPECT_TRUE(eventually([&] {
        beneath = desktop.screen(band);
        return beneath.differs_from(above) < 0.01;
    })) << "the " << band.height << " rows above the card differ from the page beneath over "
        << beneath.differs_from(above) << " of them";
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, SafetyOverlayCorner,
    ::testing::Values(Row{"SpringLimit", false, {spring_limit}}, Row{"Brake", false, {brake}},
                      Row{"MotorDriver", false, {motor_driver}},
                      Row{"MotorDriverLatchedAtStart", true, {{std::nullopt, 360, "Motor driver stopped"}}},
                      // By 36 px with room below it, then past the screen's edge.
                      Row{"CardsThatGrowIt",
                          false,
                          {spring_limit, {condition::brake, 236, "Emergency brake on"},
                           {condition::motor_driver, 396, "Motor driver stopped"}}}),
    [](const auto& info) { return std::string(info.param.name); });
