#pragma once

// The small language of gesture files: conditions ("buttons.a AND pitch >
// -53"), actions ("hold(Shift)"), input and output channel names and trigger
// directions. Everything here is pure; texts are parsed once, when a gesture
// file is compiled, and the frame only evaluates the parsed forms.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hid/dsl/key_names.hpp"

namespace device_manager::hid::dsl {

// A condition nested deeper than this (parentheses, NOT and each operator of
// a chain counted alike) is refused, so that parsing, evaluating and
// destroying a tree never recurse further.
inline constexpr std::size_t max_condition_depth = 256;

struct Token {
    enum class Kind : std::uint8_t { And, Or, Not, LParen, RParen, Ident, StringLit, NumberLit, Gt, Lt, Ge, Le, EqEq, Ne };
    Kind kind = Kind::And;
    std::string text;   // Ident, StringLit
    float number = 0;   // NumberLit

    bool operator==(const Token&) const = default;
    // `And`, `Ident("buttons.a")`, `NumberLit(-53.0)`.
    std::string debug() const;
};

std::variant<std::vector<Token>, ParseError> tokenize(std::string_view text);

// In the order of the context's values.
enum class NumericField : std::uint8_t { PositionX, PositionY, PositionZ, Yaw, Pitch, Roll, DistanceToMousefloor };
inline constexpr std::size_t numeric_field_count = 7;

// In the order of the comparison tokens.
enum class CompareOp : std::uint8_t { Gt, Lt, Ge, Le, Eq, Ne };

struct ConditionProgram;

// A parsed condition; it owns its operands. Copies are deep.
struct ConditionExpr {
    enum class Kind : std::uint8_t {
        And, Or, Not, Compare, ButtonA, ButtonB, ButtonC, App, AppContains, UrlContains, GestureActive, KeyDown, KeyUp,
    };
    Kind kind = Kind::ButtonA;
    std::unique_ptr<ConditionExpr> left;   // And, Or; Not's operand
    std::unique_ptr<ConditionExpr> right;  // And, Or
    NumericField field = NumericField::PositionX;  // Compare
    CompareOp op = CompareOp::Gt;                  // Compare
    float value = 0;                               // Compare
    std::string text;  // App ... KeyUp, as written
    // The whole tree flattened for the frame, set on the root by
    // parse_condition; evaluate walks the tree where it is absent. Never
    // changes once built, so copies share it.
    std::shared_ptr<const ConditionProgram> program;

    ConditionExpr() = default;
    ConditionExpr(const ConditionExpr& other);
    ConditionExpr& operator=(const ConditionExpr& other);
    ConditionExpr(ConditionExpr&&) noexcept = default;
    ConditionExpr& operator=(ConditionExpr&&) noexcept = default;
    ~ConditionExpr() = default;

    bool operator==(const ConditionExpr& other) const;
    // `And(ButtonA, Not(ButtonB))`, `Compare(Pitch, Gt, -53.0)`, `AppContains("Blender")`.
    std::string debug() const;
};

enum class ActionKind : std::uint8_t { Hold, Tap, Release };

struct DslAction {
    ActionKind kind = ActionKind::Tap;
    DslKey key;
    bool operator==(const DslAction&) const = default;
    // `Tap(Key(Unicode('z')))`, `Hold(MouseMiddle)`.
    std::string debug() const;
};

enum class InputChannel : std::uint8_t { DeltaYaw, DeltaPitch, DeltaRoll, DeltaX, DeltaY, DeltaZ, Delta2dX, Delta2dY };
inline constexpr std::size_t input_channel_count = 8;

struct OutputChannel {
    enum class Kind : std::uint8_t { MouseX, MouseY, ScrollX, ScrollY, Action };
    Kind kind = Kind::MouseX;
    DslAction action;                // Action: for the positive direction
    std::vector<DslAction> negative; // Action: for the negative direction, filled by the compiler
    bool operator==(const OutputChannel&) const = default;
};

enum class TriggerDirection : std::uint8_t { Below, Above, Both };

std::variant<ConditionExpr, ParseError> parse_condition(std::string_view text);
std::variant<DslAction, ParseError> parse_action(std::string_view text);
std::variant<InputChannel, ParseError> parse_input_channel(std::string_view text);
std::optional<NumericField> parse_numeric_field(std::string_view name);
std::variant<OutputChannel, ParseError> parse_output_channel(std::string_view text);
std::variant<TriggerDirection, ParseError> parse_trigger_direction(std::string_view text);

std::string_view name_of(NumericField field) noexcept;  // "yaw"
std::string_view name_of(InputChannel channel) noexcept;  // "delta_x"
std::string_view name_of(TriggerDirection direction) noexcept;  // "below"

// "The text" in double quotes with quotes, backslashes and control
// characters escaped: how file names, paths and literals are shown.
std::string debug_quote(std::string_view text);
// Shortest plain decimal, ".0" when whole: "-53.0", "0.1", "inf".
std::string debug_number(float v);

}  // namespace device_manager::hid::dsl
