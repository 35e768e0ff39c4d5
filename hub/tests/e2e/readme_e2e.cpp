// The README's "Try it without a device" followed as a user would: its own
// command lines run over this tree's programs on the default ports, its
// Python examples run by Debian's python3, and what they show read back from
// the X server, the main page and the service.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "framework/ordered_json.hpp"

#include "support/default_ports_turn.hpp"
#include "support/desktop_session.hpp"
#include "support/http_client.hpp"
#include "support/page_driver.hpp"
#include "support/png_file.hpp"
#include "support/program_env.hpp"
#include "support/service_host.hpp"
#include "support/temp_dir.hpp"
#include "support/x_pointer.hpp"
#include "support/xvfb.hpp"

#include "e2e/program_fixture.hpp"

// Last: Xlib's macros clash with the headers above.
#include "support/x_window.hpp"

namespace readme_e2e {
namespace {

using namespace std::chrono_literals;
using Json = device_manager::ordered_json;
using clock_type = std::chrono::steady_clock;

std::vector<std::string> readme() {
    std::ifstream in(KORVA_README);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// The README's shown lines (indented by four) from the one holding `part`
// on, up to the next line that is not shown; empty when none holds it.
std::vector<std::string> shown_block(const std::string& part, std::size_t skip = 0) {
    const auto lines = readme();
    std::vector<std::string> out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("    ", 0) != 0 || lines[i].find(part) == std::string::npos) continue;
        for (std::size_t j = i + skip; j < lines.size() && lines[j].rfind("    ", 0) == 0; ++j)
            out.push_back(lines[j].substr(4));
        break;
    }
    return out;
}

// The words of the README's command line holding `part`, as the test runs
// it: its own X server stands for "xvfb-run -a", and "scripts/run" is this
// checkout's.
std::vector<std::string> command(const std::string& part) {
    const auto shown = shown_block(part);
    if (shown.empty()) return {};
    std::istringstream words(shown.front());
    std::vector<std::string> out;
    for (std::string w; words >> w;) out.push_back(w == "scripts/run" ? std::string(KORVA_RUN_SCRIPT) : w);
    if (out.size() >= 2 && out[0] == "xvfb-run" && out[1] == "-a") out.erase(out.begin(), out.begin() + 2);
    return out;
}

// The README's Python script holding `part` (between "PYTHON - <<'EOF'" and
// "EOF"), the PYTHON it is run by, and the lines it shows right after it as
// its output.
struct Example {
    std::string python;
    std::string script;
    std::vector<std::string> output;
};
Example python_example(const std::string& part) {
    const auto lines = readme();
    const std::regex opening(R"(    (\S*python3) - <<'EOF')");
    Example e;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        if (!std::regex_match(lines[i], m, opening)) continue;
        e.python = m[1];
        std::size_t end = i + 1;
        std::string script;
        for (; end < lines.size() && lines[end] != "    EOF"; ++end) script += lines[end].substr(4) + "\n";
        if (script.find(part) == std::string::npos) continue;
        e.script = script;
        std::size_t k = end + 1;
        while (k < lines.size() && lines[k].rfind("    ", 0) != 0) ++k;
        for (; k < lines.size() && lines[k].rfind("    ", 0) == 0; ++k) e.output.push_back(lines[k].substr(4));
        break;
    }
    return e;
}

