#pragma once

// What fires a binding (a global shortcut, a grip button, a multi-tap of one
// grip button), the gates a pie binding waits for, and a binding's
// registration status. Plain values; nothing is checked when they are read:
// the sources decide whether an accelerator or a button is usable.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/ordered_json.hpp"

#include "framework/expected.hpp"

namespace device_manager::triggers {

struct Keyboard {
    std::string accelerator;
    bool operator==(const Keyboard&) const = default;
};
struct VaveRodeButton {
    std::string button;
    bool operator==(const VaveRodeButton&) const = default;
};

struct MultiTap {
    std::string button;
    std::uint32_t count = 2;        // presses that make the gesture
    std::uint64_t window_ms = 350;  // ms, longest gap from one press to the next
    bool operator==(const MultiTap&) const = default;
};
using GripGesture = std::variant<MultiTap>;  // tag "kind"

struct Gesture {
    GripGesture gesture;
    bool operator==(const Gesture&) const = default;
};
using TriggerKind = std::variant<Keyboard, VaveRodeButton, Gesture>;  // tag "type"

struct RequiresFreeformSession {
    bool operator==(const RequiresFreeformSession&) const = default;
};
struct RequiresSafetyFlag {
    std::string flag;
    bool operator==(const RequiresSafetyFlag&) const = default;
};
struct RequiresDeviceType {
    std::string device_type;
    bool operator==(const RequiresDeviceType&) const = default;
};
struct RequiresActiveSession {
    bool operator==(const RequiresActiveSession&) const = default;
};
using TriggerCondition =
    std::variant<RequiresFreeformSession, RequiresSafetyFlag, RequiresDeviceType, RequiresActiveSession>;
using Conditions = std::vector<TriggerCondition>;  // equal: same length, equal in order

// "kbd:Alt+C", "sgbtn:c", "gesture:multiTap:c:2:350": equal keys compete for one trigger.
std::string trigger_key(const TriggerKind& trigger);

// One binding's registration, as the pages are told it.
struct BindingStatus {
    std::string binding_id;
    std::string source;
    std::string state;
    std::optional<std::string> detail;
    bool operator==(const BindingStatus&) const = default;
};

// Compact text in declaration order (tag first), and the same as a JSON value.
std::string to_text(const TriggerKind& v);
std::string to_text(const GripGesture& v);
std::string to_text(const TriggerCondition& v);
std::string to_text(const Conditions& v);
std::string to_text(const BindingStatus& v);
device_manager::ordered_json to_value(const TriggerKind& v);
device_manager::ordered_json to_value(const GripGesture& v);
device_manager::ordered_json to_value(const TriggerCondition& v);
device_manager::ordered_json to_value(const Conditions& v);
device_manager::ordered_json to_value(const BindingStatus& v);
device_manager::ordered_json to_value(const std::vector<BindingStatus>& v);

// Readers from text (one whole value) and from a parsed value; the same
// rules and messages.
Expected<TriggerKind> read_trigger(std::string_view text);
Expected<TriggerKind> read_trigger(const device_manager::ordered_json& value);
Expected<GripGesture> read_gesture(std::string_view text);
Expected<GripGesture> read_gesture(const device_manager::ordered_json& value);
Expected<TriggerCondition> read_condition(std::string_view text);
Expected<TriggerCondition> read_condition(const device_manager::ordered_json& value);
Expected<Conditions> read_conditions(std::string_view text);
Expected<Conditions> read_conditions(const device_manager::ordered_json& value);

}  // namespace device_manager::triggers
