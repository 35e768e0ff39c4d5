#pragma once

// Deciding a parsed condition against one frame.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "hid/dsl/condition_parser.hpp"

namespace device_manager::hid::dsl {

// What a condition is evaluated against; the frame fills one (and may reuse
// it from frame to frame).
struct DslConditionContext {
    std::string app_name;  // focused application; empty when unknown
    std::string url;       // browser page address; empty when none
    // Active gestures in the order they started, then the built-in state's
    // name ("Move", "Scroll", "JustAboveFloor") when it is one of those.
    // Views of names that outlive the frame.
    std::vector<std::string_view> active_gestures;
    // The watched key names that are held at this frame.
    std::vector<std::string_view> held_keys;
    std::array<float, numeric_field_count> values{};  // position m, yaw/pitch/roll °, distance to the mouse floor m
    bool button_a = false, button_b = false, button_c = false;
};

// Never fails and never allocates.
bool evaluate(const ConditionExpr& expression, const DslConditionContext& context);

// ASCII case-insensitive equality and containment, folded in place.
bool equals_ascii_nocase(std::string_view a, std::string_view b) noexcept;
bool contains_ascii_nocase(std::string_view haystack, std::string_view needle) noexcept;

}  // namespace device_manager::hid::dsl
