#include "hid/manager/state_machine.hpp"

#include <array>

namespace device_manager::hid::manager {

std::string_view name(HIDGesture g) noexcept {
    static constexpr std::array<std::string_view, hid_gesture_count> names{
        "Move", "Scroll", "Idle", "CalibrateAbsoluteMove", "WaitingForIdle", "MovingToIdle", "RampUpForcesOnStart",
        "None", "JustAboveFloor", "DslActive"};
    return names[static_cast<std::size_t>(g)];
}

namespace {

struct Rule {
    HIDGesture from, to;
    bool (*holds)(const HIDGestureTransitionVariables&, const api::GestureTransitionSettings&);
};

using V = HIDGestureTransitionVariables;
using S = api::GestureTransitionSettings;

// Every comparison with a value that is not a number is false.
bool enter_move(const V& v, const S& s) {
    const float d = v.floor_distance;
    return d < 0 && d < v.previous_floor_distance && d >= s.far_below_floor_distance && d > s.scroll_floor_position;
}
bool calibrate_needed(const V& v, const S&) { return v.absolute_movement && !v.calibrated; }
bool idle_ready(const V& v, const S& s) {
    return s.idle_enabled && v.speed < s.idle_timer_start_velocity && (v.grip_axis_up > 0.8f || v.grip_end_below_zero) &&
           !v.button_a && !v.button_b;
}
float since(Micros t, const V& v) { return seconds_between(t, v.now); }

using G = HIDGesture;
constexpr std::array<Rule, 26> table{{
    {G::RampUpForcesOnStart, G::MovingToIdle, [](const V& v, const S&) { return v.seconds_since_start > 2; }},
    {G::None, G::Move, enter_move},
    {G::Move, G::JustAboveFloor,
     [](const V& v, const S& s) {
         const float d = v.floor_distance;
         return d >= s.far_below_floor_distance && d < s.mousefloor_ceiling_height && d > 0;
     }},
    {G::Move, G::None, [](const V& v, const S& s) { return v.floor_distance < s.far_below_floor_distance || v.floor_distance > 0; }},
    {G::Move, G::Scroll,
     [](const V& v, const S& s) {
         return v.floor_distance >= s.far_below_floor_distance && v.floor_distance < s.scroll_floor_position;
     }},
    {G::Scroll, G::None,
     [](const V& v, const S& s) {
         return v.floor_distance < s.far_below_floor_distance ||
                v.floor_distance - s.scroll_floor_position > s.scroll_floor_exit_height;
     }},
    {G::None, G::CalibrateAbsoluteMove, calibrate_needed},
    {G::Move, G::CalibrateAbsoluteMove, calibrate_needed},
    {G::CalibrateAbsoluteMove, G::None, [](const V& v, const S&) { return v.calibrated; }},
    {G::JustAboveFloor, G::Move,
     [](const V& v, const S& s) {
         const float d = v.floor_distance;
         return d > s.scroll_floor_position && d >= s.far_below_floor_distance && d < 0;
     }},
    {G::JustAboveFloor, G::None,
     [](const V& v, const S& s) {
         return v.floor_distance < s.far_below_floor_distance || v.floor_distance >= s.mousefloor_ceiling_height;
     }},
    {G::JustAboveFloor, G::CalibrateAbsoluteMove, calibrate_needed},
    {G::JustAboveFloor, G::WaitingForIdle, idle_ready},
    {G::WaitingForIdle, G::MovingToIdle,
     [](const V& v, const S& s) {
         return v.stored.waiting_for_idle_since && since(*v.stored.waiting_for_idle_since, v) > s.time_to_idle;
     }},
    {G::WaitingForIdle, G::None,
     [](const V& v, const S& s) { return v.stored.waiting_for_idle_since && v.speed > s.idle_timer_stop_velocity; }},
    // Entered only through its gesture's start, which sets the instant.
    {G::MovingToIdle, G::Idle,
     [](const V& v, const S& s) {
         return v.stored.moving_to_idle_since && since(*v.stored.moving_to_idle_since, v) > s.idle_animation_time;
     }},
    {G::MovingToIdle, G::None,
     [](const V& v, const S& s) {
         return v.button_a || v.button_b || v.stored.idle_animation_deviation > s.idle_animation_break_distance;
     }},
    {G::Idle, G::None,
     [](const V& v, const S& s) {
         return v.grip_axis_up < -0.1f || v.stored.idle_distance > s.idle_break_distance + v.stored.idle_min_distance ||
                v.button_a || v.button_b;
     }},
    {G::Move, G::WaitingForIdle, idle_ready},
    {G::Scroll, G::WaitingForIdle, idle_ready},
    {G::None, G::WaitingForIdle, idle_ready},
    {G::None, G::DslActive, [](const V& v, const S&) { return v.dsl_gesture_active; }},
    {G::DslActive, G::Move, enter_move},
    {G::DslActive, G::CalibrateAbsoluteMove, calibrate_needed},
    {G::DslActive, G::WaitingForIdle, idle_ready},
    {G::DslActive, G::None, [](const V& v, const S&) { return !v.dsl_gesture_active; }},
}};

}  // namespace

bool HIDGestureStateMachine::transition_state(const HIDGestureTransitionVariables& v) {
    for (const auto& rule : table)
        if (rule.from == _state && rule.holds(v, _settings)) {
            _previous = _state;
            _state = rule.to;
            return true;
        }
    return false;
}

}  // namespace device_manager::hid::manager
