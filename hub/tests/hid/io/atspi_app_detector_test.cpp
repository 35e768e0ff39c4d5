#include "hid/io/atspi_app_detector.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/runtime.hpp"
#include "support/log_file.hpp"
#include "support/accessibility_bus.hpp"
#include "support/dbus_peer.hpp"
#include "support/session_bus.hpp"
#include "support/silent_socket.hpp"
#include "support/temp_dir.hpp"

namespace {

using device_manager::hid::io::AtSpiAppDetector;
using device_manager::hid::io::RunningTask;
using hub_test::DbusPeer;
using hub_test::eventually;
using Mode = DbusPeer::Mode;

constexpr const char* window_path = "/org/a11y/atspi/accessible/1";
constexpr const char* window_events = "org.a11y.atspi.Event.Window";

class AtSpi : public ::testing::Test {
protected:
    // Tasks end before their runtime does; one left waiting would never end.
    void TearDown() override {
        EXPECT_TRUE(eventually([] { return RunningTask::running() == 0; }, "the detector tasks to end"));
    }
    void SetUp() override {
        ASSERT_FALSE(session.address().empty());
        ASSERT_FALSE(accessibility.address().empty()) << "no accessibility bus (is at-spi2-core installed?)";
        watch = std::make_unique<hub_test::BusWatch>(accessibility.address());
        ASSERT_TRUE(watch->ok());
    }
    // Built on a worker of the runtime; returns once its subscription stands.
    std::unique_ptr<AtSpiAppDetector> detector() {
        // Only listeners make this rule: other connections' rules, which come
        // and go on their own, cannot hide it in the count.
        const auto listeners = [&] { return watch->match_rules_naming("org.a11y.atspi.Event.Window"); };
        const int rules = listeners();
        auto d = runtime.block_on([]() -> device_manager::framework::Task<std::unique_ptr<AtSpiAppDetector>> {
            co_return std::make_unique<AtSpiAppDetector>();
        }());
        EXPECT_TRUE(eventually([&] { return listeners() > rules; }, "the listener's match rule"));
        return d;
    }
    // An application on the accessibility bus naming itself `name` when asked.
    std::unique_ptr<DbusPeer> application(const std::string& name, Mode mode = Mode::Answer) {
        auto app = std::make_unique<DbusPeer>(accessibility.address(), nullptr, "Get", "v");
        app->answer_with(name);
        app->mode = mode;
        return app;
    }
    void activate(DbusPeer& app) { app.emit(window_path, window_events, "Activate"); }

