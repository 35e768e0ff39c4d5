#pragma once

// The built-in states of the pointing device and the table that moves
// between them, decided once per frame on the transition variables.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include <glm/vec3.hpp>

#include "hid/api/settings.hpp"
#include "hid/manager/clock.hpp"

namespace device_manager::hid::manager {

enum class HIDGesture : std::uint8_t {
    Move, Scroll, Idle, CalibrateAbsoluteMove, WaitingForIdle, MovingToIdle, RampUpForcesOnStart, None, JustAboveFloor,
    DslActive,
};
inline constexpr std::size_t hid_gesture_count = 10;
std::string_view name(HIDGesture g) noexcept;  // "Move", "Scroll", ...

// Kept between frames; changed only by the gestures' commands (and the idle
// position by the settings).
struct StoredTransition {
    std::optional<Micros> waiting_for_idle_since;
    std::optional<Micros> moving_to_idle_since;
    float idle_min_distance = 0;                                     // m
    float idle_distance = std::numeric_limits<float>::infinity();  // m
    float idle_animation_deviation = 0;                              // m
    glm::vec3 idle_position{0.0f};                                   // m, desk frame
};

struct HIDGestureTransitionVariables {
    StoredTransition stored;
    float floor_distance = 0;           // m, positive above the floor
    float previous_floor_distance = 0;  // m
    float grip_axis_up = 0;             // z of the grip's y axis
    float speed = 0;                    // m/s, smoothed
    float seconds_since_start = 0;
    Micros now{0};
    bool button_a = false, button_b = false, button_c = false;
    bool grip_end_below_zero = false;
    bool calibrated = false;
    bool absolute_movement = false;
    bool dsl_gesture_active = false;
};

class HIDGestureStateMachine {
public:
    explicit HIDGestureStateMachine(api::GestureTransitionSettings settings = {}) : _settings(settings) {}

    void set_settings(const api::GestureTransitionSettings& s) { _settings = s; }
    // The first rule of the current state that holds moves it; true then.
    bool transition_state(const HIDGestureTransitionVariables& v);

    HIDGesture state() const noexcept { return _state; }
    HIDGesture previous_state() const noexcept { return _previous; }
    void set_states(HIDGesture state, HIDGesture previous) noexcept {
        _state = state;
        _previous = previous;
    }

private:
    api::GestureTransitionSettings _settings;
    HIDGesture _state = HIDGesture::RampUpForcesOnStart;
    HIDGesture _previous = HIDGesture::None;
};

}  // namespace device_manager::hid::manager
