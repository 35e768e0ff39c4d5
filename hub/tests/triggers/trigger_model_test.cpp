// The trigger records: their one JSON form, both readers' rules and
// messages, the trigger keys and condition-list equality.
#include "triggers/trigger_model.hpp"

#include <gtest/gtest.h>

namespace trigger_model_test {

namespace tr = device_manager::triggers;
using Json = device_manager::ordered_json;

enum class Rec { Trigger, Condition, Gesture };

struct Case {
    Rec rec;
    std::string in;
    std::string out;    // the text written back, when it reads
    std::string error;  // the message, when it does not
    bool text_only = false;  // a parsed value folds repeated keys
};

std::pair<std::string, std::string> through(Rec rec, const auto& input) {
    const auto answer = [](const auto& r) -> std::pair<std::string, std::string> {
        if (!r) return {"", r.error()};
        return {tr::to_text(*r), ""};
    };
    switch (rec) {
    case Rec::Trigger: return answer(tr::read_trigger(input));
    case Rec::Condition: return answer(tr::read_condition(input));
    case Rec::Gesture: break;
    }
    return answer(tr::read_gesture(input));
}

TEST(TriggerModel, RecordsReadAndWriteInTheirOneForm) {
    const std::string kinds = "expected one of `keyboard`, `vaveRodeButton`, `gesture`";
    const std::vector<Case> cases{
        {Rec::Trigger, R"({"accelerator":"Alt+C","type":"keyboard"})", R"({"type":"keyboard","accelerator":"Alt+C"})", ""},
        {Rec::Trigger, R"({"type":"gesture","gesture":{"kind":"multiTap","button":"c"}})",
         R"({"type":"gesture","gesture":{"kind":"multiTap","button":"c","count":2,"windowMs":350}})", ""},
        {Rec::Trigger, R"({"type":"gesture","gesture":{"kind":"multiTap","button":"c","count":3,"windowMs":500,"extra":true}})",
         R"({"type":"gesture","gesture":{"kind":"multiTap","button":"c","count":3,"windowMs":500}})", ""},
        {Rec::Trigger, R"({"type":"Keyboard","accelerator":"Alt+C"})", "", "unknown variant `Keyboard`, " + kinds},
        {Rec::Trigger, R"({"type":"keyboard"})", "", "missing field `accelerator`"},
        {Rec::Trigger, R"({"type":"keyboard","accelerator":""})", R"({"type":"keyboard","accelerator":""})", ""},
        {Rec::Trigger, R"({"type":"vaveRodeButton","button":"z"})", R"({"type":"vaveRodeButton","button":"z"})", ""},
        {Rec::Trigger, R"({})", "", "missing field `type`"},
        {Rec::Trigger, R"({"type":1})", "", "invalid type: found an integer, expected variant identifier"},
        {Rec::Trigger, R"({"type":null})", "", "invalid type: found null, expected variant identifier"},
        {Rec::Trigger, R"("keyboard")", "", "invalid type: found a string, expected internally tagged enum TriggerKind"},
        {Rec::Trigger, R"(null)", "", "invalid type: found null, expected internally tagged enum TriggerKind"},
        {Rec::Trigger, R"({"type":"keyboard","type":"keyboard","accelerator":"A"})", "", "duplicate field `type`", true},
        {Rec::Trigger, R"({"type":"keyboard","accelerator":"A","accelerator":"B"})", "", "duplicate field `accelerator`",
         true},
        {Rec::Trigger, R"({"type":"keyboard","accelerator":7})", "",
         "invalid type: found an integer, expected a string at `accelerator`"},
        {Rec::Trigger, R"({"type":"gesture","gesture":"multiTap"})", "",
         "invalid type: found a string, expected internally tagged enum GripGesture at `gesture`"},
        {Rec::Trigger, R"({"type":"gesture","gesture":{"kind":"doubleTap","button":"c"}})", "",
         "unknown variant `doubleTap`, expected `multiTap` at `gesture`"},
        {Rec::Gesture, R"({"kind":"multiTap","button":"c","count":-1})", "",
         "invalid value: -1, expected an unsigned 32-bit integer at `count`"},
        {Rec::Gesture, R"({"kind":"multiTap","button":"c","count":4294967296})", "",
         "invalid value: 4294967296, expected an unsigned 32-bit integer at `count`"},
        {Rec::Gesture, R"({"kind":"multiTap","button":"c","count":2.0})", "",
         "invalid type: found a number with fraction or exponent, expected an unsigned 32-bit integer at `count`"},
        {Rec::Gesture, R"({"kind":"multiTap","button":"c","count":1e3})", "",
         "invalid type: found a number with fraction or exponent, expected an unsigned 32-bit integer at `count`"},
        {Rec::Gesture, R"({"kind":"multiTap","button":"c","count":0})",
         R"({"kind":"multiTap","button":"c","count":0,"windowMs":350})", ""},
        {Rec::Gesture, R"({"kind":"multiTap","button":"c","count":4294967295,"windowMs":18446744073709551615})",
         R"({"kind":"multiTap","button":"c","count":4294967295,"windowMs":18446744073709551615})", ""},
        {Rec::Gesture, R"({"kind":"multiTap","button":"c","windowMs":18446744073709551616})", "",
         "invalid type: found a number with fraction or exponent, expected an unsigned 64-bit integer at `windowMs`"},
        {Rec::Condition, R"({"type":"requiresActiveSession","flag":"x"})", R"({"type":"requiresActiveSession"})", ""},
        {Rec::Condition, R"({"flag":"x","type":"requiresSafetyFlag"})", R"({"type":"requiresSafetyFlag","flag":"x"})", ""},
        {Rec::Condition, R"({"type":"requiresDeviceType","deviceType":"torvik3"})",
         R"({"type":"requiresDeviceType","deviceType":"torvik3"})", ""},
        {Rec::Condition, R"({"type":"requiresSafetyFlag","flag":"a","flag":"b"})", "", "duplicate field `flag`", true},
        {Rec::Condition, R"({"type":"requiresSession"})", "",
         "unknown variant `requiresSession`, expected one of `requiresFreeformSession`, `requiresSafetyFlag`, "
         "`requiresDeviceType`, `requiresActiveSession`"},
        {Rec::Condition, R"([1])", "", "invalid type: found an array, expected internally tagged enum TriggerCondition"},
    };
    for (const auto& c : cases) {
        const auto [text, error] = through(c.rec, std::string_view(c.in));
        EXPECT_EQ(text, c.out) << c.in;
        EXPECT_EQ(error, c.error) << c.in;
        if (!c.text_only) {
            const auto [vtext, verror] = through(c.rec, Json::parse(c.in));
            EXPECT_EQ(vtext, c.out) << "as a value: " << c.in;
            EXPECT_EQ(verror, c.error) << "as a value: " << c.in;
        }
        if (!c.out.empty()) {
            EXPECT_EQ(through(c.rec, std::string_view(c.out)).first, c.out) << "read again: " << c.in;
        }
    }
}

TEST(TriggerModel, TheTagMayFollowManyOtherKeys) {
    std::string text = "{";
    for (int k = 0; k < 10000; ++k) text += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
    text += R"("big":")" + std::string(1 << 20, 'x') + R"(","button":"c","type":"vaveRodeButton"})";
    const auto t = tr::read_trigger(std::string_view(text));
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(tr::to_text(*t), R"({"type":"vaveRodeButton","button":"c"})");
}

TEST(TriggerModel, StringsAreWrittenAsValidUtf8) {
    EXPECT_FALSE(tr::read_trigger(std::string_view("{\"type\":\"keyboard\",\"accelerator\":\"A\xff\"}")));
    const auto t = tr::read_trigger(std::string_view("{\"type\":\"keyboard\",\"accelerator\":\"A\\u0000\"}"));
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(std::get<tr::Keyboard>(*t).accelerator, std::string("A\0", 2));
    EXPECT_EQ(*tr::read_trigger(std::string_view(tr::to_text(*t))), *t);
    const auto written = tr::to_text(tr::TriggerKind{tr::Keyboard{"A\xff"}});
    EXPECT_EQ(written, "{\"type\":\"keyboard\",\"accelerator\":\"A\xef\xbf\xbd\"}");
    EXPECT_TRUE(tr::read_trigger(std::string_view(written)));
}

TEST(TriggerModel, TreesCarryTheSameValues) {
    const std::vector<tr::TriggerKind> all{tr::Keyboard{"Alt+C"}, tr::VaveRodeButton{"b"},
                                           tr::Gesture{tr::MultiTap{"c", 0, 18446744073709551615ull}}};
    for (const auto& t : all) {
        const auto v = tr::to_value(t);
        EXPECT_EQ(v, Json::parse(tr::to_text(t)));
        const auto back = tr::read_trigger(v);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, t);
    }
    const tr::Conditions conditions{tr::RequiresFreeformSession{}, tr::RequiresSafetyFlag{"f"},
                                    tr::RequiresDeviceType{"torvik3"}, tr::RequiresActiveSession{}};
    EXPECT_EQ(*tr::read_conditions(tr::to_value(conditions)), conditions);
    EXPECT_EQ(*tr::read_conditions(std::string_view(tr::to_text(conditions))), conditions);
    EXPECT_EQ(tr::read_conditions(Json::object()).error(), "invalid type: found an object, expected an array");
}

