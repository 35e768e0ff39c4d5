// A keyboard shortcut whose action types a keystroke, in the real program: a
// user at the private Xvfb presses Alt+K through the tests' own XTest
// connection, lets go of K and still holds Alt; a window of the test, holding
// the focus, records every key it gets with the modifier state.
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

TEST_F(KeystrokeProgram, AltKBoundToControlCReachesTheFocusedWindowAsControlCAndLeavesAltHeld) {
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
                       control = XKeysymToKeycode(display, XK_Control_L), c = XKeysymToKeycode(display, XK_c);
    constexpr std::uint16_t alt_mask = Mod1Mask, control_mask = ControlMask;

    // K goes down and up in one flush, Alt stays down.
    XTestFakeKeyEvent(display, alt, True, CurrentTime);
    XTestFakeKeyEvent(display, k, True, CurrentTime);
    XTestFakeKeyEvent(display, k, False, CurrentTime);
    XSync(display, False);
    EXPECT_EQ(window.keys(7), (std::vector<Key>{{true, alt, 0},
                                                {false, alt, alt_mask},
                                                {true, control, 0},
                                                {true, c, control_mask},
                                                {false, c, control_mask},
                                                {false, control, control_mask},
                                                {true, alt, 0}}))
        << log();
    EXPECT_EQ(window.down(), std::vector<int>{alt}) << "the user's Alt is down again, nothing else";

    XTestFakeKeyEvent(display, alt, False, CurrentTime);
    XSync(display, False);
    EXPECT_EQ(window.keys(1), (std::vector<Key>{{false, alt, alt_mask}}));
    EXPECT_TRUE(window.down().empty());
    ASSERT_EQ(hub.end(), 0) << stderr_text();
}

}  // namespace
