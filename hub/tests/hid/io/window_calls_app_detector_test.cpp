#include "hid/io/window_calls_app_detector.hpp"

#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "framework/runtime.hpp"
#include "support/log_file.hpp"
#include "support/dbus_peer.hpp"
#include "support/paused_clock.hpp"
#include "support/session_bus.hpp"
#include "support/silent_socket.hpp"
#include "support/temp_dir.hpp"

namespace {

using device_manager::hid::io::RunningTask;
using device_manager::hid::io::WindowCallsAppDetector;
using hub_test::DbusPeer;
using hub_test::eventually;
using Mode = DbusPeer::Mode;
using namespace std::chrono_literals;

constexpr auto poll = 250ms;

std::unique_ptr<DbusPeer> shell(const std::string& address, const std::string& answer) {
    auto peer = std::make_unique<DbusPeer>(address, "org.gnome.Shell", "FocusClass", "s");
    peer->answer_with(answer);
    return peer;
}

class WindowCalls : public ::testing::Test {
protected:
    // Tasks end before their runtime does; one left waiting would never end.
    void TearDown() override {
        EXPECT_TRUE(eventually([] { return RunningTask::running() == 0; }, "the detector tasks to end"));
    }
    // As the engine builds it: on a worker of the runtime.
    std::unique_ptr<WindowCallsAppDetector> detector() {
        return runtime.block_on([this]() -> device_manager::framework::Task<std::unique_ptr<WindowCallsAppDetector>> {
            co_return std::make_unique<WindowCallsAppDetector>(clock);
        }());
    }
    // One more poll: the next pause begins once the call before it is answered.
    void next_poll() {
        ASSERT_TRUE(clock->wait_for_pauses(poll));
        clock->advance(poll);
    }

    hub_test::SessionBus bus;
    std::shared_ptr<hub_test::PausedClock> clock = std::make_shared<hub_test::PausedClock>();
    device_manager::framework::Runtime runtime{2};
};

TEST_F(WindowCalls, KeepsTheLastClassWhateverLaterCallsAnswer) {
    ASSERT_FALSE(bus.address().empty());
    auto extension = shell(bus.address(), "Blender");
    ASSERT_TRUE(extension->ok());
    auto d = detector();
    ASSERT_TRUE(eventually([&] { return d->available(); }, "the first answer"));
    EXPECT_EQ(d->current_app_class(), "Blender");

    extension->answer_with("Mixed Case ");
    next_poll();
    ASSERT_TRUE(eventually([&] { return d->current_app_class() == "Mixed Case "; }, "the second class"));

    // Each of these leaves the class as it was; the poll after each still comes.
    int calls = extension->calls();
    for (const auto mode : {Mode::Answer, Mode::Error, Mode::WrongType}) {
        extension->mode = mode;
        extension->answer_with("");
        next_poll();
        ASSERT_TRUE(eventually([&] { return extension->calls() == calls + 1; }, "the next call"));
        ASSERT_TRUE(clock->wait_for_pauses(poll));
        ++calls;
        EXPECT_TRUE(d->available());
        EXPECT_EQ(d->current_app_class(), "Mixed Case ");
    }
    // A huge class is a class like any other.
    extension->mode = Mode::Answer;
    extension->answer_with(std::string(1 << 20, 'k'));
    next_poll();
    ASSERT_TRUE(eventually([&] { return d->current_app_class().size() == (1u << 20); }, "the 1 MiB class"));

    // The extension goes: calls fail, nothing changes.
    extension->answer_with("Gone");
    extension->leave();
    next_poll();
    ASSERT_TRUE(clock->wait_for_pauses(poll));
    EXPECT_TRUE(d->available());
    EXPECT_EQ(d->current_app_class().size(), 1u << 20);
}

TEST_F(WindowCalls, AnExtensionAbsentAtTheStartIsNeverSeen) {
    hub_test::BusWatch watch(bus.address());
    const int before = watch.connections();
    auto d = detector();
    // The first call fails and the task ends, closing its connection.
    ASSERT_TRUE(eventually([] { return RunningTask::running() == 0; }, "the task to give up"));
    EXPECT_EQ(watch.connections(), before);
    auto extension = shell(bus.address(), "Late");
    clock->advance(10 * poll);
    EXPECT_EQ(clock->pending(), 0u);
    EXPECT_EQ(extension->calls(), 0);
    EXPECT_FALSE(d->available());
    EXPECT_EQ(d->current_app_class(), "");
}

TEST_F(WindowCalls, AnEmptyFirstAnswerMakesItAvailable) {
    auto extension = shell(bus.address(), "");
    auto d = detector();
    ASSERT_TRUE(eventually([&] { return d->available(); }, "the first answer"));
    EXPECT_EQ(d->current_app_class(), "");
}

TEST_F(WindowCalls, ADetectorBuiltOutsideTheRuntimeStartsNothing) {
    auto extension = shell(bus.address(), "Blender");
    WindowCallsAppDetector outside(clock);
    auto inside = detector();
    ASSERT_TRUE(eventually([&] { return inside->available(); }, "the detector built on the runtime"));
    EXPECT_EQ(extension->calls(), 1);
    EXPECT_FALSE(outside.available());
    EXPECT_EQ(outside.current_app_class(), "");
}

TEST_F(WindowCalls, DroppedDetectorsEndTheirTasksWhereverTheyWait) {
    hub_test::BusWatch watch(bus.address());
    auto extension = shell(bus.address(), "Blender");
    const int before = watch.connections();
    std::vector<std::unique_ptr<WindowCallsAppDetector>> detectors;
    for (int i = 0; i < 10; ++i) detectors.push_back(detector());
    // Ten of them pause between polls, ten more wait for a reply that never comes.
    ASSERT_TRUE(clock->wait_for_pauses(poll, 10));
    extension->mode = Mode::Silent;
    for (int i = 0; i < 10; ++i) detectors.push_back(detector());
    ASSERT_TRUE(eventually([&] { return extension->calls() == 20; }, "twenty calls"));
    EXPECT_EQ(watch.connections(), before + 20);
    detectors.clear();
    ASSERT_TRUE(eventually([&] { return watch.connections() == before; }, "every detector's connection to close"));
    ASSERT_TRUE(eventually([&] { return clock->pending() == 0; }, "every pause to end"));
    ASSERT_TRUE(eventually([] { return RunningTask::running() == 0; }, "every task to end"));
}

TEST(WindowCallsOnASilentBus, TheListenerEndsWithItsDetector) {
    hub_test::TempDir dir;
    hub_test::SilentSocket silent((dir.path() / "bus").string());
    ASSERT_TRUE(silent.ok());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir.path() / "bus").string()).c_str(), 1);
    device_manager::framework::Runtime runtime{2};
    hub_test::LogFile err;
    auto d = runtime.block_on([]() -> device_manager::framework::Task<std::unique_ptr<WindowCallsAppDetector>> {
        co_return std::make_unique<WindowCallsAppDetector>();
    }());
    ASSERT_TRUE(eventually([&] { return silent.received() > 0; }, "the listener to write to the silent bus"));
    d.reset();
    ASSERT_TRUE(eventually([] { return RunningTask::running() == 0; }, "the listener to end on its stop"));
    EXPECT_EQ(err.text().find("[Window Calls Extended]"), std::string::npos) << err.text();
}

}  // namespace
