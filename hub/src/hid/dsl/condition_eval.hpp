#pragma once

// Deciding a parsed condition against one frame.

#include <array>
#include <cstdint>
#include <memory>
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

// A condition as a list of atom tests, each naming the test to go on with
// when it holds and when it does not, so that the frame decides a condition
// in one loop with the AND, OR and NOT short cuts of the tree. What the tree
// leaves to the frame is settled here: the texts are folded, the context's
// members resolved, NOT and KeyUp become swapped exits.
struct ConditionProgram {
    static constexpr std::uint32_t holds = 0xFFFFFFFFu;  // a next step: the condition holds
    static constexpr std::uint32_t fails = 0xFFFFFFFEu;  // ... or does not
    enum class Check : std::uint8_t { Compare, Flag, Equals, Contains, AnyName };
    struct Test {
        Check check = Check::Flag;
        // Compare: bit k set when the outcome k holds, k being unordered (NaN),
        // greater, less, equal.
        std::uint8_t outcomes = 0;
        NumericField field = NumericField::PositionX;  // Compare
        float value = 0;                               // Compare
        bool DslConditionContext::*flag = nullptr;                            // Flag
        std::string DslConditionContext::*string = nullptr;                   // Equals, Contains
        std::vector<std::string_view> DslConditionContext::*names = nullptr;  // AnyName
        std::uint32_t on_true = holds, on_false = fails;  // places in tests, or holds or fails
        std::uint32_t text_at = 0, text_size = 0;         // in texts
    };
    std::vector<Test> tests;  // the first is tried first
    std::string texts;        // the atoms' texts, ASCII letters folded to lower case
};

std::shared_ptr<const ConditionProgram> compile_program(const ConditionExpr& expression);

// These never fail and never allocate.
bool evaluate(const ConditionProgram& program, const DslConditionContext& context) noexcept;
// The tree itself, whether or not it carries a program.
bool evaluate_tree(const ConditionExpr& expression, const DslConditionContext& context);
inline bool evaluate(const ConditionExpr& expression, const DslConditionContext& context) {
    return expression.program ? evaluate(*expression.program, context) : evaluate_tree(expression, context);
}

// ASCII case-insensitive equality and containment, folded in place.
bool equals_ascii_nocase(std::string_view a, std::string_view b) noexcept;
bool contains_ascii_nocase(std::string_view haystack, std::string_view needle) noexcept;

}  // namespace device_manager::hid::dsl
