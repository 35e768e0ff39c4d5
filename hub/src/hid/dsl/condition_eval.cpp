#include "hid/dsl/condition_eval.hpp"

namespace device_manager::hid::dsl {

namespace {

char fold_char(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool compare(CompareOp op, float a, float b) noexcept {
    switch (op) {
    case CompareOp::Gt: return a > b;
    case CompareOp::Lt: return a < b;
    case CompareOp::Ge: return a >= b;
    case CompareOp::Le: return a <= b;
    case CompareOp::Eq: return a == b;
    case CompareOp::Ne: return a != b;
    }
    return false;
}

bool any_equal(const std::vector<std::string_view>& names, std::string_view text) noexcept {
    for (const auto n : names)
        if (equals_ascii_nocase(n, text)) return true;
    return false;
}

}  // namespace

bool equals_ascii_nocase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold_char(a[i]) != fold_char(b[i])) return false;
    return true;
}

bool contains_ascii_nocase(std::string_view haystack, std::string_view needle) noexcept {
    if (needle.size() > haystack.size()) return false;
    if (needle.empty()) return true;
    const char first = fold_char(needle[0]);
    for (std::size_t start = 0; start + needle.size() <= haystack.size(); ++start) {
        if (fold_char(haystack[start]) != first) continue;
        std::size_t k = 0;
        while (k < needle.size() && fold_char(haystack[start + k]) == fold_char(needle[k])) ++k;
        if (k == needle.size()) return true;
    }
    return false;
}

namespace {

// An operand: leaves are decided here, inlined into their parent, so that
// only operators cost a call.
inline bool operand(const ConditionExpr& e, const DslConditionContext& c) {
    using K = ConditionExpr::Kind;
    switch (e.kind) {
    case K::Compare: return compare(e.op, c.values[static_cast<std::size_t>(e.field)], e.value);
    case K::ButtonA: return c.button_a;
    case K::ButtonB: return c.button_b;
    case K::ButtonC: return c.button_c;
    default: return evaluate(e, c);
    }
}

}  // namespace

// Recursion is bounded by the parser's depth limit.
bool evaluate(const ConditionExpr& e, const DslConditionContext& c) {
    using K = ConditionExpr::Kind;
    switch (e.kind) {
    case K::And: return operand(*e.left, c) && operand(*e.right, c);
    case K::Or: return operand(*e.left, c) || operand(*e.right, c);
    case K::Not: return !operand(*e.left, c);
    case K::Compare: return compare(e.op, c.values[static_cast<std::size_t>(e.field)], e.value);
    case K::ButtonA: return c.button_a;
    case K::ButtonB: return c.button_b;
    case K::ButtonC: return c.button_c;
    case K::App: return equals_ascii_nocase(c.app_name, e.text);
    case K::AppContains: return contains_ascii_nocase(c.app_name, e.text);
    case K::UrlContains: return contains_ascii_nocase(c.url, e.text);
    case K::GestureActive: return any_equal(c.active_gestures, e.text);
    case K::KeyDown: return any_equal(c.held_keys, e.text);
    case K::KeyUp: return !any_equal(c.held_keys, e.text);
    }
    return false;
}

}  // namespace device_manager::hid::dsl
