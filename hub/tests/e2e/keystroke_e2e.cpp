// A keyboard shortcut whose action types a keystroke, in the real program: a
// user at the private Xvfb presses Alt+K through the tests' own XTest
// connection, lets go of K, and of Alt while the keystroke is under way; a
// window of the test, holding the focus, records every key it gets with the
// modifier state.
#include <chrono>
#include <cstdint>
#include <fstream>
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
    Display* display = nullptr;
};

TEST_F(KeystrokeProgram, AltKBoundToControlCTypesItWithoutAltOnceTheUserLetsGoAndLeavesNoKeyHeld) {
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
    hub_test::HubRun hub(home, driver);
    ASSERT_TRUE(hub.started());
    Json status;
    ASSERT_TRUE(korva::test::eventually([&] { return (status = status_of("copy")).value("state", "") == "active"; },
                                        120s))
        << status << stderr_text();

    // Made once the program's window is up, so that nothing takes the focus from it.
    hub_test::KeyWindow window;
    ASSERT_NE(window.c, nullptr);
    ASSERT_TRUE(window.focused());
    display = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(display, nullptr);
    const std::uint8_t alt = XKeysymToKeycode(display, XK_Alt_L), k = XKeysymToKeycode(display, XK_k),
                       control = XKeysymToKeycode(display, XK_Control_L), c = XKeysymToKeycode(display, XK_c),
                       x = XKeysymToKeycode(display, XK_x);
    constexpr std::uint16_t alt_mask = Mod1Mask, control_mask = ControlMask;

    // K goes down and up in one flush, Alt stays down...
    XTestFakeKeyEvent(display, alt, True, CurrentTime);
    XTestFakeKeyEvent(display, k, True, CurrentTime);
    XTestFakeKeyEvent(display, k, False, CurrentTime);
    XSync(display, False);
    // ...until the keystroke is under way: it says it waits for Alt (or it
    // has touched a key already).
    const std::string waits = "[actions] sendKeystroke 'Control+c' waits for Alt_L to be let go";
    ASSERT_TRUE(korva::test::eventually([&] {
        window.drain();
        return window.received.size() > 1 || log().find(waits) != std::string::npos;
    })) << log();
    XTestFakeKeyEvent(display, alt, False, CurrentTime);
    XSync(display, False);

    // The window gets the user's Alt, then the keystroke with its own
    // modifier only. A test held up past the keystroke's 2 s wait finds it
    // refused in words instead, and the window gets the user's Alt alone.
    const std::string refused =
        "[actions] sendKeystroke 'Control+c' failed: not typed: Alt_L was still held down after 2 s";
    ASSERT_TRUE(korva::test::eventually([&] {
        window.drain();
        return window.received.size() >= 6 || log().find(refused) != std::string::npos;
    })) << log();
    std::vector<Key> expected{{true, alt, 0}, {false, alt, alt_mask}};
    if (log().find(refused) == std::string::npos)
        expected.insert(expected.end(), {{true, control, 0}, {true, c, control_mask}, {false, c, control_mask},
                                         {false, control, control_mask}});
    EXPECT_EQ(window.keys(expected.size()), expected) << log();
    EXPECT_TRUE(window.down().empty()) << "a key is left held";

    // The next key the user types reaches the window as itself.
    XTestFakeKeyEvent(display, x, True, CurrentTime);
    XTestFakeKeyEvent(display, x, False, CurrentTime);
    XSync(display, False);
    EXPECT_EQ(window.keys(2), (std::vector<Key>{{true, x, 0}, {false, x, 0}}));
    window.drain();
    EXPECT_EQ(window.received.size(), expected.size() + 2) << "keys nobody typed";
    ASSERT_EQ(hub.end(), 0) << stderr_text();
}

}  // namespace
