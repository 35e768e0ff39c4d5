// The X11 source against a private Xvfb with openbox keeping
// _NET_ACTIVE_WINDOW, and against a server that accepts and never answers.
#include "hid/io/x11_active_window.hpp"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <xcb/xcb.h>

#include "framework/runtime.hpp"
#include "hid/io/active_app_detector.hpp"
#include "support/dbus_peer.hpp"
#include "support/paused_clock.hpp"
#include "support/session_bus.hpp"
#include "support/silent_socket.hpp"
#include "support/window_manager.hpp"
#include "support/x_desktop.hpp"
#include "support/xvfb.hpp"

namespace {

using device_manager::hid::io::RunningTask;
using device_manager::hid::io::X11ActiveWindow;
using device_manager::hid::io::wm_class_name;
using hub_test::Desktop;
using hub_test::eventually;
using namespace std::chrono_literals;

TEST(WmClassName, TakesTheLastNonEmptyPart) {
    using namespace std::string_literals;
    EXPECT_EQ(wm_class_name("blender\0Blender\0"s), "Blender");
    EXPECT_EQ(wm_class_name("solo"s), "solo");
    EXPECT_EQ(wm_class_name("a\0\0\0"s), "a");
    EXPECT_EQ(wm_class_name("\0\0"s), "");
    EXPECT_EQ(wm_class_name(""s), "");
}

// A display that accepts connections and never answers them.
class SilentDisplay {
public:
    SilentDisplay() {
        for (int n = 700 + ::getpid() % 200; n < 1000 && !_socket; ++n) {
            // abstract, as xcb tries first
            auto s = std::make_unique<hub_test::SilentSocket>("/tmp/.X11-unix/X" + std::to_string(n), true);
            if (!s->ok()) continue;
            _socket = std::move(s);
            _display = ":" + std::to_string(n);
        }
    }
    const std::string& display() const { return _display; }
    std::size_t accepted() { return _socket->accepted(); }
    void hang_up() { _socket->hang_up(); }

private:
    std::unique_ptr<hub_test::SilentSocket> _socket;
    std::string _display;
};

template <class T>
std::unique_ptr<T> on_runtime(device_manager::framework::Runtime& runtime, std::shared_ptr<hub_test::PausedClock> clock) {
    return runtime.block_on([clock]() -> device_manager::framework::Task<std::unique_ptr<T>> {
        co_return std::make_unique<T>(clock);
    }());
}

class X11Source : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("WAYLAND_DISPLAY");
        if (!xvfb->ok()) GTEST_SKIP() << xvfb->reason();
        wm = std::make_unique<hub_test::WindowManager>();
        desktop = std::make_unique<Desktop>();
        ASSERT_TRUE(desktop->ok());
    }
    void TearDown() override {
        EXPECT_TRUE(eventually([] { return RunningTask::running() == 0; }, "the tasks to end"));
    }
    // One complete ask after the clock moves on.
    void ask_again() {
        ASSERT_TRUE(clock->wait_for_pauses(250ms));
        clock->advance(250ms);
        ASSERT_TRUE(clock->wait_for_pauses(250ms));
    }

    std::unique_ptr<hub_test::Xvfb> xvfb = std::make_unique<hub_test::Xvfb>();
    std::unique_ptr<hub_test::WindowManager> wm;
    std::unique_ptr<Desktop> desktop;
    std::shared_ptr<hub_test::PausedClock> clock = std::make_shared<hub_test::PausedClock>();
    device_manager::framework::Runtime runtime{2};
};

TEST_F(X11Source, NamesTheActiveWindowsClass) {
    using namespace std::string_literals;
    const auto blender = desktop->window("blender\0Blender\0"s);
    const auto solo = desktop->window("solo"s);
    const auto bare = desktop->window(std::nullopt);
    const auto huge = desktop->window("h\0"s + std::string(64 * 1024, 'C'));
    // Each managed (a new window takes the focus when it is), the first last.
    for (const auto w : {solo, bare, huge, blender}) ASSERT_TRUE(desktop->activate(w));
    auto x = on_runtime<X11ActiveWindow>(runtime, clock);
    ASSERT_TRUE(clock->wait_for_pauses(250ms));
    EXPECT_EQ(x->last_answer(), "Blender");

    struct Case {
        xcb_window_t window;
        std::string answer;
    };
    for (const auto& c : {Case{solo, "solo"}, Case{bare, ""}, Case{huge, std::string(64 * 1024, 'C')},
                          Case{blender, "Blender"}}) {
        ASSERT_TRUE(desktop->activate(c.window));
        ask_again();
        EXPECT_EQ(x->last_answer(), c.answer);
    }
    // The active window named is gone: no answer, and the next ask works.
    const auto doomed = desktop->window("doomed"s, false);  // never managed
    desktop->destroy(doomed);
    desktop->set_active(doomed);
    ask_again();
    EXPECT_EQ(x->last_answer(), "");
    ASSERT_TRUE(desktop->activate(solo));
    ask_again();
    EXPECT_EQ(x->last_answer(), "solo");
}

