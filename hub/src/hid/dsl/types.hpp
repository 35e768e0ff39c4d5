#pragma once

// A compiled gesture set, as the runtime executes it, and the commands the
// runtime hands to the frame.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "hid/dsl/condition_parser.hpp"
#include "hid/io/output_driver.hpp"

namespace device_manager::hid::dsl {

// Force primitives of a gesture file, parameters as written (defaults filled).
namespace force {
struct Spring {
    float stiffness = 0, damping = 0;
    bool operator==(const Spring&) const = default;
};
struct Drag {
    float fc = 0, fs_fc_ratio = 1.0f, vs = 0.05f, mask_x = 1.0f, mask_y = 1.0f, mask_z = 1.0f;
    bool operator==(const Drag&) const = default;
};
struct Rail {
    float strength = 0, axis_x = 0, axis_y = 1.0f, axis_z = 0;
    bool operator==(const Rail&) const = default;
};
struct Plane {
    float strength = 0, damping = 0, normal_x = 0, normal_y = 1.0f, normal_z = 0;
    bool operator==(const Plane&) const = default;
};
struct StokesDrag {
    float coefficient = 0, mask_x = 1.0f, mask_y = 1.0f, mask_z = 1.0f;
    bool operator==(const StokesDrag&) const = default;
};
struct Pulse {
    float amplitude = 0, duration = 10.0f;  // duration ms
    bool velocity_scaled = false;
    float direction_x = 0, direction_y = 0, direction_z = 1.0f;
    bool operator==(const Pulse&) const = default;
};
}  // namespace force

using DslForcePrimitive = std::variant<force::Spring, force::Drag, force::Rail, force::Plane, force::StokesDrag, force::Pulse>;

// `Spring { stiffness: 200.0, damping: 0.0 }`.
std::string debug_text(const DslForcePrimitive& primitive);

struct CompiledMapping {
    InputChannel input = InputChannel::DeltaX;
    OutputChannel output;
    float scale = 1.0f;
    bool pulse = false;
    std::uint32_t spacing = 1;
    float pulse_strength = 1.0f;
    float pulse_duration = 10.0f;  // ms
};

struct TriggerSource {
    enum class Kind : std::uint8_t { Channel, Field };
    Kind kind = Kind::Channel;
    InputChannel channel = InputChannel::DeltaX;  // Channel
    NumericField field = NumericField::PositionX;  // Field
};

struct CompiledTrigger {
    TriggerSource source;
    float threshold = 0;
    TriggerDirection direction = TriggerDirection::Below;
    DslAction action;
    bool pulse = false;
};

struct CompiledGesture {
    std::string name;
    std::int32_t priority = 0;
    ConditionExpr trigger;
    std::optional<ConditionExpr> end_condition;
    std::vector<DslAction> start_actions;
    std::vector<DslAction> end_actions;
    std::vector<CompiledMapping> mappings;
    std::vector<CompiledTrigger> triggers;
    std::vector<DslForcePrimitive> forces;
};

// A gesture's name as commands carry it: shared, so that a command costs no
// allocation and outlives a reload of the set.
using GestureName = std::shared_ptr<const std::string>;

namespace command {
struct ButtonPress {
    io::MouseButton button = io::MouseButton::Left;
    bool operator==(const ButtonPress&) const = default;
};
struct ButtonRelease {
    io::MouseButton button = io::MouseButton::Left;
    bool operator==(const ButtonRelease&) const = default;
};
struct KeyPress {
    io::KeyCode key;
    bool operator==(const KeyPress&) const = default;
};
struct KeyRelease {
    io::KeyCode key;
    bool operator==(const KeyRelease&) const = default;
};
struct MoveMouse {
    std::int32_t dx = 0, dy = 0;  // whole steps
    bool operator==(const MoveMouse&) const = default;
};
struct Scroll {
    std::int32_t amount = 0;
    std::uint8_t axis = 1;  // 0 horizontal, 1 vertical
    bool operator==(const Scroll&) const = default;
};
struct AddForces {
    GestureName name;
    std::vector<DslForcePrimitive> forces;
    std::array<float, 3> anchor{};  // m
    bool operator==(const AddForces& o) const;
};
struct RemoveForces {
    GestureName name;
    bool operator==(const RemoveForces& o) const;
};
struct Pulse {
    GestureName name;
    float strength = 1.0f;
    float duration = 10.0f;  // ms
    bool operator==(const Pulse& o) const;
};
}  // namespace command

using DslOutputCommand = std::variant<command::ButtonPress, command::ButtonRelease, command::KeyPress,
                                      command::KeyRelease, command::MoveMouse, command::Scroll, command::AddForces,
                                      command::RemoveForces, command::Pulse>;

// `KeyPress(Shift)`, `MoveMouse(1, 0)`, `Pulse("Pan", 0.3, 10.0)`.
std::string debug_text(const DslOutputCommand& command);

}  // namespace device_manager::hid::dsl
