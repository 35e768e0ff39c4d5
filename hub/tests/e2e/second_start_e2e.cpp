// A second start of the program while it runs, under a desktop's window
// manager: it says on its standard error that the hub already runs and ends,
// and the running hub's window, minimised behind another, comes to the front.
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "support/hub_run.hpp"
#include "support/page_driver.hpp"
#include "support/service_host.hpp"
#include "support/window_manager.hpp"
#include "support/x_desktop.hpp"

#include "e2e/program_fixture.hpp"

// Last: Xlib's macros clash with the headers above.
#include "support/x_window.hpp"

using namespace hub_program;

namespace {

bool viewable(Display* d, Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

std::string text_of(const std::filesystem::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST_F(ProgramE2e, ASecondStartSaysTheHubRunsAndBringsItsWindowForward) {
    hub_test::WindowManager wm;
    hub_test::Desktop desktop;
    ASSERT_TRUE(desktop.ok());
    const korva::test::host_ports ports;
    write_service_config(home, ports);
    const hub_test::PageDriver driver(home.path() / "run" / "page-driver.sock");
    hub_test::HubRun hub(home, driver);
    const auto main = hub_test::wait_for_window(display, "Korva Hub");
    ASSERT_TRUE(main) << "no mapped window titled Korva Hub";

    // The user went on in another window and minimised the hub's.
    const auto other = desktop.window(std::string("other\0Other\0", 12));
    ASSERT_TRUE(desktop.activate(other));
    XIconifyWindow(display, *main, DefaultScreen(display));
    XFlush(display);
    ASSERT_TRUE(eventually([&] { return !viewable(display, *main); })) << "the window manager did not minimise it";

    hub_test::HubRun second(home, driver, {}, "second-stderr.log");
    EXPECT_EQ(second.exit_status(60s), 0);
    EXPECT_EQ(text_of(home.path() / "second-stderr.log"), "Korva Hub is already running: its window was brought forward.\n");
    EXPECT_TRUE(eventually([&] { return viewable(display, *main) && desktop.active() == *main; }))
        << "the hub's window is " << (viewable(display, *main) ? "shown" : "not shown") << "; the active window is "
        << desktop.active() << ", the hub's " << *main << ", the other " << other;
    EXPECT_EQ(hub.end(), 0);
}