// Whether Debian's python3 has its websockets, which scripts/install-deps installs.
bool system_python_has_websockets() { return std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") == 0; }

// A script run by `python` as a shell finds it, its standard output and error
// read as lines.
korva::test::service_host run_python(const std::string& python, const std::filesystem::path& script) {
    return korva::test::service_host({"/bin/sh", "-c", "exec \"$0\" \"$1\" 1>&2", python, script.string()}, {},
                                     {10000, 10001, 10020});
}

template <class F>
bool within(std::chrono::seconds bound, F&& done) {
    for (const auto end = clock_type::now() + bound; clock_type::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

Json devices() {
    try {
        auto j = Json::parse(korva::test::http_client(10000).get("/devices").body, nullptr, false);
        return j.is_object() ? j : Json::object();
    } catch (const std::exception&) {
        return Json::object();  // not listening yet
    }
}

bool arm_ready() {
    const auto arms = devices().value("torvik3", Json::array());
    return arms.size() == 1 && arms[0].value("/status/ready"_json_pointer, false);
}

// The arm's state as the service lists it now; empty while it lists no one arm.
Json arm_state() {
    const auto arms = devices().value("torvik3", Json::array());
    return arms.size() == 1 ? arms[0].value("state", Json::object()) : Json::object();
}

// A scripts/run of the README on this test's private desk: its own runtime
// directory and temporary directory, no session bus, and `display` when given.
class ReadmeRun {
public:
    ReadmeRun(const std::vector<std::string>& args, const std::string& display, std::vector<std::string> more = {})
        : _run(args, env(display, std::move(more)), {10000, 10001, 10020}, true) {}
    ~ReadmeRun() {
        if (!_stopped) stop();
    }
    korva::test::service_host& run() { return _run; }
    // The data directory the first line names ("its data in ..."), once said.
    std::filesystem::path data() {
        std::smatch m;
        const auto said = _run.log();
        return std::regex_search(said, m, std::regex("its data in ([^ )]+)")) ? std::filesystem::path(m[1].str())
                                                                                : std::filesystem::path();
    }
    std::string hub_log() { return hub_test::folder_text(data() / "data" / "co.korva.device-manager" / "logs"); }
    // The FIFO of the grip's buttons that the run names.
    std::string buttons() {
        std::smatch m;
        const auto said = _run.log();
        return std::regex_search(said, m, std::regex("echo c > ([^ ]+) taps c")) ? m[1].str() : std::string();
    }
    // Ctrl-C, as at its terminal: the run's exit status.
    int stop() {
        _stopped = true;
        _run.interrupt_group();
        const int rc = _run.wait_exit();
        EXPECT_TRUE(within(60s, [&] { return !_run.group_alive(); })) << "a process of the run is left";
        return rc;
    }
    const hub_test::TempDir& home() const { return _home; }
    const hub_test::PageDriver& driver() const { return _driver; }

private:
    std::vector<std::string> env(const std::string& display, std::vector<std::string> more) {
        const auto run_dir = _home.path() / "run";
        std::filesystem::create_directories(run_dir);
        ::chmod(run_dir.c_str(), 0700);
        std::vector<std::string> e = {std::string("KORVA_RUN_BUILD_DIR=") + KORVA_BUILD_DIR,
                                      "DISPLAY=" + display,
                                      "WAYLAND_DISPLAY=",
                                      "DBUS_SESSION_BUS_ADDRESS=",
                                      "NO_AT_BRIDGE=1",
                                      "HOME=" + _home.path().string(),
                                      "XDG_RUNTIME_DIR=" + run_dir.string(),
                                      "TMPDIR=" + _home.path().string()};
        for (auto& d : _driver.env()) e.push_back(d);
        e.insert(e.end(), more.begin(), more.end());
        return hub_test::with_program_env(std::move(e));
    }
    hub_test::TempDir _home;
    hub_test::PageDriver _driver{_home.path() / "run" / "page-driver.sock"};
    korva::test::service_host _run;
    bool _stopped = false;
};

// The README's session example, by the python3 it names, three times in a
// row against the README's simulated arm and grip, the first as soon as the
// service listens, while the arm is still waking: each run prints what the
// README shows.
TEST(ReadmeTry, ThePythonSessionPrintsWhatTheReadmeShowsThreeTimesInARow) {
    ASSERT_TRUE(hub_test::default_ports_alone());
    if (!system_python_has_websockets())
        GTEST_SKIP() << "Debian's python3 has no websockets (scripts/install-deps installs python3-websockets)";
    const auto example = python_example("set_cursor_force");
    ASSERT_FALSE(example.script.empty()) << "no Python session in the README";
    ASSERT_FALSE(example.output.empty()) << "the README shows nothing it prints";
    const auto args = command("scripts/run --simulate arm,wireless");
    ASSERT_EQ(args.size(), 3u) << "the README's first command";
    ReadmeRun run(args, "");
    ASSERT_TRUE(run.run().wait_for("simulated: wireless")) << run.run().log();
    ASSERT_TRUE(within(120s, [] { return hub_program::listening(10001); })) << run.run().log();
    ::testing::Test::RecordProperty("arm_ready_at_first_run", arm_ready() ? "yes" : "no");

    const hub_test::TempDir dir;
    const auto script = dir.path() / "session.py";
    std::ofstream(script) << example.script;
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("run " + std::to_string(round));
        auto session = run_python(example.python, script);
        EXPECT_EQ(session.wait_exit(120s), 0) << session.log();
        // Read to its end, which its exit does not wait for: no line holds a NUL.
        EXPECT_FALSE(session.wait_for(std::string(1, '\0'))) << session.log();
        std::string shown;
        for (const auto& l : example.output) shown += l + "\n";
        EXPECT_EQ(session.log(), shown);
    }
    EXPECT_EQ(run.stop(), 0) << run.run().log();
}

// The README's word on a second application while the main page's Gel demo
// holds the arm: the session example still ends well but its forces never
// reach the arm, the "device-busy" example names the demo's session, and
// the Activity panel says what the README quotes.
TEST(ReadmeTry, WhileTheGelDemoHoldsTheArmTheBusyExampleNamesTheHolder) {
    ASSERT_TRUE(hub_test::default_ports_alone());
    if (!system_python_has_websockets())
        GTEST_SKIP() << "Debian's python3 has no websockets (scripts/install-deps installs python3-websockets)";
    const auto busy = python_example("device-busy");
    ASSERT_FALSE(busy.script.empty()) << "no example in the README of a session kept off the arm";
    ASSERT_FALSE(busy.output.empty()) << "the README shows nothing the busy example prints";
    const auto session = python_example("set_cursor_force");
    ASSERT_FALSE(session.script.empty()) << "no Python session in the README";
    std::string text;
    for (const auto& l : readme()) text += l + " ";
    std::smatch quoted;
    ASSERT_TRUE(std::regex_search(text, quoted, std::regex(R"x("([^"]+ \(0A3F\) is held by Gel demo, [^"]+)")x")))
        << "the README quotes no Activity row of the held arm";

    hub_test::Xvfb xvfb;
    if (!xvfb.ok()) GTEST_SKIP() << xvfb.reason();
    const auto args = command("scripts/run --simulate arm,wireless");
    ASSERT_EQ(args.size(), 3u) << "the README's first command";
    ReadmeRun run(args, xvfb.display());
    ASSERT_TRUE(run.run().wait_for("simulated: wireless")) << run.run().log();
    ASSERT_TRUE(within(120s, arm_ready)) << devices() << "\n" << run.run().log();
    Json ready;
    ASSERT_TRUE(within(120s, [&] {
        ready = run.driver().run("await window.korvaPage.ready; return true;");
        return ready == Json({{"ok", true}});
    })) << "the main page never said it was ready: " << ready;
    ASSERT_TRUE(within(120s, [&] { return hub_program::events_heard(run.hub_log()); })) << run.hub_log();
    // "Gel" in the main page's Demos panel, once it lists the arm.
    Json pressed;
    ASSERT_TRUE(within(120s, [&] {
        pressed = run.driver().run("const arm = document.getElementById('demo-arm');"
                                   "if (!arm || arm.value !== '0A3F') return false;"
                                   "document.getElementById('demo-gel').click(); return true;");
        return pressed == Json({{"ok", true}});
    })) << pressed << "\n" << run.hub_log();
    ASSERT_TRUE(within(120s, [] {
        const auto arms = devices().value("torvik3", Json::array());
        return arms.size() == 1 && arms[0].value("/status/in_use"_json_pointer, false);
    })) << devices() << "\n" << run.hub_log();

    const hub_test::TempDir dir;
    const auto busy_script = dir.path() / "busy.py", session_script = dir.path() / "session.py";
    std::ofstream(busy_script) << busy.script;
    std::ofstream(session_script) << session.script;
    std::string shown;
    for (const auto& l : busy.output) shown += l + "\n";
    auto told = run_python(busy.python, busy_script);
    EXPECT_EQ(told.wait_exit(120s), 0) << told.log();
    EXPECT_FALSE(told.wait_for(std::string(1, '\0'))) << told.log();
    EXPECT_EQ(told.log(), shown);
    std::string rows;
    EXPECT_TRUE(within(60s, [&] {
        const auto r = run.driver().run("return document.getElementById('activity-list').innerText;");
        rows = r.value("ok", Json("")).get<std::string>();
        return rows.find(quoted[1].str()) != std::string::npos;
    })) << rows;
    std::string at_rest;
    for (const auto& l : session.output) at_rest += l + "\n";
    auto kept_off = run_python(session.python, session_script);
    EXPECT_EQ(kept_off.wait_exit(120s), 0) << kept_off.log();
    EXPECT_FALSE(kept_off.wait_for(std::string(1, '\0'))) << kept_off.log();
    const auto printed = kept_off.log();
    EXPECT_NE(printed, at_rest) << "the session example moved the arm the demo holds";
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2) << printed;
    EXPECT_EQ(run.stop(), 0) << run.run().log();
}

// The README's command for the pointing device under a private X server: once
// "Use as pointing device" is pressed on the main page, the X pointer moves by
// 100 px and more, its strokes run from the middle of the screen along its
// middle row, whatever the screen's size and wherever in the hand's strokes
// the device let go of the arm, the arm's brake holds it still, and the page
// says what the README says.
struct PointerScreen {
    int width, height;
    bool brake = false;  // raise the arm's brake on the way
};

// The emergency brake raised through the run's FIFO while the hand strokes:
// once the service lists the arm in its "safety" mode, the X pointer comes
// to rest and stays there for 3 s on end, longer than the strokes ever leave
// it still, the cursor the service lists unmoved meanwhile; once the brake
// is cleared, the strokes carry the pointer again.
void the_brake_holds_the_pointer(ReadmeRun& run, const hub_test::XPointer& pointer) {
    const auto fifo = run.buttons();
    ASSERT_FALSE(fifo.empty()) << "the run names no FIFO\n" << run.run().log();
    std::ofstream(fifo) << "raise brake\n";
    Json state;
    ASSERT_TRUE(within(60s, [&] { return (state = arm_state()).value("control_mode", "") == "safety"; }))
        << "the service lists the arm's state as " << state;
    std::optional<hub_test::XPointer::Position> rest;
    Json cursor;
    auto since = clock_type::now();
    bool held = false;
    std::deque<std::string> path;  // the last places it came to, and the cursor listed there
    for (const auto end = clock_type::now() + 60s; !held && clock_type::now() < end; std::this_thread::sleep_for(20ms)) {
        const auto p = pointer.where();
        state = arm_state();
        if (state.empty()) continue;  // not listed this time
        ASSERT_EQ(state.value("control_mode", ""), "safety") << "the brake let go by itself: " << state;
        const auto c = state.value("cursor_position", Json());
        if (!p || p != rest || c != cursor) {
            rest = p, cursor = c, since = clock_type::now();
            if (p) path.push_back(std::to_string(p->first) + "," + std::to_string(p->second) + " " + c.dump());
            if (path.size() > 12) path.pop_front();
            continue;
        }
        held = clock_type::now() - since >= 3s;
    }
    std::string last;
    for (const auto& at : path) last += "\n  " + at;
    ASSERT_TRUE(held) << "the pointer or the cursor never rested for 3 s under the brake; last at:" << last;
    std::ofstream(fifo) << "clear brake\n";
    EXPECT_TRUE(pointer.until([&](hub_test::XPointer::Position p) { return std::abs(p.first - rest->first) >= 100; }, 60s))
        << "the pointer stays at " << rest->first << "," << rest->second << " after the brake was cleared, the arm "
        << arm_state() << "\n" << run.hub_log();
}

void pointer_strokes_on(const PointerScreen& screen) {
    hub_test::Xvfb xvfb(std::to_string(screen.width) + "x" + std::to_string(screen.height) + "x24");
    if (!xvfb.ok()) GTEST_SKIP() << xvfb.reason();
    const auto args = command("scripts/run --simulate arm:floor");
    ASSERT_FALSE(args.empty()) << "no pointing-device command in the README";
    ReadmeRun run(args, xvfb.display());
    ASSERT_TRUE(run.run().wait_for("simulated: wireless")) << run.run().log();
    ASSERT_TRUE(within(120s, arm_ready)) << devices() << "\n" << run.run().log();

    hub_test::XPointer pointer;
    ASSERT_TRUE(pointer.ok());
    // Where the user left it, away from the middle it is placed in.
    ASSERT_TRUE(pointer.warp(40, 40));
    const auto before = pointer.where();
    ASSERT_TRUE(before);
    // Both menus filled from the device list, then the button.
    Json chosen;
    const auto pressed = within(120s, [&] {
        const auto r = run.driver().run(
            "const arm = document.getElementById('hid-arm'), grip = document.getElementById('hid-grip');"
            "if (!arm || !grip || !arm.value || !grip.value) return null;"
            "document.getElementById('hid-use').click(); return [arm.value, grip.value];");
        chosen = r.value("ok", Json());
        return chosen.is_array();
    });
    ASSERT_TRUE(pressed) << chosen << "\n" << run.run().log();
    const auto at_press = clock_type::now();
    EXPECT_EQ(chosen, Json::array({"0A3F", "9029"}));

    // Along the pointer's x, as the README says.
    const auto moved = [&](hub_test::XPointer::Position p) { return std::abs(p.first - before->first) >= 100; };
    ASSERT_TRUE(pointer.until(moved, 120s)) << "the pointer is at " << pointer.where().value_or(*before).first << ","
                                            << pointer.where().value_or(*before).second << "\n" << run.hub_log();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - at_press);
    ::testing::Test::RecordProperty("pointer_moved_100px_after_ms", static_cast<int>(took.count()));
    // Onto the middle row, from the middle on.
    const int middle_x = screen.width / 2, middle_y = screen.height / 2;
    const auto placed = pointer.where().value_or(*before);
    EXPECT_LE(std::abs(placed.second - middle_y), 10) << "placed at " << placed.first << "," << placed.second;
    EXPECT_GE(placed.first, middle_x - 10) << "placed at " << placed.first << "," << placed.second;
    // Two of the hand's strokes, followed until the second has turned back
    // (a loaded machine reads the pointer late and less often, and the hand
    // waits for the pen to rest on a floor that answers late): how far the
    // first carries the pointer from the middle, where the device places it
    // at the stroke's start, for the figure the README gives and to tell a
    // whole stroke from the rest of one the device caught halfway; both
    // keeping to its row.
    int least = placed.first, top = placed.second, bottom = placed.second;
    int first_reach = placed.first;  // the first stroke's right end, once it turned back
    bool turned = false;
    int back_at = 0, second_reach = 0;  // where the first stroke ended, how far right the second went
    // Where it went, a point every 20 px, for a failure to show.
    std::string path = std::to_string(placed.first) + "," + std::to_string(placed.second);
    auto last = placed;
    bool two = false;
    for (const auto end = clock_type::now() + 60s; !two && clock_type::now() < end; std::this_thread::sleep_for(5ms)) {
        const auto p = pointer.where();
        if (!p) continue;
        least = std::min(least, p->first);
        top = std::min(top, p->second), bottom = std::max(bottom, p->second);
        if (!turned) {
            first_reach = std::max(first_reach, p->first);
            turned = p->first < first_reach - 50;
            back_at = p->first;
        } else if (second_reach == 0 || p->first >= second_reach - 50) {
            back_at = second_reach ? back_at : std::min(back_at, p->first);
            if (p->first > back_at + 50) second_reach = std::max(second_reach, p->first);
        } else {
            two = true;
        }
        if (std::abs(p->first - last.first) + std::abs(p->second - last.second) >= 20) {
            last = *p;
            path += " " + std::to_string(p->first) + "," + std::to_string(p->second);
        }
    }
    ::testing::Test::RecordProperty("pointer_stroke_px", first_reach - least);
    EXPECT_GE(first_reach - middle_x, 400) << "the first stroke carries it " << first_reach - middle_x
                                           << " px right of the middle, not a whole stroke: " << path;
    EXPECT_TRUE(two) << "no second stroke came and turned back: " << path;
    EXPECT_LE(bottom - top, 10) << "the strokes left the pointer's row: " << path;
    EXPECT_LE(std::abs(top - middle_y), 10) << "the strokes' row " << top << " is not the middle one";
    // The desktop's own mouse moves it away (tried again where a stroke took
    // it back before it was read); the next stroke takes it back.
    ASSERT_TRUE(within(60s, [&] { return pointer.warp(40, 40, 100ms); })) << "the mouse's move never showed";
    EXPECT_TRUE(pointer.until([&](hub_test::XPointer::Position p) { return std::abs(p.second - top) <= 10; }, 60s))
        << "the pointer stayed where the mouse left it";
    if (screen.brake) the_brake_holds_the_pointer(run, pointer);
    if (::testing::Test::HasFatalFailure()) return;

    std::string pair;
    const bool shown = within(60s, [&] {
        const auto r = run.driver().run("return document.getElementById('hid-pair').textContent;");
        pair = r.value("ok", Json("")).get<std::string>();
        return pair.rfind("In use", 0) == 0;
    });
    ASSERT_TRUE(shown) << pair;
    std::string text;
    for (const auto& l : readme()) text += l + " ";
    EXPECT_NE(text.find('"' + pair + '"'), std::string::npos) << "the README does not quote the page's " << pair;
    EXPECT_EQ(run.stop(), 0) << run.run().log();
}

