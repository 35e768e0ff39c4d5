// The accessibility listener against a real GTK 3 application on a private
// Xvfb under openbox, its accessibility bus set up as a desktop has it: the
// registry daemon on it, and a screen reader that registered for window
// activations. GTK's bridge sends only the events someone registered for;
// the listener itself registers nothing.
#include "hid/io/atspi_app_detector.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "framework/runtime.hpp"
#include "support/accessibility_bus.hpp"
#include "support/dbus_peer.hpp"
#include "support/session_bus.hpp"
#include "support/window_manager.hpp"
#include "support/x_desktop.hpp"
#include "support/xvfb.hpp"

#ifndef KORVA_GTK_APP
#error "KORVA_GTK_APP names the tests' GTK application"
#endif

namespace {

using device_manager::hid::io::AtSpiAppDetector;
using device_manager::hid::io::RunningTask;
using hub_test::eventually;

// The GTK application in a process of its own, and its window once mapped.
class GtkApp {
public:
    GtkApp() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        _pid = ::fork();
        if (_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            ::unsetenv("NO_AT_BRIDGE");  // would keep the bridge off the bus
            ::setenv("GSETTINGS_BACKEND", "memory", 1);
            ::execl(KORVA_GTK_APP, KORVA_GTK_APP, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string line;
        pollfd p{fds[0], POLLIN, 0};
        while (::poll(&p, 1, 20000) > 0) {
            char c;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            line.push_back(c);
        }
        ::close(fds[0]);
        if (!line.empty()) _window = xcb_window_t(std::stoul(line));
    }
    ~GtkApp() {
        if (_pid <= 0) return;
        ::kill(_pid, SIGTERM);
        ::waitpid(_pid, nullptr, 0);
    }
    GtkApp(const GtkApp&) = delete;
    GtkApp& operator=(const GtkApp&) = delete;
    xcb_window_t window() const noexcept { return _window; }

private:
    pid_t _pid = -1;
    xcb_window_t _window = XCB_NONE;
};

TEST(AtSpiOnADesktop, AGtkWindowsActivationNamesItsProgram) {
    hub_test::Xvfb xvfb;
    if (!xvfb.ok()) GTEST_SKIP() << xvfb.reason();
    hub_test::WindowManager wm;
    hub_test::Desktop desktop;
    ASSERT_TRUE(desktop.ok());
    hub_test::SessionBus session;
    ASSERT_FALSE(session.address().empty());
    hub_test::AccessibilityBus accessibility{session.address()};
    ASSERT_FALSE(accessibility.address().empty()) << "no accessibility bus (is at-spi2-core installed?)";
    hub_test::AccessibilityRegistry registry{accessibility.address()};
    ASSERT_TRUE(registry.ok());
    hub_test::RegisteredListener screen_reader{accessibility.address(), "window:activate"};
    ASSERT_TRUE(screen_reader.ok());
    const auto other = desktop.window("other");

    device_manager::framework::Runtime runtime{2};
    hub_test::BusWatch watch(accessibility.address());
    const auto listeners = [&] { return watch.match_rules_naming("org.a11y.atspi.Event.Window"); };
    const int rules = listeners();
    auto d = runtime.block_on([]() -> device_manager::framework::Task<std::unique_ptr<AtSpiAppDetector>> {
        co_return std::make_unique<AtSpiAppDetector>();
    }());
    ASSERT_TRUE(eventually([&] { return listeners() > rules; }, "the listener's match rule"));

    GtkApp app;
    ASSERT_NE(app.window(), XCB_NONE) << "the GTK application's window";
    const std::string program = std::filesystem::path(KORVA_GTK_APP).filename().string();
    // The bridge drops what happens before it has read the registered events,
    // so the window focused on its mapping may go unreported: it is focused
    // again, from another window, until it is.
    auto last_focus = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually(
        [&] {
            if (d->current_app_name() == program) return true;
            if (std::chrono::steady_clock::now() - last_focus > std::chrono::seconds(1)) {
                if (!desktop.activate(other) || !desktop.activate(app.window())) return true;
                last_focus = std::chrono::steady_clock::now();
            }
            return false;
        },
        "the GTK window's activation to name its program"));
    EXPECT_EQ(d->current_app_name(), program);
    // The only registration is the screen reader's.
    EXPECT_EQ(hub_test::registered_events(watch.bus()),
              std::vector<std::string>{screen_reader.unique_name() + " Window:Activate:"});

    d.reset();
    EXPECT_TRUE(eventually([] { return RunningTask::running() == 0; }, "the listener to end"));
}

}  // namespace
