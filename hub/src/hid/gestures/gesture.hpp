#pragma once

// What a built-in gesture sees of a frame and the commands it answers with;
// the HID manager carries them out in order.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <glm/mat3x3.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "hid/api/settings.hpp"
#include "hid/io/mouse_controller.hpp"
#include "hid/manager/clock.hpp"
#include "hid/manager/controller_frame.hpp"
#include "hid/manager/force_manager.hpp"
#include "hid/manager/state_machine.hpp"

namespace device_manager::hid::gestures {

using manager::HIDGesture;
using manager::Micros;

// The point's projection onto the floor n·p = offset, in the floor's own
// axes: x, and the in-floor axis (0, n.z, -n.y) pointing forward. A point
// straight above a horizontal floor keeps its x and y at any height.
glm::vec2 floor_coordinates(glm::vec3 p, glm::vec3 floor_normal, float floor_offset) noexcept;

struct GestureFrame {
    manager::StoredTransition stored;
    const api::HIDSettings* settings = nullptr;
    glm::vec2 uv{0.0f}, uv_previous{0.0f};
    glm::vec3 position{0.0f}, velocity{0.0f};
    glm::mat3 orientation{1.0f};
    glm::vec3 previous_position{0.0f};
    glm::mat3 previous_orientation{1.0f};
    glm::vec3 floor_normal{0, 0, 1};
    float floor_offset = 0;
    float idle_animation_time = 0;  // s
    glm::vec3 setpoint{0.0f};       // the idle path's, zero without one
    manager::VaveRodeButtons buttons, previous_buttons;
    Micros now{0};
};

namespace command {
struct MoveMouse {
    float speed = 0;  // m/s along the floor
    glm::vec2 uv{0.0f}, uv_previous{0.0f};
};
struct Scroll {
    glm::vec3 position{0.0f};
};
struct ClampToNearestMonitor {};
struct ConfigureScroll {
    glm::vec3 anchor{0.0f}, u{1, 0, 0}, v{0, 1, 0};
};
struct BeginMoveGesture {
    float floor_offset = 0;
    glm::vec3 floor_normal{0, 0, 1};
};
struct BeginScrollGesture {
    glm::vec3 anchor{0.0f}, u{1, 0, 0}, v{0, 1, 0};
};
// Two facing walls that hold the pen in a 5 mm layer at the floor.
struct AddFloorWalls {
    float position = 0;
    glm::vec3 normal{0, 0, 1};
};
struct AddFloorTop {
    float position = 0;
    glm::vec3 normal{0, 0, 1};
};
struct AddIdleSpring {
    glm::vec3 position{0.0f};
};
struct SetIdlePath {
    std::array<manager::PathSegment, 2> segments{};
    std::uint8_t count = 0;
};
struct ClearForces {};
struct ClearForcesExceptMousefloor {};
struct SetCalibration {
    io::Calibration rectangle;
};
struct SetWaitingForIdleSince {
    std::optional<Micros> at;
};
struct SetMovingToIdleSince {
    std::optional<Micros> at;
};
struct SetIdleMinDistance {
    float value = 0;
};
struct SetIdleDistance {
    float value = 0;
};
struct SetIdleAnimationDeviation {
    float value = 0;
};
}  // namespace command

using GestureCommand =
    std::variant<command::MoveMouse, command::Scroll, command::ClampToNearestMonitor, command::ConfigureScroll,
                 command::BeginMoveGesture, command::BeginScrollGesture, command::AddFloorWalls, command::AddFloorTop,
                 command::AddIdleSpring, command::SetIdlePath, command::ClearForces, command::ClearForcesExceptMousefloor,
                 command::SetCalibration, command::SetWaitingForIdleSince, command::SetMovingToIdleSince,
                 command::SetIdleMinDistance, command::SetIdleDistance, command::SetIdleAnimationDeviation>;
using Commands = std::vector<GestureCommand>;

// Each call appends its commands to `out`.
class Gesture {
public:
    virtual ~Gesture() = default;
    virtual void start(const GestureFrame& frame, Commands& out) = 0;
    virtual void update(const GestureFrame& frame, Commands& out) = 0;
    virtual void end(const GestureFrame& frame, HIDGesture next, Commands& out) = 0;
    virtual std::string debug_text() const = 0;
};

}  // namespace device_manager::hid::gestures