TEST(TriggerModel, TriggerKeysAndConditionListEquality) {
    EXPECT_EQ(tr::trigger_key(tr::Keyboard{"Alt+C"}), "kbd:Alt+C");
    EXPECT_EQ(tr::trigger_key(tr::VaveRodeButton{"c"}), "sgbtn:c");
    EXPECT_EQ(tr::trigger_key(tr::Gesture{tr::MultiTap{"c", 2, 350}}), "gesture:multiTap:c:2:350");
    EXPECT_NE(tr::trigger_key(tr::Keyboard{"Alt+C"}), tr::trigger_key(tr::Keyboard{"alt+c"}));

    using C = tr::Conditions;
    const tr::TriggerCondition ff = tr::RequiresFreeformSession{};
    EXPECT_EQ(C{}, C{});
    EXPECT_NE(C{ff}, (C{ff, ff}));
    EXPECT_NE(C{tr::RequiresSafetyFlag{"x"}}, C{tr::RequiresSafetyFlag{"X"}});
    EXPECT_NE((C{ff, tr::RequiresActiveSession{}}), (C{tr::RequiresActiveSession{}, ff}));
    EXPECT_EQ(C{tr::RequiresDeviceType{"torvik3"}}, C{tr::RequiresDeviceType{"torvik3"}});
}

TEST(TriggerModel, StatusesLeaveOutAnAbsentDetail) {
    EXPECT_EQ(tr::to_text(tr::BindingStatus{"default-clutch", "shortcuts", "gated", std::nullopt}),
              R"({"bindingId":"default-clutch","source":"shortcuts","state":"gated"})");
    EXPECT_EQ(tr::to_text(tr::BindingStatus{"b", "pie", "failed", "busy"}),
              R"({"bindingId":"b","source":"pie","state":"failed","detail":"busy"})");
}

}  // namespace trigger_model_test
