#include "hid/dsl/condition_parser.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <glib.h>

#include "hid/dsl/condition_eval.hpp"

namespace device_manager::hid::dsl {

namespace {

using TK = Token::Kind;
using EK = ConditionExpr::Kind;
using PK = ParseError::Kind;

ParseError error(PK kind, std::string text = {}) { return ParseError{kind, std::move(text)}; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = ascii_lower(c);
    return out;
}

bool equals_lower(std::string_view s, std::string_view lower_word) {
    if (s.size() != lower_word.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (ascii_lower(s[i]) != lower_word[i]) return false;
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One character of UTF-8 text at `at`: its value and length; a byte that
// starts no valid character stands for itself.
std::pair<gunichar, std::size_t> char_at(std::string_view text, std::size_t at) {
    const char* p = text.data() + at;
    const auto left = static_cast<gssize>(text.size() - at);
    const gunichar c = g_utf8_get_char_validated(p, left);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return {static_cast<unsigned char>(*p), 1};
    return {c, static_cast<std::size_t>(g_utf8_next_char(p) - p)};
}

bool ident_char(gunichar c) { return c == '_' || c == '.' || g_unichar_isalnum(c); }

// The standard conversion, except that a run beyond the float range is
// infinite and one below it zero, as a plain decimal conversion gives.
std::optional<float> number_of(std::string_view run) {
    float v = 0;
    const auto r = std::from_chars(run.data(), run.data() + run.size(), v, std::chars_format::fixed);
    if (r.ptr != run.data() + run.size()) return std::nullopt;
    if (r.ec == std::errc()) return v;
    if (r.ec != std::errc::result_out_of_range) return std::nullopt;
    const bool negative = run.front() == '-';
    bool whole = false;  // a non-zero digit before the point: too large, else too small
    for (const char c : run) {
        if (c == '.') break;
        if (c >= '1' && c <= '9') whole = true;
    }
    const float magnitude = whole ? std::numeric_limits<float>::infinity() : 0.0f;
    return negative ? -magnitude : magnitude;
}

class Parser {
public:
    explicit Parser(const std::vector<Token>& tokens) : _t(tokens) {}

    std::variant<ConditionExpr, ParseError> run() {
        auto e = parse_or();
        if (!e) return std::move(_error);
        if (_at < _t.size()) {
            std::string rest;
            for (std::size_t k = _at; k < _t.size(); ++k) {
                if (k > _at) rest += ", ";
                rest += _t[k].debug();
            }
            return error(PK::TrailingTokens, std::move(rest));
        }
        return std::move(e->expr);
    }

private:
    struct Parsed {
        ConditionExpr expr;
        std::size_t depth = 0;  // levels of nesting below this node
    };

    std::optional<Parsed> fail(ParseError e) {
        _error = std::move(e);
        return std::nullopt;
    }
    std::optional<Parsed> too_deep() {
        return fail(error(PK::UnexpectedToken, "condition nested too deeply (more than " +
                                                   std::to_string(max_condition_depth) + " levels)"));
    }

    std::optional<Parsed> binary(EK kind, TK op, std::optional<Parsed> (Parser::*operand)()) {
        auto left = (this->*operand)();
        if (!left) return left;
        while (_at < _t.size() && _t[_at].kind == op) {
            ++_at;
            auto right = (this->*operand)();
            if (!right) return right;
            const std::size_t depth = 1 + std::max(left->depth, right->depth);
            if (depth > max_condition_depth) return too_deep();
            Parsed node{ConditionExpr{}, depth};
            node.expr.kind = kind;
            node.expr.left = std::make_unique<ConditionExpr>(std::move(left->expr));
            node.expr.right = std::make_unique<ConditionExpr>(std::move(right->expr));
            left = std::move(node);
        }
        return left;
    }

    std::optional<Parsed> parse_or() { return binary(EK::Or, TK::Or, &Parser::parse_and); }
    std::optional<Parsed> parse_and() { return binary(EK::And, TK::And, &Parser::parse_not); }

    std::optional<Parsed> parse_not() {
        if (_at >= _t.size()) return fail(error(PK::UnexpectedEnd));
        const Token& t = _t[_at];
        if (t.kind == TK::LParen || t.kind == TK::Not) {
            // Parentheses and NOT recurse: bounded before going deeper.
            if (_nesting >= max_condition_depth) return too_deep();
            ++_at;
            ++_nesting;
            auto inner = t.kind == TK::LParen ? parse_or() : parse_not();
            --_nesting;
            if (!inner) return inner;
            if (inner->depth + 1 > max_condition_depth) return too_deep();
            if (t.kind == TK::LParen) {
                if (_at >= _t.size() || _t[_at].kind != TK::RParen) return fail(error(PK::UnmatchedParen));
                ++_at;
                return Parsed{std::move(inner->expr), inner->depth + 1};
            }
            Parsed node{ConditionExpr{}, inner->depth + 1};
            node.expr.kind = EK::Not;
            node.expr.left = std::make_unique<ConditionExpr>(std::move(inner->expr));
            return node;
        }
        if (t.kind == TK::Ident) return parse_atom();
        return fail(error(PK::UnexpectedToken, t.debug()));
    }

    std::optional<Parsed> leaf(EK kind, std::string text = {}) {
        Parsed p;
        p.expr.kind = kind;
        p.expr.text = std::move(text);
        return p;
    }

    std::optional<Parsed> parse_atom() {
        const std::string& name = _t[_at].text;
        if (const auto field = parse_numeric_field(name)) {
            ++_at;
            if (_at >= _t.size()) return fail(error(PK::UnexpectedEnd));
            const Token& op = _t[_at];
            if (op.kind < TK::Gt)
                return fail(error(PK::UnexpectedToken,
                                  "expected comparison operator after '" + name + "', got " + op.debug()));
            ++_at;
            if (_at >= _t.size()) return fail(error(PK::UnexpectedEnd));
            const Token& number = _t[_at];
            if (number.kind != TK::NumberLit)
                return fail(
                    error(PK::UnexpectedToken, "expected number after '" + name + "' operator, got " + number.debug()));
            ++_at;
            Parsed p;
            p.expr.kind = EK::Compare;
            p.expr.field = *field;
            p.expr.op = static_cast<CompareOp>(static_cast<int>(op.kind) - static_cast<int>(TK::Gt));
            p.expr.value = number.number;
            return p;
        }
        if (_at + 3 < _t.size() && _t[_at + 1].kind == TK::LParen && _t[_at + 2].kind == TK::StringLit &&
            _t[_at + 3].kind == TK::RParen) {
            const std::string& argument = _t[_at + 2].text;
            _at += 4;
            const auto fn = lowered(name);
            if (fn == "app") return leaf(EK::App, argument);
            if (fn == "app_contains") return leaf(EK::AppContains, argument);
            if (fn == "url_contains") return leaf(EK::UrlContains, argument);
            if (fn == "gesture_active") return leaf(EK::GestureActive, argument);
            if (fn == "key_down" || fn == "key_up") {
                auto key = parse_key_name(argument);
                if (auto* e = std::get_if<ParseError>(&key)) return fail(std::move(*e));
                return leaf(fn == "key_down" ? EK::KeyDown : EK::KeyUp, argument);
            }
            return fail(error(PK::UnknownAtom, name));
        }
        ++_at;
        if (equals_lower(name, "buttons.a")) return leaf(EK::ButtonA);
        if (equals_lower(name, "buttons.b")) return leaf(EK::ButtonB);
        if (equals_lower(name, "buttons.c")) return leaf(EK::ButtonC);
        return fail(error(PK::UnknownAtom, name));
    }

    const std::vector<Token>& _t;
    std::size_t _at = 0;
    std::size_t _nesting = 0;
    ParseError _error;
};

constexpr std::array<std::string_view, 14> token_names{"And", "Or",        "Not",       "LParen", "RParen",
                                                       "Ident", "StringLit", "NumberLit", "Gt",     "Lt",
                                                       "Ge",  "Le",        "EqEq",      "Ne"};
constexpr std::array<std::string_view, numeric_field_count> field_names{
    "position.x", "position.y", "position.z", "yaw", "pitch", "roll", "distance_to_mousefloor"};
constexpr std::array<std::string_view, numeric_field_count> field_debug{
    "PositionX", "PositionY", "PositionZ", "Yaw", "Pitch", "Roll", "DistanceToMousefloor"};
constexpr std::array<std::string_view, 6> op_debug{"Gt", "Lt", "Ge", "Le", "Eq", "Ne"};
constexpr std::array<std::string_view, input_channel_count> channel_names{
    "delta_yaw", "delta_pitch", "delta_roll", "delta_x", "delta_y", "delta_z", "delta_2d_x", "delta_2d_y"};
constexpr std::array<std::string_view, 3> direction_names{"below", "above", "both"};
constexpr std::array<std::string_view, 13> expr_names{"And",       "Or",         "Not",         "Compare", "ButtonA",
                                                      "ButtonB",   "ButtonC",    "App",         "AppContains",
                                                      "UrlContains", "GestureActive", "KeyDown", "KeyUp"};
constexpr std::array<std::string_view, 3> action_names{"Hold", "Tap", "Release"};

void append_debug(std::string& out, const ConditionExpr& e) {
    out += expr_names[static_cast<std::size_t>(e.kind)];
    switch (e.kind) {
    case EK::And:
    case EK::Or:
        out += '(';
        append_debug(out, *e.left);
        out += ", ";
        append_debug(out, *e.right);
        out += ')';
        return;
    case EK::Not:
        out += '(';
        append_debug(out, *e.left);
        out += ')';
        return;
    case EK::Compare:
        out += '(';
        out += field_debug[static_cast<std::size_t>(e.field)];
        out += ", ";
        out += op_debug[static_cast<std::size_t>(e.op)];
        out += ", ";
        out += debug_number(e.value);
        out += ')';
        return;
    case EK::ButtonA:
    case EK::ButtonB:
    case EK::ButtonC: return;
    default:
        out += '(';
        out += debug_quote(e.text);
        out += ')';
        return;
    }
}

}  // namespace

std::string debug_number(float v) {
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (std::isnan(v)) return "NaN";
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string out(buf, r.ptr);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case 0: out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                static constexpr char hex[] = "0123456789abcdef";
                out += "\\u{";
                if (c >= 0x10) out += hex[c >> 4];
                out += hex[c & 0xF];
                out += '}';
            } else {
                out += ch;
            }
        }
    }
    return out + "\"";
}

