// A keyboard shortcut whose action types a keystroke, in the real program: a
// user at the private Xvfb presses Alt+K through the tests' own XTest
// connection, lets go of K, and of Alt while the keystroke is under way; a
// window of the test, holding the focus, records every key it gets with the
// modifier state.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/ordered_json.hpp"

#include "support/hub_run.hpp"
#include "support/key_window.hpp"
#include "support/program_page.hpp"
#include "support/wait.hpp"
// Last: Xlib's macros clash with the headers above.
#include "support/x_window.hpp"

namespace {

using Json = device_manager::ordered_json;
using hub_test::Key;
using namespace std::chrono_literals;

class KeystrokeProgram : public hub_test::ProgramPage {
protected:
    void TearDown() override {
        if (display) XCloseDisplay(display);
    }
    // The program, with Alt+K bound to a keystroke of Control+c and active;
    // then the test's focused window and the user's display connection.
    void start_with_alt_k_typing_control_c() {
        const Json binding = {{"id", "copy"},
                              {"enabled", true},
                              {"accelerator", "Alt+K"},
                              {"trigger", {{"type", "keyboard"}, {"accelerator", "Alt+K"}}},
                              {"freeformOnly", false},
                              {"requiresExperiments", false},
                              {"action", {{"type", "sendKeystroke"}, {"accelerator", "Control+c"}}}};
        std::ofstream(data() / "shortcuts.json")
            << Json{{"shortcuts", {{"schemaVersion", 1}, {"shortcuts", {binding}}}}, {"seededDefaultsVersion", 7}}.dump();
        write_service_config();
        hub.emplace(home, driver);
        ASSERT_TRUE(hub->started());
        Json status;
        ASSERT_TRUE(korva::test::eventually([&] { return (status = status_of("copy")).value("state", "") == "active"; },
                                            120s))
            << status << stderr_text();

        // Made once the program's window is up, so that nothing takes the focus from it.
        window.emplace();
        ASSERT_NE(window->c, nullptr);
        ASSERT_TRUE(window->focused());
        display = XOpenDisplay(xvfb.display().c_str());
        ASSERT_NE(display, nullptr);
        alt = XKeysymToKeycode(display, XK_Alt_L);
        k = XKeysymToKeycode(display, XK_k);
        control = XKeysymToKeycode(display, XK_Control_L);
        c = XKeysymToKeycode(display, XK_c);
        x = XKeysymToKeycode(display, XK_x);
    }
    // What the window gets of a whole Control+c.
    std::vector<Key> control_c() const {
        return {{true, control, 0}, {true, c, control_mask}, {false, c, control_mask}, {false, control, control_mask}};
    }
    // The user holds Alt and taps K, down and up in one flush, `taps` times;
    // Alt stays down until a keystroke is under way: it says it waits for Alt
    // (or it has touched a key already).
    void hold_alt_tapping_k(int taps) {
        XTestFakeKeyEvent(display, alt, True, CurrentTime);
        for (int i = 0; i < taps; ++i) {
            XTestFakeKeyEvent(display, k, True, CurrentTime);
            XTestFakeKeyEvent(display, k, False, CurrentTime);
        }
        XSync(display, False);
        ASSERT_TRUE(korva::test::eventually([&] {
            window->drain();
            return window->received.size() > 1 || log().find(waits) != std::string::npos;
        })) << log();
        XTestFakeKeyEvent(display, alt, False, CurrentTime);
        XSync(display, False);
    }
    std::size_t said(const std::string& line) const {
        std::size_t n = 0;
        const auto all = log();
        for (auto at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
        return n;
    }
    std::size_t refusals() const { return said(refused); }
    // The window gets the user's Alt, then each keystroke whole with its own
    // modifier only. A test held up past the 2 s wait finds keystrokes refused
    // in words instead, and the window gets the rest. Then the next key the
    // user types reaches the window as itself, and nothing else came.
    void expect_the_keystrokes_then_the_users_own_key(std::size_t taps) {
        ASSERT_TRUE(korva::test::eventually([&] {
            window->drain();
            return window->received.size() >= 2 + 4 * (taps - std::min(taps, refusals()));
        })) << ::testing::PrintToString(window->received) << "\n" << log();
        std::vector<Key> expected{{true, alt, 0}, {false, alt, alt_mask}};
        for (std::size_t i = refusals(); i < taps; ++i) {
            const auto typed = control_c();
            expected.insert(expected.end(), typed.begin(), typed.end());
        }
        EXPECT_EQ(window->keys(expected.size()), expected) << log();
        EXPECT_TRUE(window->down().empty()) << "a key is left held";
        if (refusals() == 0) {
            // One wait held them all back, and the log tells how it ended.
            EXPECT_EQ(said(waits), 1u) << log();
            EXPECT_EQ(said("[actions] sendKeystroke 'Control+c' goes on: Alt_L let go"), 1u) << log();
        }

        XTestFakeKeyEvent(display, x, True, CurrentTime);
        XTestFakeKeyEvent(display, x, False, CurrentTime);
        XSync(display, False);
        EXPECT_EQ(window->keys(2), (std::vector<Key>{{true, x, 0}, {false, x, 0}})) << log();
        window->drain();
        EXPECT_EQ(window->received.size(), expected.size() + 2) << "keys nobody typed\n" << log();
    }
    static constexpr std::uint16_t alt_mask = Mod1Mask, control_mask = ControlMask;
    const std::string waits = "[actions] sendKeystroke 'Control+c' waits for Alt_L to be let go";
    const std::string refused =
        "[actions] sendKeystroke 'Control+c' failed: not typed: Alt_L was still held down after 2 s";
    std::optional<hub_test::HubRun> hub;
    std::optional<hub_test::KeyWindow> window;
    Display* display = nullptr;
    std::uint8_t alt = 0, k = 0, control = 0, c = 0, x = 0;
};

TEST_F(KeystrokeProgram, AltKBoundToControlCTypesItWithoutAltOnceTheUserLetsGoAndLeavesNoKeyHeld) {
    ASSERT_NO_FATAL_FAILURE(start_with_alt_k_typing_control_c());
    ASSERT_NO_FATAL_FAILURE(hold_alt_tapping_k(1));
    expect_the_keystrokes_then_the_users_own_key(1);
    ASSERT_EQ(hub->end(), 0) << stderr_text();
}

// Ten keystrokes queue behind the held Alt and, once it is let go, each
// reaches the window whole, one after another, never a c without its Control.
TEST_F(KeystrokeProgram, TenAltKTapsBehindAHeldAltTypeTenWholeControlCsOnceItIsLetGo) {
    ASSERT_NO_FATAL_FAILURE(start_with_alt_k_typing_control_c());
    ASSERT_NO_FATAL_FAILURE(hold_alt_tapping_k(10));
    expect_the_keystrokes_then_the_users_own_key(10);
    ASSERT_EQ(hub->end(), 0) << stderr_text();
}

}  // namespace
