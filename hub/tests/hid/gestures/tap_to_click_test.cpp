#include "hid/gestures/tap_to_click.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "hid/io/recording_driver.hpp"
#include "hid/manager/manual_clock.hpp"

namespace tap_to_click_test {

namespace g = device_manager::hid::gestures;
namespace m = device_manager::hid::manager;
using namespace std::chrono_literals;
using G = g::HIDGesture;
using Phase = g::TapToClickState::Phase;
using Lines = std::vector<std::string>;

// r = 0.4 mm; a 400 ms tap window, 200 ms debounce, 400 ms for the second tap.
struct Tapper {
    std::shared_ptr<hub_test::DriverLog> log = std::make_shared<hub_test::DriverLog>();
    device_manager::hid::io::MouseController mouse{std::make_shared<hub_test::RecordingDriver>(log)};
    std::shared_ptr<hub_test::ManualClock> clock = std::make_shared<hub_test::ManualClock>();
    m::HIDForceManager forces{clock, {}};
    g::TapToClickState tap;
    g::TapInputs in;

    Tapper() {
        in.scroll_floor = -0.01f;
        in.pulse_strength = 1;
        in.pulse_duration = 5;
        in.time_window = 400;
        in.debounce = 200;
        in.double_tap_window = 400;
        in.vertical_distance = 0.0004f;
        in.max_movement = 30;
        in.state = G::Move;
        in.enabled = true;
    }
    // One frame at `ms` with the pen at `d` metres from the floor.
    Phase at(int ms, float d) {
        clock->set(std::chrono::milliseconds(ms));
        in.distance = d;
        tap.check(in, clock->now(), forces, mouse);
        return tap.phase();
    }
    Lines calls() { return log->snapshot(); }
    std::size_t pulses() const { return forces.forces().size(); }
};

const float below = -0.0005f, above = 0.001f;
const Lines click{"button Left Press", "button Left Release"};

TEST(TapToClick, AQuickBounceClicksOnceWithOnePulse) {
    Tapper t;
    EXPECT_EQ(t.at(0, above), Phase::Ready);
    EXPECT_EQ(t.at(10, below), Phase::Pressed);
    EXPECT_EQ(t.at(100, below), Phase::Pressed);
    EXPECT_EQ(t.at(400, above), Phase::AwaitingLift);
    EXPECT_EQ(t.calls(), click);
    ASSERT_EQ(t.pulses(), 1u);
    const auto& p = std::get<m::Pulse>(t.forces.forces()[0].force.law());
    EXPECT_EQ(*p.direction, glm::vec3(0, 0, 1));
    EXPECT_EQ(t.at(401, above), Phase::Ready);
}

TEST(TapToClick, SlowBouncesAndMovedPensDoNotClick) {
    {
        Tapper t;
        t.at(0, below);
        EXPECT_EQ(t.at(411, above), Phase::AwaitingLift);  // up too late
    }
    {
        Tapper t;
        t.at(0, below);
        EXPECT_EQ(t.at(400, below), Phase::AwaitingLift);  // still down when the window closes
        EXPECT_EQ(t.at(450, below), Phase::AwaitingLift);  // the next press needs the pen up first
        EXPECT_EQ(t.at(460, above), Phase::Ready);
        EXPECT_EQ(t.at(470, below), Phase::Pressed);
    }
    {
        Tapper t;
        t.at(0, below);
        t.in.pointer = {31, 0};
        EXPECT_EQ(t.at(10, below), Phase::AwaitingLift);
        // Maximum movement 0 turns the check off.
        Tapper u;
        u.in.max_movement = 0;
        u.at(0, below);
        u.in.pointer = {1000, 0};
        EXPECT_EQ(u.at(10, above), Phase::AwaitingLift);
        EXPECT_EQ(u.calls(), click);
    }
}

TEST(TapToClick, ASecondBounceWithinTheDebounceIsIgnored) {
    Tapper t;
    t.at(0, below);
    t.at(50, above);
    t.at(60, above);  // ready again
    EXPECT_EQ(t.at(100, below), Phase::Ready);
    EXPECT_EQ(t.at(251, below), Phase::Pressed);
}

TEST(TapToClick, ADoubleTapHeldDragsUntilThePenRisesTwoR) {
    Tapper t;
    t.in.drag_enabled = true;
    t.at(0, below);
    EXPECT_EQ(t.at(50, above), Phase::AwaitingSecondTap);
    EXPECT_EQ(t.at(100, below), Phase::Dragging);
    EXPECT_EQ(t.pulses(), 2u);
    EXPECT_EQ(t.at(150, 0.0008f), Phase::Dragging);  // 2r exactly
    EXPECT_EQ(t.calls(), (Lines{"button Left Press", "button Left Release", "button Left Press"}));
    EXPECT_EQ(t.at(200, 0.00081f), Phase::Ready);
    EXPECT_EQ(t.calls().back(), "button Left Release");
    // No second tap within the window.
    Tapper u;
    u.in.drag_enabled = true;
    u.at(0, below);
    u.at(50, above);
    EXPECT_EQ(u.at(450, below), Phase::AwaitingLift);
}

TEST(TapToClick, LeavingTheFloorStatesReleasesADrag) {
    struct Case {
        const char* name;
        std::function<void(Tapper&)> leave;
    };
    const Case cases[] = {
        {"button a", [](Tapper& t) { t.in.button_a = true; }},
        {"the scroll floor", [](Tapper& t) { t.in.distance = -0.02f; }},
        {"another state", [](Tapper& t) { t.in.state = G::WaitingForIdle; }},
        {"switched off", [](Tapper& t) { t.in.enabled = false; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tapper t;
        t.in.drag_enabled = true;
        t.at(0, below);
        t.at(50, above);
        t.at(100, below);
        ASSERT_EQ(t.tap.phase(), Phase::Dragging);
        c.leave(t);
        t.clock->set(110ms);
        t.tap.check(t.in, t.clock->now(), t.forces, t.mouse);
        EXPECT_EQ(t.tap.phase(), Phase::AwaitingLift);
        EXPECT_EQ(t.calls().back(), "button Left Release");
    }
}

TEST(TapToClick, MillisecondWindowsAreWholeAndNeverNegative) {
    Tapper t;
    t.in.time_window = -5;  // counts as 0: only a press and a lift in the same instant
    t.at(0, below);
    EXPECT_EQ(t.at(1, above), Phase::AwaitingLift);
    Tapper u;
    u.in.time_window = 10.9f;  // 10 ms
    u.at(0, below);
    EXPECT_EQ(u.at(10, above), Phase::AwaitingLift);
    EXPECT_EQ(u.calls(), click);
    Tapper w;
    w.in.time_window = 10.9f;
    w.at(0, below);
    w.at(5, below);
    EXPECT_EQ(w.at(10, below), Phase::AwaitingLift);
}

}  // namespace tap_to_click_test