std::string Token::debug() const {
    std::string out(token_names[static_cast<std::size_t>(kind)]);
    if (kind != TK::Ident && kind != TK::StringLit && kind != TK::NumberLit) return out;
    out += '(';
    out += kind == TK::NumberLit ? debug_number(number) : debug_quote(text);
    out += ')';
    return out;
}

std::variant<std::vector<Token>, ParseError> tokenize(std::string_view text) {
    std::vector<Token> out;
    std::size_t i = 0;
    const auto simple = [&](TK k, std::size_t length) {
        out.push_back(Token{k, {}, 0});
        i += length;
    };
    while (i < text.size()) {
        const char c = text[i];
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
        } else if (c == '(') {
            simple(TK::LParen, 1);
        } else if (c == ')') {
            simple(TK::RParen, 1);
        } else if (c == '>') {
            next == '=' ? simple(TK::Ge, 2) : simple(TK::Gt, 1);
        } else if (c == '<') {
            next == '=' ? simple(TK::Le, 2) : simple(TK::Lt, 1);
        } else if (c == '=') {
            if (next != '=') return error(PK::UnexpectedToken, "= (did you mean ==?)");
            simple(TK::EqEq, 2);
        } else if (c == '!') {
            if (next != '=') return error(PK::UnexpectedToken, "! (did you mean !=?)");
            simple(TK::Ne, 2);
        } else if (c == '"') {
            const auto close = text.find('"', i + 1);
            if (close == std::string_view::npos) return error(PK::InvalidString, "unterminated string");
            out.push_back(Token{TK::StringLit, std::string(text.substr(i + 1, close - i - 1)), 0});
            i = close + 1;
        } else if (is_digit(c) || c == '.' || (c == '-' && (is_digit(next) || next == '.'))) {
            std::size_t end = i + 1;
            while (end < text.size() && (is_digit(text[end]) || text[end] == '.')) ++end;
            const auto run = text.substr(i, end - i);
            const auto v = number_of(run);
            if (!v) return error(PK::InvalidString, "invalid number: " + std::string(run));
            out.push_back(Token{TK::NumberLit, {}, *v});
            i = end;
        } else {
            std::size_t end = i;
            while (end < text.size()) {
                const auto [ch, length] = char_at(text, end);
                if (!ident_char(ch)) break;
                end += length;
            }
            if (end == i) return error(PK::UnexpectedToken, std::string(text.substr(i, char_at(text, i).second)));
            const auto run = text.substr(i, end - i);
            if (equals_lower(run, "and")) out.push_back(Token{TK::And, {}, 0});
            else if (equals_lower(run, "or")) out.push_back(Token{TK::Or, {}, 0});
            else if (equals_lower(run, "not")) out.push_back(Token{TK::Not, {}, 0});
            else out.push_back(Token{TK::Ident, std::string(run), 0});
            i = end;
        }
    }
    return out;
}