TEST_F(X11Source, ConnectsAgainAfterTheServerWent) {
    using namespace std::string_literals;
    ASSERT_TRUE(desktop->activate(desktop->window("first\0First\0"s)));
    auto x = on_runtime<X11ActiveWindow>(runtime, clock);
    ASSERT_TRUE(clock->wait_for_pauses(250ms));
    EXPECT_EQ(x->last_answer(), "First");
    desktop.reset();
    wm.reset();
    xvfb.reset();
    ask_again();
    EXPECT_EQ(x->last_answer(), "");
    // A new server (on another display): the next ask opens a new connection.
    xvfb = std::make_unique<hub_test::Xvfb>();
    ASSERT_TRUE(xvfb->ok());
    wm = std::make_unique<hub_test::WindowManager>();
    desktop = std::make_unique<Desktop>();
    ASSERT_TRUE(desktop->activate(desktop->window("second\0Second\0"s)));
    ask_again();
    EXPECT_EQ(x->last_answer(), "Second");
}

TEST_F(X11Source, TheDetectorFallsToX11WhenTheExtensionIsSilentAboutTheClass) {
    using namespace std::string_literals;
    hub_test::SessionBus bus;
    hub_test::DbusPeer shell(bus.address(), "org.gnome.Shell", "FocusClass", "s");
    shell.answer_with("");
    // No accessibility bus: the bus would otherwise start the real launcher,
    // whose bus outlives the test.
    hub_test::DbusPeer no_accessibility(bus.address(), "org.a11y.Bus", "GetAddress", "s");
    no_accessibility.mode = hub_test::DbusPeer::Mode::Error;
    ASSERT_TRUE(desktop->activate(desktop->window("blender\0Blender\0"s)));
    hub_test::StderrPipe quiet;  // the accessibility listener's failure
    auto d = on_runtime<device_manager::hid::io::HIDActiveApplicationDetector>(runtime, clock);
    ASSERT_TRUE(eventually([&] { return d->window_calls().available() && clock->pending() >= 2; },
                           "the extension's answer and the first X11 ask"));
    d->update_active_app();
    EXPECT_EQ(d->current_name(), "Blender");
    // With Wayland, X11 is not asked: the name stays.
    ::setenv("WAYLAND_DISPLAY", "wayland-test", 1);
    ASSERT_TRUE(desktop->activate(desktop->window("other\0Other\0"s)));
    d->update_active_app();
    EXPECT_EQ(d->current_name(), "Blender");
    ::unsetenv("WAYLAND_DISPLAY");
}

TEST_F(X11Source, ASilentServerHoldsNothingUp) {
    SilentDisplay silent;
    ::setenv("DISPLAY", silent.display().c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", "wayland-test", 1);
    auto under_wayland = on_runtime<X11ActiveWindow>(runtime, clock);
    ::unsetenv("WAYLAND_DISPLAY");
    hub_test::StderrPipe quiet;  // no session bus here
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    auto d = on_runtime<device_manager::hid::io::HIDActiveApplicationDetector>(runtime, clock);
    ASSERT_TRUE(eventually([&] { return silent.accepted() == 1; }, "the X11 source to connect"));
    // The connection is still in its set-up: the frame's refresh does not wait for it.
    d->update_active_app();
    EXPECT_EQ(d->current_name(), "");
    EXPECT_EQ(under_wayland->last_answer(), "");
    d.reset();
    under_wayland.reset();
    silent.hang_up();
    EXPECT_TRUE(eventually([] { return RunningTask::running() == 0; }, "the tasks to end"));
    EXPECT_EQ(silent.accepted(), 1u);
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
}

}  // namespace