TEST(ReadmeTry, ThePointerCommandMovesTheXPointerOnceThePageUsesTheArm) {
    ASSERT_TRUE(hub_test::default_ports_alone());
    for (const PointerScreen screen :
         {PointerScreen{1100, 750, true}, PointerScreen{1280, 1024}, PointerScreen{1600, 1000}}) {
        SCOPED_TRACE(std::to_string(screen.width) + "x" + std::to_string(screen.height));
        pointer_strokes_on(screen);
        if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
    }
}

int ignore_x_error(Display*, XErrorEvent*);

// The hub's overlay: its only window narrower than 500 pixels.
std::optional<Window> overlay_window(Display* d) {
    return hub_test::find_mapped_if(d, DefaultRootWindow(d), [&](Window w, const XWindowAttributes& a) {
        return a.width > 100 && a.width < 500 && hub_test::window_name(d, w).starts_with("Korva Hub");
    });
}

// The README's safety conditions under a desktop: the line the run names
// raises each through its FIFO, and the hub's overlay shows the condition's
// card, in words, whole on the screen; the clearing line takes the card and
// the overlay away. Each card is kept as a screenshot.
TEST(ReadmeTry, TheArmsSafetyConditionsRaisedThroughTheRunsFifoShowTheOverlay) {
    ASSERT_TRUE(hub_test::default_ports_alone());
    hub_test::DesktopSession desktop(hub_test::Compositing::none, "1280x1024x24");
    if (desktop.missing()) GTEST_SKIP() << desktop.reason();
    ASSERT_TRUE(desktop.ok()) << desktop.reason();
    XSetErrorHandler(ignore_x_error);
    Display* display = XOpenDisplay(desktop.display().c_str());
    ASSERT_TRUE(display);
    const auto args = command("scripts/run --simulate arm,wireless");
    ASSERT_FALSE(args.empty());
    ReadmeRun run(args, desktop.display());
    ASSERT_TRUE(run.run().wait_for("simulated: the arm's safety conditions: ")) << run.run().log();
    // The line and the FIFO as the run names them, and as the README shows them.
    std::smatch m;
    const auto said = run.run().log();
    ASSERT_TRUE(std::regex_search(said, m, std::regex(R"(echo '(raise [a-z-]+)' > (\S+) raises one)"))) << said;
    const std::string fifo = m[2];
    const auto shown = shown_block("simulated: the arm's safety conditions: echo '" + m[1].str() + "' > ");
    EXPECT_EQ(shown.size(), 1u) << "the README does not show the run's line for the arm's safety conditions";
    EXPECT_FALSE(shown_block("echo '" + m[1].str() + "' > /tmp/").empty()) << "the README does not name the line";
    ASSERT_TRUE(within(120s, arm_ready)) << devices() << "\n" << run.run().log();
    ASSERT_TRUE(hub_test::wait_for_window(display, "Korva Hub")) << "no main window";

    const auto title = [&] {
        const auto r = run.driver().run_in("/windows/overlay/index.html",
                                           "const t = document.getElementById('overlay-title');"
                                           "return t && !t.hidden ? t.textContent : '';");
        return r.value("ok", Json("")).get<std::string>();
    };
    struct row {
        const char* name;
        const char* title;
    };
    const std::vector<row> rows = {
        {"spring-limit", "Spring limit reached"},
        {"brake", "Emergency brake on"},
        {"motor-driver", "Motor driver stopped"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::ofstream(fifo) << "raise " << r.name << "\n";
        std::optional<Window> overlay;
        ASSERT_TRUE(within(60s, [&] { return (overlay = overlay_window(display)).has_value() && title() == r.title; }))
            << "the overlay shows '" << title() << "'\n" << run.hub_log();
        const auto screen = desktop.size();
        std::optional<hub_test::Rect> at;
        EXPECT_TRUE(within(60s, [&] {
            at = desktop.frame(*overlay);
            return at && at->x >= 0 && at->y >= 0 && at->x + at->width <= screen.width &&
                   at->y + at->height <= screen.height;
        })) << "the overlay lies at " << (at ? at->x : 0) << ", " << (at ? at->y : 0);
        // The card's white over most of it once it is painted, two reads of
        // the window alike while the page still shows the card.
        hub_test::Pixels pixels, card;
        EXPECT_TRUE(within(60s, [&] {
            const auto now = desktop.frame(*overlay);
            const auto box = hub_program::overlay_card_box(run.driver());
            if (!now || box.is_null()) return false;
            auto shown = desktop.screen(*now);
            const bool still = shown.argb == pixels.argb;
            pixels = std::move(shown);
            card = desktop.screen(
                {now->x + box[0].get<int>(), now->y + box[1].get<int>(), box[2].get<int>(), box[3].get<int>()});
            return still && card.share(0xffffff, 2) > 0.6 && title() == r.title;
        })) << "the card's white covers " << card.share(0xffffff, 2) << " of it";
        hub_test::write_png(std::filesystem::path(KORVA_HUB_SCREENSHOT_DIR) /
                                (std::string("overlay-from-the-run-") + r.name + ".png"),
                            pixels.width, pixels.height, pixels.argb);
        std::ofstream(fifo) << "clear " << r.name << "\n";
        EXPECT_TRUE(within(60s, [&] { return !overlay_window(display).has_value(); }))
            << "the overlay stays, showing '" << title() << "'";
    }
    XCloseDisplay(display);
    EXPECT_EQ(run.stop(), 0) << run.run().log();
}

bool pie_shown(Display* d) { return hub_test::pie_window(d).has_value(); }

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The README's pie: its settings file, its command, its Zuvarave session kept
// open and a press of c through the FIFO the run names show the quick
// actions' window, read back from the X server.
TEST(ReadmeTry, ThePieCommandShowsTheQuickActionsOnAPressOfC) {
    ASSERT_TRUE(hub_test::default_ports_alone());
    hub_test::Xvfb xvfb;
    if (!xvfb.ok()) GTEST_SKIP() << xvfb.reason();
    if (!system_python_has_websockets())
        GTEST_SKIP() << "Debian's python3 has no websockets (scripts/install-deps installs python3-websockets)";
    const auto zuvarave = python_example("com.geomagic.freeform");
    ASSERT_FALSE(zuvarave.script.empty()) << "no Zuvarave session in the README";

    // echo 'TEXT' > FILE, then the command naming FILE.
    const auto echo = shown_block("experimentalUiVisible");
    ASSERT_FALSE(echo.empty());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(echo.front(), m, std::regex(R"(echo '(.*)' > (\S+))"))) << echo.front();
    const std::string settings_text = m[1], settings_file = m[2];
    auto args = command("--hub-settings " + settings_file);
    ASSERT_FALSE(args.empty()) << "no pie command in the README";
    const hub_test::TempDir dir;
    const auto settings = dir.path() / "hub-settings.json";
    std::ofstream(settings) << settings_text << "\n";
    std::replace(args.begin(), args.end(), settings_file, settings.string());

    XSetErrorHandler(ignore_x_error);
    Display* display = XOpenDisplay(xvfb.display().c_str());
    ASSERT_TRUE(display);
    ReadmeRun run(args, xvfb.display());
    ASSERT_TRUE(run.run().wait_for("simulated: the wireless grip's buttons")) << run.run().log();
    ASSERT_TRUE(within(120s, arm_ready)) << devices() << "\n" << run.run().log();
    ASSERT_TRUE(hub_test::wait_for_window(display, "Korva Hub")) << "no main window";
    EXPECT_FALSE(pie_shown(display));

    const auto script = dir.path() / "zuvarave.py";
    std::ofstream(script) << zuvarave.script;
    auto session = run_python(zuvarave.python, script);
    ASSERT_TRUE(within(120s, [&] {
        return run.hub_log().find("[triggers] freeform session started - opening gated bindings") != std::string::npos;
    })) << run.hub_log() << session.log();
    // The line the README names after it: the stream that hears the grip.
    // A first Zuvarave session also latches the unlock, whose reload starts
    // the stream once more, a while later on a loaded machine: a press
    // between the two streams reaches neither.
    ASSERT_TRUE(within(120s, [&] {
        const auto log = run.hub_log();
        const auto latched = log.find("[triggers] freeformUnlocked latched - first Zuvarave session detected");
        return latched != std::string::npos && log.find("[PIE] grip stream connected", latched) != std::string::npos;
    })) << run.hub_log();

    const auto fifo = run.buttons();
    ASSERT_FALSE(fifo.empty()) << run.run().log();
    std::ofstream(fifo) << "c\n";
    const auto at_press = clock_type::now();
    ASSERT_TRUE(within(120s, [&] { return pie_shown(display); })) << "no pie window\n" << run.hub_log();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - at_press);
    ::testing::Test::RecordProperty("pie_shown_after_ms", static_cast<int>(took.count()));
    EXPECT_NE(run.hub_log().find("[PIE] showing [\"quick-actions\"]"), std::string::npos) << run.hub_log();

    std::ofstream(fifo) << "c\n";
    EXPECT_TRUE(within(60s, [&] { return !pie_shown(display); })) << "the next press left the pie\n" << run.hub_log();
    session.terminate();
    session.wait_exit();
    XCloseDisplay(display);
    EXPECT_EQ(run.stop(), 0) << run.run().log();
}

}  // namespace
}  // namespace readme_e2e