ConditionExpr::ConditionExpr(const ConditionExpr& o)
    : kind(o.kind),
      left(o.left ? std::make_unique<ConditionExpr>(*o.left) : nullptr),
      right(o.right ? std::make_unique<ConditionExpr>(*o.right) : nullptr),
      field(o.field),
      op(o.op),
      value(o.value),
      text(o.text),
      program(o.program) {}

ConditionExpr& ConditionExpr::operator=(const ConditionExpr& o) {
    if (this != &o) *this = ConditionExpr(o);
    return *this;
}

bool ConditionExpr::operator==(const ConditionExpr& o) const {
    if (kind != o.kind) return false;
    switch (kind) {
    case EK::And:
    case EK::Or: return *left == *o.left && *right == *o.right;
    case EK::Not: return *left == *o.left;
    case EK::Compare: return field == o.field && op == o.op && (value == o.value || (value != value && o.value != o.value));
    case EK::ButtonA:
    case EK::ButtonB:
    case EK::ButtonC: return true;
    default: return text == o.text;
    }
}

std::string ConditionExpr::debug() const {
    std::string out;
    append_debug(out, *this);
    return out;
}

std::string DslAction::debug() const {
    return std::string(action_names[static_cast<std::size_t>(kind)]) + "(" + debug_text(key) + ")";
}

