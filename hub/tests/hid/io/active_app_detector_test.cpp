#include "hid/io/active_app_detector.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "framework/runtime.hpp"
#include "support/log_file.hpp"
#include "support/accessibility_bus.hpp"
#include "support/dbus_peer.hpp"
#include "support/paused_clock.hpp"
#include "support/session_bus.hpp"
#include "support/temp_dir.hpp"

namespace {

using device_manager::hid::io::HIDActiveApplicationDetector;
using device_manager::hid::io::RunningTask;
using hub_test::DbusPeer;
using hub_test::eventually;
using namespace std::chrono_literals;

std::unique_ptr<HIDActiveApplicationDetector> on_runtime(device_manager::framework::Runtime& runtime,
                                                         std::shared_ptr<hub_test::PausedClock> clock) {
    return runtime.block_on(
        [clock]() -> device_manager::framework::Task<std::unique_ptr<HIDActiveApplicationDetector>> {
            co_return std::make_unique<HIDActiveApplicationDetector>(clock);
        }());
}

// Without X11 (the Wayland case): the window-calls class, else the AT-SPI name.
class ActiveApp : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("WAYLAND_DISPLAY", "wayland-test", 1);
        ASSERT_TRUE(eventually([] { return RunningTask::running() == 0; }, "earlier tests' tasks to end"));
        ASSERT_FALSE(accessibility.address().empty()) << "no accessibility bus (is at-spi2-core installed?)";
        watch = std::make_unique<hub_test::BusWatch>(accessibility.address());
    }
    // Tasks end before their runtime does; one left waiting would never end.
    void TearDown() override {
        EXPECT_TRUE(eventually([] { return RunningTask::running() == 0; }, "the detector tasks to end"));
        ::unsetenv("WAYLAND_DISPLAY");
    }

    hub_test::SessionBus session;
    hub_test::AccessibilityBus accessibility{session.address()};
    std::unique_ptr<hub_test::BusWatch> watch;
    std::shared_ptr<hub_test::PausedClock> clock = std::make_shared<hub_test::PausedClock>();
    device_manager::framework::Runtime runtime{2};
};

TEST_F(ActiveApp, TheShellExtensionWinsAndEmptySourcesKeepTheName) {
    DbusPeer shell(session.address(), "org.gnome.Shell", "FocusClass", "s");
    shell.answer_with("org.gnome.Nautilus");
    const int rules = watch->match_rules();
    auto d = on_runtime(runtime, clock);
    ASSERT_TRUE(eventually([&] { return d->window_calls().available() && watch->match_rules() > rules; },
                           "both sources to stand"));
    DbusPeer app(accessibility.address(), nullptr, "Get", "v");
    app.answer_with("Blender");
    app.emit("/org/a11y/atspi/accessible/1", "org.a11y.atspi.Event.Window", "Activate");
    ASSERT_TRUE(eventually([&] { return d->atspi().current_app_name() == "Blender"; }, "the AT-SPI name"));
    d->update_active_app();
    EXPECT_EQ(d->current_name(), "org.gnome.Nautilus");

    // The extension answers an empty class: its last class still stands.
    shell.answer_with("");
    ASSERT_TRUE(clock->wait_for_pauses(250ms));
    clock->advance(250ms);
    ASSERT_TRUE(eventually([&] { return shell.calls() == 2; }, "the second poll"));
    d->update_active_app();
    EXPECT_EQ(d->current_name(), "org.gnome.Nautilus");
}

TEST_F(ActiveApp, AnUnavailableExtensionFallsToTheAccessibilityBus) {
    const int rules = watch->match_rules();
    auto d = on_runtime(runtime, clock);
    d->update_active_app();
    EXPECT_EQ(d->current_name(), "");
    ASSERT_TRUE(eventually([&] { return watch->match_rules() > rules; }, "the listener's subscription"));
    DbusPeer app(accessibility.address(), nullptr, "Get", "v");
    app.answer_with("Inkscape");
    app.emit("/org/a11y/atspi/accessible/1", "org.a11y.atspi.Event.Window", "Activate");
    ASSERT_TRUE(eventually([&] { return d->atspi().current_app_name() == "Inkscape"; }, "the AT-SPI name"));
    EXPECT_FALSE(d->window_calls().available());
    d->update_active_app();
    EXPECT_EQ(d->current_name(), "Inkscape");
}

TEST(ActiveAppWithoutSessionBus, EachListenerWritesOneLine) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    hub_test::TempDir runtime_dir;
    ::setenv("XDG_RUNTIME_DIR", runtime_dir.path().c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", "wayland-test", 1);
    ASSERT_TRUE(eventually([] { return RunningTask::running() == 0; }, "earlier tests' tasks to end"));
    device_manager::framework::Runtime runtime{2};
    hub_test::LogFile err;
    auto d = on_runtime(runtime, std::make_shared<hub_test::PausedClock>());
    ASSERT_TRUE(eventually([] { return RunningTask::running() == 0; }, "both listeners to end"));
    ASSERT_TRUE(eventually([&] { return err.count("listener failed: ") >= 2; }, "the two failure lines"));
    EXPECT_EQ(err.count("[Window Calls Extended] listener failed: "), 1u) << err.text();
    EXPECT_EQ(err.count("[AT-SPI] listener failed: "), 1u) << err.text();
    EXPECT_EQ(err.count("listener failed: "), 2u) << err.text();
    d->update_active_app();
    EXPECT_EQ(d->current_name(), "");
    ::unsetenv("WAYLAND_DISPLAY");
}

}  // namespace
