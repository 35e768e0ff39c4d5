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
    default: return evaluate_tree(e, c);
    }
}

}  // namespace

// Recursion is bounded by the parser's depth limit.
bool evaluate_tree(const ConditionExpr& e, const DslConditionContext& c) {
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

namespace {

using Program = ConditionProgram;

// `folded` is lower case already: only the frame's side is folded.
bool equals_folded(std::string_view text, std::string_view folded) noexcept {
    if (text.size() != folded.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (fold_char(text[i]) != folded[i]) return false;
    return true;
}

bool contains_folded(std::string_view haystack, std::string_view folded) noexcept {
    if (folded.size() > haystack.size()) return false;
    if (folded.empty()) return true;
    const char first = folded[0];
    const char first_upper = first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
    const std::size_t last = haystack.size() - folded.size();
    for (std::size_t start = 0; start <= last; ++start) {
        const char h = haystack[start];
        if (h != first && h != first_upper) continue;
        std::size_t k = 1;
        while (k < folded.size() && fold_char(haystack[start + k]) == folded[k]) ++k;
        if (k == folded.size()) return true;
    }
    return false;
}

bool any_equal_folded(const std::vector<std::string_view>& names, std::string_view folded) noexcept {
    for (const auto n : names)
        if (equals_folded(n, folded)) return true;
    return false;
}

bool text_check(const Program::Test& t, const char* texts, const DslConditionContext& c) noexcept {
    const std::string_view text(texts + t.text_at, t.text_size);
    switch (t.check) {
    case Program::Check::Contains: return contains_folded(c.*t.string, text);
    case Program::Check::Equals: return equals_folded(c.*t.string, text);
    default: return any_equal_folded(c.*t.names, text);
    }
}

// Labels stand for places not emitted yet; 0 and 1 are the two outcomes.
class ProgramBuilder {
public:
    std::shared_ptr<const Program> build(const ConditionExpr& root) {
        _label_at = {Program::holds, Program::fails};
        emit(root, 0, 1);
        for (auto& t : _program.tests) {
            t.on_true = _label_at[t.on_true];
            t.on_false = _label_at[t.on_false];
        }
        return std::make_shared<const Program>(std::move(_program));
    }

private:
    std::uint32_t new_label() {
        _label_at.push_back(0);
        return static_cast<std::uint32_t>(_label_at.size() - 1);
    }
    std::uint32_t here() const { return static_cast<std::uint32_t>(_program.tests.size()); }

    // Recursion is bounded by the parser's depth limit.
    void emit(const ConditionExpr& e, std::uint32_t on_true, std::uint32_t on_false) {
        using K = ConditionExpr::Kind;
        switch (e.kind) {
        case K::And: {
            const auto right = new_label();
            emit(*e.left, right, on_false);
            _label_at[right] = here();
            emit(*e.right, on_true, on_false);
            return;
        }
        case K::Or: {
            const auto right = new_label();
            emit(*e.left, on_true, right);
            _label_at[right] = here();
            emit(*e.right, on_true, on_false);
            return;
        }
        case K::Not: emit(*e.left, on_false, on_true); return;
        case K::KeyUp: add(e, K::KeyDown, on_false, on_true); return;
        default: add(e, e.kind, on_true, on_false); return;
        }
    }

    void add(const ConditionExpr& e, ConditionExpr::Kind kind, std::uint32_t on_true, std::uint32_t on_false) {
        using K = ConditionExpr::Kind;
        using C = Program::Check;
        using Ctx = DslConditionContext;
        Program::Test t;
        switch (kind) {
        case K::Compare: t.check = C::Compare; t.outcomes = outcomes_of(e.op); break;
        case K::ButtonA: t.flag = &Ctx::button_a; break;
        case K::ButtonB: t.flag = &Ctx::button_b; break;
        case K::ButtonC: t.flag = &Ctx::button_c; break;
        case K::App: t.check = C::Equals; t.string = &Ctx::app_name; break;
        case K::AppContains: t.check = C::Contains; t.string = &Ctx::app_name; break;
        case K::UrlContains: t.check = C::Contains; t.string = &Ctx::url; break;
        case K::GestureActive: t.check = C::AnyName; t.names = &Ctx::active_gestures; break;
        default: t.check = C::AnyName; t.names = &Ctx::held_keys; break;  // KeyDown
        }
        t.field = e.field;
        t.value = e.value;
        t.on_true = on_true;
        t.on_false = on_false;
        t.text_at = static_cast<std::uint32_t>(_program.texts.size());
        t.text_size = static_cast<std::uint32_t>(e.text.size());
        for (const char ch : e.text) _program.texts += fold_char(ch);
        _program.tests.push_back(t);
    }

    // Outcomes: 0 unordered, 1 greater, 2 less, 3 equal.
    static std::uint8_t outcomes_of(CompareOp op) {
        switch (op) {
        case CompareOp::Gt: return 0b0010;
        case CompareOp::Lt: return 0b0100;
        case CompareOp::Ge: return 0b1010;
        case CompareOp::Le: return 0b1100;
        case CompareOp::Eq: return 0b1000;
        case CompareOp::Ne: return 0b0111;
        }
        return 0;
    }

    Program _program;
    std::vector<std::uint32_t> _label_at;
};

}  // namespace

std::shared_ptr<const ConditionProgram> compile_program(const ConditionExpr& expression) {
    return ProgramBuilder().build(expression);
}

bool evaluate(const ConditionProgram& program, const DslConditionContext& c) noexcept {
    using C = Program::Check;
    const Program::Test* tests = program.tests.data();
    const char* texts = program.texts.data();
    for (std::uint32_t at = 0;;) {
        const Program::Test& t = tests[at];
        bool r;
        // The common atoms first, on plain branches.
        if (t.check == C::Compare) {
            const float v = c.values[static_cast<std::size_t>(t.field)];
            const unsigned outcome = (v > t.value ? 1u : 0u) | (v < t.value ? 2u : 0u) | (v == t.value ? 3u : 0u);
            r = (t.outcomes >> outcome) & 1u;
        } else if (t.check == C::Flag) {
            r = c.*t.flag;
        } else {
            r = text_check(t, texts, c);
        }
        const std::uint32_t next = r ? t.on_true : t.on_false;
        if (next >= Program::fails) return next == Program::holds;
        at = next;
    }
}

}  // namespace device_manager::hid::dsl
