#include "hid/manager/state_machine.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace state_machine_test {

namespace m = device_manager::hid::manager;
using G = m::HIDGesture;
using V = m::HIDGestureTransitionVariables;

// Defaults: far below -0.03, scroll floor -0.01, exit 0.002, ceiling 0.01,
// idle start 0.01 m/s, stop 0.2 m/s, time to idle 0.75 s, animation 2.5 s.
device_manager::hid::api::GestureTransitionSettings settings() {
    device_manager::hid::api::GestureTransitionSettings s;
    s.idle_enabled = true;
    return s;
}

// Still, upright and away from the floor: no rule of None holds.
V calm() {
    V v;
    v.floor_distance = 0.05f;
    v.previous_floor_distance = 0.05f;
    v.grip_axis_up = 0;
    v.speed = 1;
    return v;
}

void idle_ready(V& v) {
    v.speed = 0.001f;
    v.grip_axis_up = 0.9f;
}
void at(V& v, float d, float before) {
    v.floor_distance = d;
    v.previous_floor_distance = before;
}
m::Micros seconds(double s) { return m::Micros{static_cast<std::int64_t>(s * 1e6)}; }

TEST(HIDGestureStateMachine, OneRowPerTransition) {
    struct Case {
        const char* name;
        G from;
        std::function<void(V&)> set;
        std::optional<G> to;
    };
    const Case cases[] = {
        {"0 ramp-up ends after 2 s", G::RampUpForcesOnStart, [](V& v) { v.seconds_since_start = 2.01f; }, G::MovingToIdle},
        {"0 not at 2 s", G::RampUpForcesOnStart, [](V& v) { v.seconds_since_start = 2; }, std::nullopt},
        {"1 down through the floor", G::None, [](V& v) { at(v, -0.001f, 0.001f); }, G::Move},
        {"1 below but rising", G::None, [](V& v) { at(v, -0.001f, -0.002f); }, std::nullopt},
        {"2 just above", G::Move, [](V& v) { at(v, 0.005f, -0.001f); }, G::JustAboveFloor},
        {"3 above the ceiling", G::Move, [](V& v) { at(v, 0.02f, -0.001f); }, G::None},
        {"3 far below", G::Move, [](V& v) { at(v, -0.04f, -0.001f); }, G::None},
        {"4 below the scroll floor", G::Move, [](V& v) { at(v, -0.011f, -0.009f); }, G::Scroll},
        {"5 far below", G::Scroll, [](V& v) { at(v, -0.031f, -0.02f); }, G::None},
        {"5 above the exit height", G::Scroll, [](V& v) { at(v, -0.0079f, -0.01f); }, G::None},
        {"5 stays within the exit height", G::Scroll, [](V& v) { at(v, -0.0081f, -0.01f); }, std::nullopt},
        {"6 calibration before idle", G::None, [](V& v) { idle_ready(v), v.absolute_movement = true; }, G::CalibrateAbsoluteMove},
        {"7 calibration from Move", G::Move, [](V& v) { at(v, -0.001f, -0.001f), v.absolute_movement = true; },
         G::CalibrateAbsoluteMove},
        {"8 calibrated", G::CalibrateAbsoluteMove, [](V& v) { v.calibrated = true; }, G::None},
        {"9 back down into the floor", G::JustAboveFloor, [](V& v) { at(v, -0.001f, 0.001f); }, G::Move},
        {"10 above the ceiling", G::JustAboveFloor, [](V& v) { at(v, 0.01f, 0.005f); }, G::None},
        {"11 calibration", G::JustAboveFloor, [](V& v) { at(v, 0.005f, 0.005f), v.absolute_movement = true; },
         G::CalibrateAbsoluteMove},
        {"12 idle", G::JustAboveFloor, [](V& v) { at(v, 0.005f, 0.005f), idle_ready(v); }, G::WaitingForIdle},
        {"13 waited long enough", G::WaitingForIdle,
         [](V& v) { v.stored.waiting_for_idle_since = seconds(1), v.now = seconds(1.76), v.speed = 5; }, G::MovingToIdle},
        {"14 moved off", G::WaitingForIdle, [](V& v) { v.stored.waiting_for_idle_since = seconds(1), v.now = seconds(1.5); },
         G::None},
        {"14 needs the timer set", G::WaitingForIdle, [](V& v) { v.speed = 5; }, std::nullopt},
        {"15 animation over", G::MovingToIdle,
         [](V& v) { v.stored.moving_to_idle_since = seconds(0), v.now = seconds(2.51), v.button_a = true; }, G::Idle},
        {"16 button b aborts", G::MovingToIdle, [](V& v) { v.stored.moving_to_idle_since = seconds(0), v.button_b = true; },
         G::None},
        {"16 pulled off the path", G::MovingToIdle,
         [](V& v) { v.stored.moving_to_idle_since = seconds(0), v.stored.idle_animation_deviation = 0.051f; }, G::None},
        {"17 grip upside down", G::Idle, [](V& v) { v.grip_axis_up = -0.2f, v.stored.idle_distance = 0; }, G::None},
        {"17 pulled away", G::Idle,
         [](V& v) { v.stored.idle_min_distance = 0.001f, v.stored.idle_distance = 0.0061f; }, G::None},
        {"17 held", G::Idle, [](V& v) { v.stored.idle_min_distance = 0.001f, v.stored.idle_distance = 0.0059f; }, std::nullopt},
        {"17 a button", G::Idle, [](V& v) { v.stored.idle_distance = 0, v.button_a = true; }, G::None},
        {"18 idle from Move", G::Move, [](V& v) { at(v, -0.001f, -0.001f), idle_ready(v); }, G::WaitingForIdle},
        {"19 idle from Scroll", G::Scroll, [](V& v) { at(v, -0.015f, -0.015f), idle_ready(v); }, G::WaitingForIdle},
        {"20 idle from None, grip end below the desk", G::None,
         [](V& v) { v.speed = 0.001f, v.grip_end_below_zero = true; }, G::WaitingForIdle},
        {"20 not with a button held", G::None, [](V& v) { idle_ready(v), v.button_a = true; }, std::nullopt},
        {"1 before 20", G::None, [](V& v) { at(v, -0.001f, 0.001f), idle_ready(v); }, G::Move},
        {"21 a gesture holds the pen", G::None, [](V& v) { v.dsl_gesture_active = true; }, G::DslActive},
        {"22 down through the floor", G::DslActive, [](V& v) { at(v, -0.001f, 0.001f), v.dsl_gesture_active = true; }, G::Move},
        {"23 calibration", G::DslActive, [](V& v) { v.absolute_movement = true, v.dsl_gesture_active = true; },
         G::CalibrateAbsoluteMove},
        {"24 idle", G::DslActive, [](V& v) { idle_ready(v), v.dsl_gesture_active = true; }, G::WaitingForIdle},
        {"25 the gesture ended", G::DslActive, [](V&) {}, G::None},
        {"a NaN distance holds nothing", G::Move, [](V& v) { at(v, std::nanf(""), 0); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m::HIDGestureStateMachine sm(settings());
        sm.set_states(c.from, G::Idle);
        V v = calm();
        c.set(v);
        EXPECT_EQ(sm.transition_state(v), c.to.has_value());
        EXPECT_EQ(sm.state(), c.to.value_or(c.from));
        EXPECT_EQ(sm.previous_state(), c.to ? c.from : G::Idle);
    }
}

TEST(HIDGestureStateMachine, StartsRampingUpAndNamesItsStates) {
    m::HIDGestureStateMachine sm;
    EXPECT_EQ(sm.state(), G::RampUpForcesOnStart);
    EXPECT_EQ(sm.previous_state(), G::None);
    EXPECT_EQ(m::name(G::CalibrateAbsoluteMove), "CalibrateAbsoluteMove");
    EXPECT_EQ(m::name(G::DslActive), "DslActive");
}

}  // namespace state_machine_test
