#include "hid/dsl/condition_parser.hpp"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "hid/dsl/condition_eval.hpp"

namespace {

namespace dsl = device_manager::hid::dsl;

struct Case {
    std::string text;
    std::string expected;
};

std::string tokens_of(std::string_view text) {
    const auto r = dsl::tokenize(text);
    if (const auto* e = std::get_if<dsl::ParseError>(&r)) return "error: " + e->display();
    std::string out;
    for (const auto& t : std::get<std::vector<dsl::Token>>(r)) out += (out.empty() ? "" : " ") + t.debug();
    return out;
}

std::string condition_of(std::string_view text) {
    const auto r = dsl::parse_condition(text);
    if (const auto* e = std::get_if<dsl::ParseError>(&r)) return "error: " + e->display();
    return std::get<dsl::ConditionExpr>(r).debug();
}

template <class T>
std::string shown(const std::variant<T, dsl::ParseError>& r) {
    if (const auto* e = std::get_if<dsl::ParseError>(&r)) return "error: " + e->display();
    if constexpr (std::is_same_v<T, dsl::DslAction>) return std::get<T>(r).debug();
    else return std::to_string(static_cast<int>(std::get<T>(r)));
}

std::string output_of(std::string_view text) {
    const auto r = dsl::parse_output_channel(text);
    if (const auto* e = std::get_if<dsl::ParseError>(&r)) return "error: " + e->display();
    const auto& o = std::get<dsl::OutputChannel>(r);
    constexpr const char* names[] = {"MouseX", "MouseY", "ScrollX", "ScrollY"};
    if (o.kind == dsl::OutputChannel::Kind::Action) return "Action(" + o.action.debug() + ")";
    return names[static_cast<int>(o.kind)];
}

TEST(GestureTokens, TokensAndTheirDebugForms) {
    const Case cases[] = {
        {"pitch > -53", "Ident(\"pitch\") Gt NumberLit(-53.0)"},
        {"pitch>-53", "Ident(\"pitch\") Gt NumberLit(-53.0)"},
        {"a >= 1 <= 2 < .5 == 5. != 0", "Ident(\"a\") Ge NumberLit(1.0) Le NumberLit(2.0) Lt NumberLit(0.5) EqEq "
                                         "NumberLit(5.0) Ne NumberLit(0.0)"},
        {"and Or NOT ()", "And Or Not LParen RParen"},
        {"\"a\\\"b", "StringLit(\"a\\\\\") Ident(\"b\")"},
        {"\"tab\there\"", "StringLit(\"tab\\there\")"},
        {"1e5", "NumberLit(1.0) Ident(\"e5\")"},
        {"0.1", "NumberLit(0.1)"},
        {"Größe_2.x", "Ident(\"Größe_2.x\")"},
        {std::string(400, '9'), "NumberLit(inf)"},
        {"-" + std::string(400, '9'), "NumberLit(-inf)"},
        {"0." + std::string(400, '0') + "1", "NumberLit(0.0)"},
        {"- 5", "error: unexpected token: -"},
        {"-", "error: unexpected token: -"},
        {"+", "error: unexpected token: +"},
        {"&", "error: unexpected token: &"},
        {"|", "error: unexpected token: |"},
        {"'", "error: unexpected token: '"},
        {"=", "error: unexpected token: = (did you mean ==?)"},
        {"a ! b", "error: unexpected token: ! (did you mean !=?)"},
        {"1.2.3", "error: invalid string literal: invalid number: 1.2.3"},
        {".", "error: invalid string literal: invalid number: ."},
        {"-.", "error: invalid string literal: invalid number: -."},
        {"\"open", "error: invalid string literal: unterminated string"},
        {"", ""},
        {" \t\r\n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tokens_of(c.text), c.expected) << c.text;
}

TEST(GestureTokens, ANulByteStaysInsideALiteralAndIsEscapedInTheDebugForm) {
    EXPECT_EQ(tokens_of(std::string("\"a\0b\x01\"", 6)), "StringLit(\"a\\0b\\u{1}\")");
    EXPECT_EQ(condition_of(std::string("app(\"a\0b\")", 10)), "App(\"a\\0b\")");
}

TEST(GestureConditions, TreesAndErrors) {
    const Case cases[] = {
        {"Buttons.A and not BUTTONS.B", "And(ButtonA, Not(ButtonB))"},
        {"buttons.a OR buttons.b AND buttons.c", "Or(ButtonA, And(ButtonB, ButtonC))"},
        {"(buttons.a OR buttons.b) AND buttons.c", "And(Or(ButtonA, ButtonB), ButtonC)"},
        {"buttons.a OR buttons.b OR buttons.c", "Or(Or(ButtonA, ButtonB), ButtonC)"},
        {"NOT NOT buttons.c", "Not(Not(ButtonC))"},
        {"pitch > -53", "Compare(Pitch, Gt, -53.0)"},
        {"POSITION.Z <= 0.25 and distance_to_mousefloor != 1", "And(Compare(PositionZ, Le, 0.25), "
                                                               "Compare(DistanceToMousefloor, Ne, 1.0))"},
        {"APP_CONTAINS(\"Blender\") or app(\"x\")", "Or(AppContains(\"Blender\"), App(\"x\"))"},
        {"url_contains(\"cad\") AND gesture_active(\"Pan\")", "And(UrlContains(\"cad\"), GestureActive(\"Pan\"))"},
        {"key_down(\"SHIFT\") AND key_up(\"a\")", "And(KeyDown(\"SHIFT\"), KeyUp(\"a\"))"},
        {"", "error: unexpected end of expression"},
        {"   ", "error: unexpected end of expression"},
        {"buttons.a AND", "error: unexpected end of expression"},
        {"NOT", "error: unexpected end of expression"},
        {"(", "error: unexpected end of expression"},
        {"(buttons.a", "error: unmatched parenthesis"},
        {"()", "error: unexpected token: RParen"},
        {"buttons.a )", "error: trailing tokens: RParen"},
        {"buttons.a buttons.b", "error: trailing tokens: Ident(\"buttons.b\")"},
        {"buttons.a 5 (", "error: trailing tokens: NumberLit(5.0), LParen"},
        {"5", "error: unexpected token: NumberLit(5.0)"},
        {"0 < yaw", "error: unexpected token: NumberLit(0.0)"},
        {"yaw", "error: unexpected end of expression"},
        {"yaw >", "error: unexpected end of expression"},
        {"yaw 5", "error: unexpected token: expected comparison operator after 'yaw', got NumberLit(5.0)"},
        {"yaw > x", "error: unexpected token: expected number after 'yaw' operator, got Ident(\"x\")"},
        {"Pitch >= buttons.a", "error: unexpected token: expected number after 'Pitch' operator, got "
                               "Ident(\"buttons.a\")"},
        {"key_down(\"ctrl\")", "error: unknown key: ctrl"},
        {"app_contains(Blender)", "error: unknown condition: app_contains"},
        {"app_contains", "error: unknown condition: app_contains"},
        {"buttons.d", "error: unknown condition: buttons.d"},
        {"Frob(\"x\")", "error: unknown condition: Frob"},
        {"größe", "error: unknown condition: größe"},
        {"yaw == 1.2.3", "error: invalid string literal: invalid number: 1.2.3"},
        {"app(\"open", "error: invalid string literal: unterminated string"},
    };
    for (const auto& c : cases) EXPECT_EQ(condition_of(c.text), c.expected) << c.text;
}

TEST(GestureConditions, NestingIsBoundedWhateverBuildsIt) {
    const auto nested = [](std::size_t n, const std::string& open, const std::string& close) {
        std::string s;
        for (std::size_t k = 0; k < n; ++k) s += open;
        s += "buttons.a";
        for (std::size_t k = 0; k < n; ++k) s += close;
        return s;
    };
    const auto chain = [](std::size_t atoms) {
        std::string s = "buttons.a";
        for (std::size_t k = 1; k < atoms; ++k) s += " AND buttons.b";
        return s;
    };
    const std::string too_deep = "error: unexpected token: condition nested too deeply (more than 256 levels)";
    EXPECT_EQ(condition_of(nested(256, "(", ")")), "ButtonA");
    EXPECT_EQ(condition_of(nested(255, "NOT ", "")).substr(0, 4), "Not(");
    EXPECT_EQ(condition_of(chain(257)).substr(0, 4), "And(");
    for (const std::size_t n : {257u, 300u, 100000u}) {
        EXPECT_EQ(condition_of(nested(n, "(", ")")), too_deep) << n;
        EXPECT_EQ(condition_of(nested(n, "NOT ", "")), too_deep) << n;
        EXPECT_EQ(condition_of(chain(n + 1)), too_deep) << n;
        EXPECT_EQ(condition_of(nested(n, "(", "")), too_deep) << n;
    }
    // A deep but allowed tree evaluates and is copied and destroyed safely.
    auto parsed = dsl::parse_condition(chain(257));
    const auto copy = std::get<dsl::ConditionExpr>(parsed);
    dsl::DslConditionContext context;
    context.button_a = context.button_b = true;
    EXPECT_TRUE(dsl::evaluate(copy, context));
}

TEST(GestureConditions, AMegabyteChainIsRefusedWithoutACrash) {
    std::string s = "(";
    while (s.size() < (1u << 20)) s += "buttons.a OR ";
    s += "buttons.b)";
    // 80,000 ORs in one chain: the chain is too deep, refused without a crash.
    EXPECT_EQ(condition_of(s), "error: unexpected token: condition nested too deeply (more than 256 levels)");
}

TEST(GestureActions, ActionsAndTheirErrors) {
    const Case cases[] = {
        {"tap(z)", "Tap(Key(Unicode('z')))"},
        {"tap(Z)", "Tap(Key(Unicode('Z')))"},
        {"hold( LControl )", "Hold(Key(LControl))"},
        {"Hold(Shift)", "Hold(Key(Shift))"},
        {"HOLD(shift)", "Hold(Key(Shift))"},
        {"\u00a0release(mouse_middle) \u2003", "Release(MouseMiddle)"},
        {"tap(Space) trailing", "Tap(Key(Space))"},
        {"hold (Shift)", "error: unknown action: hold "},
        {"tap()", "error: unknown key: "},
        {"press(ctrl)", "error: unknown key: ctrl"},
        {"Press(Shift)", "error: unknown action: press"},
        {"tap(a)(b)", "error: unknown key: a)(b"},
        {"tap", "error: unknown action: tap"},
        {" tap) (", "error: unknown action: tap) ("},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(dsl::parse_action(c.text)), c.expected) << c.text;
}

TEST(GestureChannels, InputOutputAndDirections) {
    EXPECT_EQ(shown(dsl::parse_input_channel("delta_2d_y")), "7");
    EXPECT_EQ(shown(dsl::parse_input_channel(" Delta_Yaw\u3000")), "0");
    EXPECT_EQ(shown(dsl::parse_input_channel(" delta_w ")), "error: unknown channel:  delta_w ");

    const Case outputs[] = {
        {" Mouse_X ", "MouseX"},
        {"scroll_y", "ScrollY"},
        {"Tap(Q)", "Action(Tap(Key(Unicode('q'))))"},
        {"hold(RightArrow)", "Action(Hold(Key(RightArrow)))"},
        {"mouse_z", "error: unknown action: mouse_z"},
        {"Hold(Ctrl)", "error: unknown key: ctrl"},
    };
    for (const auto& c : outputs) EXPECT_EQ(output_of(c.text), c.expected) << c.text;

    EXPECT_EQ(shown(dsl::parse_trigger_direction("ABOVE")), "1");
    EXPECT_EQ(shown(dsl::parse_trigger_direction(" both ")), "2");
    EXPECT_EQ(shown(dsl::parse_trigger_direction("sideways")),
              "error: unknown channel: unknown trigger direction: sideways");

    EXPECT_EQ(dsl::parse_numeric_field("Distance_To_Mousefloor"), dsl::NumericField::DistanceToMousefloor);
    EXPECT_EQ(dsl::parse_numeric_field(""), std::nullopt);
    EXPECT_EQ(dsl::parse_numeric_field(" yaw"), std::nullopt);
}

bool holds(std::string_view condition, const dsl::DslConditionContext& context) {
    const auto r = dsl::parse_condition(condition);
    EXPECT_TRUE(std::holds_alternative<dsl::ConditionExpr>(r)) << condition;
    return std::holds_alternative<dsl::ConditionExpr>(r) && dsl::evaluate(std::get<dsl::ConditionExpr>(r), context);
}

TEST(GestureEvaluation, AtomsOnSmallContexts) {
    dsl::DslConditionContext blender;
    blender.app_name = "Blender";
    blender.url = "https://CAD.onshape.com/documents";
    blender.active_gestures = {"Pan", "Move"};
    blender.held_keys = {"Shift"};
    blender.values = {0.1f, 0.2f, 0.3f, 10, -60, 5, 0.01f};
    blender.button_b = true;
    dsl::DslConditionContext empty;

    const std::pair<const char*, bool> cases[] = {
        {"app_contains(\"blender\")", true},
        {"app(\"BLENDER\")", true},
        {"app(\"Blend\")", false},
        {"app_contains(\"Blend\")", true},
        {"app_contains(\"\")", true},
        {"url_contains(\"cad.ONSHAPE\")", true},
        {"url_contains(\"sketchup\")", false},
        {"gesture_active(\"pan\")", true},
        {"gesture_active(\"move\")", true},
        {"gesture_active(\"Zoom\")", false},
        {"key_down(\"SHIFT\")", true},
        {"key_up(\"shift\")", false},
        {"key_up(\"a\")", true},
        {"buttons.a", false},
        {"buttons.b AND NOT buttons.c", true},
        {"buttons.a OR buttons.b", true},
        {"pitch < -53 AND yaw >= 10 AND yaw <= 10 AND roll > 4.9", true},
        {"position.x == 0.1", true},
        {"position.y == 0.2 AND position.z != 0.3", false},
        {"distance_to_mousefloor > 0.0", true},
    };
    for (const auto& [condition, expected] : cases) EXPECT_EQ(holds(condition, blender), expected) << condition;

    EXPECT_TRUE(holds("app_contains(\"\")", empty));
    EXPECT_TRUE(holds("url_contains(\"\")", empty));
    EXPECT_FALSE(holds("app_contains(\"a\")", empty));
    EXPECT_FALSE(holds("app(\"a\")", empty));
    EXPECT_TRUE(holds("app(\"\")", empty));
}

TEST(GestureEvaluation, ComparisonsAreExactSinglePrecision) {
    dsl::DslConditionContext c;
    c.values[3] = 0.1f;
    EXPECT_TRUE(holds("yaw == 0.1", c));
    c.values[3] = static_cast<float>(std::nextafter(0.1f, 1.0f));
    EXPECT_FALSE(holds("yaw == 0.1", c));
    c.values[3] = std::numeric_limits<float>::quiet_NaN();
    for (const char* op : {">", "<", ">=", "<=", "=="}) EXPECT_FALSE(holds(std::string("yaw ") + op + " 0", c)) << op;
    EXPECT_TRUE(holds("yaw != 0", c));
    c.values[3] = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(holds("yaw > " + std::string(60, '9'), c));
    EXPECT_TRUE(holds("yaw == " + std::string(60, '9'), c));
}

// Random conditions over every kind of atom, NOT, parentheses and unbracketed
// chains, so that precedence mixes the operators too.
std::string random_condition(std::mt19937& random, int depth) {
    static const char* const atoms[] = {
        "buttons.a", "buttons.b", "buttons.c", "pitch > -53", "yaw <= 10", "roll == 5", "position.x != 0.1",
        "distance_to_mousefloor >= 0", "app(\"blender\")", "app_contains(\"END\")", "url_contains(\"onshape\")",
        "gesture_active(\"pan\")", "key_down(\"shift\")", "key_up(\"A\")",
    };
    if (depth == 0 || random() % 4 == 0) return atoms[random() % std::size(atoms)];
    const auto sub = [&] { return random_condition(random, depth - 1); };
    switch (random() % 4) {
    case 0: return "(" + sub() + " AND " + sub() + ")";
    case 1: return "(" + sub() + " OR " + sub() + ")";
    case 2: return "NOT " + sub();
    default: return sub() + " OR " + sub() + " AND " + sub();
    }
}

TEST(GestureEvaluation, ProgramsDecideAsTheTreeDoes) {
    std::vector<dsl::DslConditionContext> contexts;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int buttons = 0; buttons < 8; ++buttons)
        for (int kind = 0; kind < 2; ++kind) {
            dsl::DslConditionContext c;
            c.button_a = buttons & 1;
            c.button_b = buttons & 2;
            c.button_c = buttons & 4;
            if (kind == 0) {
                c.app_name = "Blender";
                c.url = "https://cad.onshape.com/";
                c.active_gestures = {"Pan"};
                c.held_keys = {"Shift"};
                c.values = {0.1f, 0, 0, 10, -60, 5, 0};
            } else {
                c.held_keys = {"a"};
                c.values = {nan, nan, nan, nan, nan, nan, nan};
            }
            contexts.push_back(c);
        }

    std::vector<std::string> conditions = {
        "NOT (buttons.a AND (buttons.b OR NOT buttons.c))",
        "(buttons.a OR buttons.b) AND (buttons.c OR NOT buttons.a)",
        "NOT NOT buttons.a",
        "buttons.a OR buttons.b AND buttons.c",
        "NOT (key_up(\"a\") OR yaw != 10)",
        "NOT (pitch > -53 OR pitch < -53 OR pitch >= 0 OR pitch <= 0 OR pitch == 0)",
    };
    std::mt19937 random(3);
    for (int k = 0; k < 400; ++k) conditions.push_back(random_condition(random, 5));

    for (const auto& text : conditions) {
        const auto r = dsl::parse_condition(text);
        ASSERT_TRUE(std::holds_alternative<dsl::ConditionExpr>(r)) << text;
        const auto& e = std::get<dsl::ConditionExpr>(r);
        ASSERT_NE(e.program, nullptr) << text;
        for (std::size_t c = 0; c < contexts.size(); ++c)
            EXPECT_EQ(dsl::evaluate(e, contexts[c]), dsl::evaluate_tree(e, contexts[c])) << text << " in context " << c;
    }
}

TEST(GestureEvaluation, FoldingHelpersFoldOnlyAscii) {
    EXPECT_TRUE(dsl::equals_ascii_nocase("ÀbC", "Àbc"));
    EXPECT_FALSE(dsl::equals_ascii_nocase("àbc", "Àbc"));
    EXPECT_TRUE(dsl::contains_ascii_nocase("Unity Editor 2022", "unity editor"));
    EXPECT_FALSE(dsl::contains_ascii_nocase("ab", "abc"));
    EXPECT_TRUE(dsl::contains_ascii_nocase("", ""));
}

}  // namespace