std::variant<ConditionExpr, ParseError> parse_condition(std::string_view text) {
    auto tokens = tokenize(text);
    if (auto* e = std::get_if<ParseError>(&tokens)) return std::move(*e);
    const auto& list = std::get<std::vector<Token>>(tokens);
    if (list.empty()) return error(PK::UnexpectedEnd);
    auto parsed = Parser(list).run();
    if (auto* e = std::get_if<ConditionExpr>(&parsed)) e->program = compile_program(*e);
    return parsed;
}

std::variant<DslAction, ParseError> parse_action(std::string_view text) {
    const auto s = strip_unicode_space(text);
    const auto open = s.find('(');
    const auto close = s.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close <= open)
        return error(PK::UnknownAction, std::string(s));
    auto key = parse_key_name(s.substr(open + 1, close - open - 1));
    if (auto* e = std::get_if<ParseError>(&key)) return std::move(*e);
    const auto name = lowered(s.substr(0, open));
    DslAction action{ActionKind::Tap, std::get<DslKey>(key)};
    if (name == "hold") action.kind = ActionKind::Hold;
    else if (name == "tap") action.kind = ActionKind::Tap;
    else if (name == "release") action.kind = ActionKind::Release;
    else return error(PK::UnknownAction, name);
    return action;
}

std::variant<InputChannel, ParseError> parse_input_channel(std::string_view text) {
    const auto s = strip_unicode_space(text);
    for (std::size_t k = 0; k < channel_names.size(); ++k)
        if (equals_lower(s, channel_names[k])) return static_cast<InputChannel>(k);
    return error(PK::UnknownChannel, std::string(text));
}

std::optional<NumericField> parse_numeric_field(std::string_view name) {
    for (std::size_t k = 0; k < field_names.size(); ++k)
        if (equals_lower(name, field_names[k])) return static_cast<NumericField>(k);
    return std::nullopt;
}

std::variant<OutputChannel, ParseError> parse_output_channel(std::string_view text) {
    const auto s = lowered(strip_unicode_space(text));
    constexpr std::array<std::string_view, 4> names{"mouse_x", "mouse_y", "scroll_x", "scroll_y"};
    for (std::size_t k = 0; k < names.size(); ++k)
        if (s == names[k]) return OutputChannel{static_cast<OutputChannel::Kind>(k), {}, {}};
    auto action = parse_action(s);
    if (auto* e = std::get_if<ParseError>(&action)) return std::move(*e);
    return OutputChannel{OutputChannel::Kind::Action, std::get<DslAction>(action), {}};
}

std::variant<TriggerDirection, ParseError> parse_trigger_direction(std::string_view text) {
    const auto s = strip_unicode_space(text);
    for (std::size_t k = 0; k < direction_names.size(); ++k)
        if (equals_lower(s, direction_names[k])) return static_cast<TriggerDirection>(k);
    return error(PK::UnknownChannel, "unknown trigger direction: " + std::string(text));
}

std::string_view name_of(NumericField field) noexcept { return field_names[static_cast<std::size_t>(field)]; }
std::string_view name_of(InputChannel channel) noexcept { return channel_names[static_cast<std::size_t>(channel)]; }
std::string_view name_of(TriggerDirection direction) noexcept {
    return direction_names[static_cast<std::size_t>(direction)];
}

}  // namespace device_manager::hid::dsl