    hub_test::SessionBus session;
    hub_test::AccessibilityBus accessibility{session.address()};
    std::unique_ptr<hub_test::BusWatch> watch;
    device_manager::framework::Runtime runtime{2};
};

TEST_F(AtSpi, EachActivationAsksItsSenderAndKeepsTheLastNonEmptyName) {
    auto d = detector();
    EXPECT_EQ(d->current_app_name(), "");
    auto blender = application("Blender");
    activate(*blender);
    ASSERT_TRUE(eventually([&] { return d->current_app_name() == "Blender"; }, "the first name"));
    activate(*blender);
    ASSERT_TRUE(eventually([&] { return blender->calls() == 2; }, "a second Get for the same application"));

    // Each of these is dropped; the activation after them is handled.
    auto nameless = application("");
    auto failing = application("x", Mode::Error);
    auto numeric = application("x", Mode::WrongType);
    auto mixed = application(" Mixed Case ");
    for (auto* app : {nameless.get(), failing.get(), numeric.get()}) {
        activate(*app);
        ASSERT_TRUE(eventually([&] { return app->calls() == 1; }, "the Get"));
    }
    activate(*mixed);
    ASSERT_TRUE(eventually([&] { return d->current_app_name() == " Mixed Case "; }, "the name as sent"));
    EXPECT_EQ(blender->calls(), 2);

    auto huge = application(std::string(1 << 20, 'n'));
    activate(*huge);
    ASSERT_TRUE(eventually([&] { return d->current_app_name().size() == (1u << 20); }, "the 1 MiB name"));
}

TEST_F(AtSpi, ActivationsAreHandledOneAfterAnotherInOrder) {
    auto d = detector();
    auto slow = application("Slow", Mode::Silent);
    auto next = application("Next");
    activate(*slow);
    ASSERT_TRUE(eventually([&] { return slow->calls() == 1; }, "the first Get"));
    activate(*next);
    // The second activation is queued behind the pending reply.
    EXPECT_EQ(next->calls(), 0);
    slow->release_held();
    ASSERT_TRUE(eventually([&] { return d->current_app_name() == "Next"; }, "the second name"));
    EXPECT_EQ(slow->calls(), 1);
    EXPECT_EQ(next->calls(), 1);
}

TEST_F(AtSpi, ASenderGoneBeforeItsGetIsSkipped) {
    auto d = detector();
    auto gone = application("Gone");
    activate(*gone);
    gone->leave();
    auto after = application("After");
    activate(*after);
    ASSERT_TRUE(eventually([&] { return d->current_app_name() == "After"; }, "the next activation"));
}

TEST_F(AtSpi, TheListenerEndsSilentlyWithItsBus) {
    auto d = detector();
    auto app = application("Kept");
    activate(*app);
    ASSERT_TRUE(eventually([&] { return d->current_app_name() == "Kept"; }, "the name"));
    hub_test::LogFile err;
    app.reset();
    watch.reset();
    accessibility.stop();
    ASSERT_TRUE(eventually([] { return RunningTask::running() == 0; }, "the listener to end"));
    EXPECT_EQ(err.text().find("[AT-SPI]"), std::string::npos);
    EXPECT_EQ(d->current_app_name(), "Kept");
}

TEST_F(AtSpi, DroppedDetectorsLeaveTheBusAsItWas) {
    const int before = watch->connections();
    std::vector<std::unique_ptr<AtSpiAppDetector>> detectors;
    for (int i = 0; i < 10; ++i) detectors.push_back(detector());
    // Half of them wait for a name that never comes.
    auto silent = application("Never", Mode::Silent);
    activate(*silent);
    ASSERT_TRUE(eventually([&] { return silent->calls() == 10; }, "ten Gets"));
    for (int i = 0; i < 10; ++i) detectors.push_back(detector());
    EXPECT_EQ(watch->connections(), before + 21);
    EXPECT_EQ(RunningTask::running(), 20);
    detectors.clear();
    ASSERT_TRUE(eventually([&] { return watch->connections() == before + 1; }, "every listener's connection to close"));
    ASSERT_TRUE(eventually([] { return RunningTask::running() == 0; }, "every listener to end"));
}

TEST(AtSpiWithoutSessionBus, WritesOneLineAndStaysEmpty) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    hub_test::TempDir runtime_dir;
    ::setenv("XDG_RUNTIME_DIR", runtime_dir.path().c_str(), 1);
    device_manager::framework::Runtime runtime{2};
    hub_test::LogFile err;
    auto d = runtime.block_on([]() -> device_manager::framework::Task<std::unique_ptr<AtSpiAppDetector>> {
        co_return std::make_unique<AtSpiAppDetector>();
    }());
    ASSERT_TRUE(eventually([] { return RunningTask::running() == 0; }, "the listener to end"));
    ASSERT_TRUE(eventually([&] { return err.count("[AT-SPI] listener failed: ") >= 1; }, "the failure line"));
    EXPECT_EQ(err.count("[AT-SPI] listener failed: "), 1u) << err.text();
    EXPECT_EQ(err.messages("warning").rfind("[AT-SPI] listener failed: ", 0), 0u) << err.text();
    EXPECT_EQ(d->current_app_name(), "");
    d.reset();
    EXPECT_TRUE(eventually([] { return RunningTask::running() == 0; }, "the listener to end"));
}

// A bus that accepts and never answers holds the listener only until its
// detector goes: the session bus itself, or the accessibility bus it names.
TEST(AtSpiOnASilentBus, TheListenerEndsWithItsDetector) {
    for (const bool session_is_silent : {true, false}) {
        SCOPED_TRACE(session_is_silent ? "silent session bus" : "silent accessibility bus");
        hub_test::TempDir dir;
        hub_test::SilentSocket silent((dir.path() / "bus").string());
        ASSERT_TRUE(silent.ok());
        const std::string silent_address = "unix:path=" + (dir.path() / "bus").string();
        std::unique_ptr<hub_test::SessionBus> session;
        std::unique_ptr<DbusPeer> launcher;
        if (session_is_silent) {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", silent_address.c_str(), 1);
        } else {
            session = std::make_unique<hub_test::SessionBus>();
            ASSERT_FALSE(session->address().empty());
            launcher = std::make_unique<DbusPeer>(session->address(), "org.a11y.Bus", "GetAddress", "s");
            launcher->answer_with(silent_address);
        }
        device_manager::framework::Runtime runtime{2};
        hub_test::LogFile err;
        auto d = runtime.block_on([]() -> device_manager::framework::Task<std::unique_ptr<AtSpiAppDetector>> {
            co_return std::make_unique<AtSpiAppDetector>();
        }());
        // Its authentication written, the listener waits for the bus's answer.
        ASSERT_TRUE(eventually([&] { return silent.received() > 0; }, "the listener to write to the silent bus"));
        EXPECT_EQ(RunningTask::running(), 1);
        d.reset();
        ASSERT_TRUE(eventually([] { return RunningTask::running() == 0; }, "the listener to end on its stop"));
        EXPECT_EQ(err.text().find("[AT-SPI]"), std::string::npos) << err.text();
        if (launcher) EXPECT_EQ(launcher->calls(), 1);
    }
}

}  // namespace
