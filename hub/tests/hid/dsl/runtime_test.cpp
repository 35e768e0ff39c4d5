#include "hid/dsl/runtime.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "hid/dsl/loader.hpp"

namespace {

namespace dsl = device_manager::hid::dsl;
using Commands = std::vector<dsl::DslOutputCommand>;

std::vector<dsl::CompiledGesture> compiled(const std::string& text) {
    auto r = dsl::compile_gesture_file(text);
    EXPECT_TRUE(r.ok()) << (r.messages.empty() ? "" : r.messages[0]);
    return std::move(r.gestures);
}

std::string shown(const Commands& commands) {
    std::string out;
    for (const auto& c : commands) out += (out.empty() ? "" : " ") + dsl::debug_text(c);
    return out;
}

dsl::DslDeltas delta(dsl::InputChannel channel, float v) {
    dsl::DslDeltas d{};
    d[static_cast<std::size_t>(channel)] = v;
    return d;
}

// One gesture "g" active from the first frame (trigger buttons.a).
class OneGesture {
public:
    explicit OneGesture(const std::string& members)
        : runtime(compiled(R"~({"gestures": [{"name": "g", "trigger": "buttons.a", )~" + members + "}]}")) {
        context.button_a = true;
    }
    // The step's commands for one frame.
    std::string frame(const dsl::DslDeltas& deltas = {}) {
        Commands commands;
        runtime.step(context, deltas, {0.1f, 0.2f, 0.3f}, commands);
        return shown(commands);
    }
    dsl::DslGestureRuntime runtime;
    dsl::DslConditionContext context;
};

constexpr auto DX = dsl::InputChannel::DeltaX;

TEST(GestureRuntime, PointerStepsKeepTheirFraction) {
    OneGesture g(R"~("mappings": [{"input": "delta_x", "output": "mouse_x", "scale": 6.0}])~");
    EXPECT_EQ(g.frame(delta(DX, 0.25f)), "MoveMouse(1, 0)");
    EXPECT_EQ(g.runtime.active()[0].mouse_remainder_x, 0.5f);
    EXPECT_EQ(g.frame(delta(DX, 0.25f)), "MoveMouse(2, 0)");
    EXPECT_EQ(g.runtime.active()[0].mouse_remainder_x, 0.0f);

    OneGesture n(R"~("mappings": [{"input": "delta_y", "output": "mouse_y", "scale": -0.75}])~");
    EXPECT_EQ(n.frame(delta(dsl::InputChannel::DeltaY, 1)), "");
    EXPECT_EQ(n.frame(delta(dsl::InputChannel::DeltaY, 1)), "MoveMouse(0, -1)");
    EXPECT_EQ(n.runtime.active()[0].mouse_remainder_y, -0.5f);

    OneGesture c(R"~("mappings": [{"input": "delta_x", "output": "mouse_x", "scale": 3},
                                 {"input": "delta_y", "output": "mouse_x", "scale": -3}])~");
    dsl::DslDeltas both{};
    both[3] = 1;
    both[4] = 1;
    EXPECT_EQ(c.frame(both), "");
}

TEST(GestureRuntime, PointerStepsBeyondTheLastFraction) {
    // From 2^23 on a float has no fraction: the step takes the saturating path.
    OneGesture g(R"~("mappings": [{"input": "delta_x", "output": "mouse_x"}, {"input": "delta_y", "output": "scroll_y"}])~");
    const auto DY = dsl::InputChannel::DeltaY;
    EXPECT_EQ(g.frame(delta(DX, 8388607.5f)), "MoveMouse(8388607, 0)");
    EXPECT_EQ(g.runtime.active()[0].mouse_remainder_x, 0.5f);
    EXPECT_EQ(g.frame(delta(DX, 8388608.0f)), "MoveMouse(8388608, 0)");
    EXPECT_EQ(g.runtime.active()[0].mouse_remainder_x, 0.0f);
    EXPECT_EQ(g.frame(delta(DX, -8388607.5f)), "MoveMouse(-8388607, 0)");
    EXPECT_EQ(g.runtime.active()[0].mouse_remainder_x, -0.5f);
    EXPECT_EQ(g.frame(delta(DY, -8388609.0f)), "Scroll(-8388609, 1)");
    EXPECT_EQ(g.frame(delta(DY, 0.75f)), "");
    EXPECT_EQ(g.runtime.active()[0].scroll_remainder_y, 0.75f);
}

TEST(GestureRuntime, PointerAndScrollPulses) {
    OneGesture p(R"~("mappings": [{"input": "delta_x", "output": "mouse_x", "pulse": true, "spacing": 50,
                                  "pulse_strength": 0.3}])~");
    EXPECT_EQ(p.frame(delta(DX, 120)), "MoveMouse(120, 0) Pulse(\"g\", 0.3, 10.0) Pulse(\"g\", 0.3, 10.0)");
    EXPECT_EQ(p.runtime.active()[0].mouse_pulse_count, 20u);

    OneGesture s(R"~("mappings": [{"input": "delta_y", "output": "scroll_y", "pulse": true, "spacing": 2}])~");
    const auto dy = dsl::InputChannel::DeltaY;
    EXPECT_EQ(s.frame(delta(dy, 7)), "Scroll(7, 1)");
    EXPECT_EQ(s.frame(delta(dy, 0.5f)), "");
    EXPECT_EQ(s.frame(delta(dy, 1)), "Scroll(1, 1) Pulse(\"g\", 1.0, 10.0)");
    EXPECT_EQ(s.frame(delta(dy, -300)), "Scroll(-299, 1)");
    EXPECT_EQ(s.frame(delta(dy, 1.5f)), "Scroll(1, 1) Pulse(\"g\", 1.0, 10.0)");

    // Pointer before scroll, both before actions.
    OneGesture order(R"~("mappings": [{"input": "delta_x", "output": "tap(a)"}, {"input": "delta_x", "output": "scroll_x"},
                                     {"input": "delta_x", "output": "mouse_y"}])~");
    EXPECT_EQ(order.frame(delta(DX, 1)),
              "MoveMouse(0, 1) Scroll(1, 0) KeyPress(Unicode('a')) KeyRelease(Unicode('a'))");
}

TEST(GestureRuntime, PulsesAreCappedPerOutputAndFrame) {
    OneGesture p(R"~("mappings": [{"input": "delta_x", "output": "mouse_x", "scale": 1e30, "pulse": true, "spacing": 1},
                                 {"input": "delta_x", "output": "tap(a)", "scale": 1e30, "pulse": true, "spacing": 1}])~");
    Commands commands;
    p.runtime.step(p.context, delta(DX, 1), {}, commands);
    std::size_t pulses = 0;
    for (const auto& c : commands) pulses += std::holds_alternative<dsl::command::Pulse>(c);
    EXPECT_EQ(pulses, 2 * dsl::max_pulses_per_frame);
    EXPECT_EQ(std::get<dsl::command::MoveMouse>(commands[0]).dx, std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(p.runtime.active()[0].mouse_pulse_count, 0u);
}

TEST(GestureRuntime, NonFiniteDeltasDoNotStallOrFlood) {
    OneGesture g(R"~("mappings": [{"input": "delta_x", "output": "mouse_x"}, {"input": "delta_x", "output": "tap(a)"}])~");
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(g.frame(delta(DX, nan)), "");
    EXPECT_EQ(g.frame(delta(DX, 1.5f)), "MoveMouse(1, 0) KeyPress(Unicode('a')) KeyRelease(Unicode('a'))");
    EXPECT_EQ(g.frame(delta(DX, -inf)), "MoveMouse(-2147483648, 0) KeyPress(Unicode('a')) KeyRelease(Unicode('a'))");
    EXPECT_EQ(g.frame(delta(DX, 0)), "");
    EXPECT_EQ(g.frame(delta(DX, 1)), "MoveMouse(1, 0) KeyPress(Unicode('a')) KeyRelease(Unicode('a'))");
}

TEST(GestureRuntime, ActionMappingsActOncePerFrame) {
    const auto tap = [](const char* key) {
        return std::string("KeyPress(") + key + ") KeyRelease(" + key + ")";
    };
    OneGesture g(R"~("mappings": [{"input": "delta_x", "output": "tap(RightArrow)", "output_negative": ["tap(LeftArrow)"]}])~");
    EXPECT_EQ(g.frame(delta(DX, 3)), tap("RightArrow"));
    EXPECT_EQ(g.frame(delta(DX, -3.5f)), tap("LeftArrow"));
    EXPECT_EQ(g.runtime.active()[0].action_steps[0], -0.5f);
    OneGesture plain(R"~("mappings": [{"input": "delta_x", "output": "tap(RightArrow)"}])~");
    EXPECT_EQ(plain.frame(delta(DX, -1)), tap("RightArrow"));

    OneGesture pulsed(R"~("mappings": [{"input": "delta_x", "output": "hold(a)", "pulse": true, "spacing": 2,
                                       "pulse_strength": 0.5, "pulse_duration": 3}])~");
    EXPECT_EQ(pulsed.frame(delta(DX, 5)), "KeyPress(Unicode('a')) Pulse(\"g\", 0.5, 3.0) Pulse(\"g\", 0.5, 3.0)");
    EXPECT_EQ(pulsed.frame(delta(DX, 1)), "KeyPress(Unicode('a')) Pulse(\"g\", 0.5, 3.0)");
}

TEST(GestureRuntime, ThresholdTriggersFireOnCrossings) {
    const auto yaw = dsl::InputChannel::DeltaYaw;
    const float ten_degrees = 10.0f / 57.29578f;
    const std::pair<const char*, const char*> cases[] = {
        // Accumulated yaw per frame: 10 20 35 45 25 15 40
        {"below", "- - F - - - F"},
        {"above", "- - - - F - -"},
        {"both", "- - F - F - F"},
    };
    for (const auto& [direction, expected] : cases) {
        OneGesture g(std::string(R"~("triggers": [{"input": "delta_yaw", "threshold": 30, "output": "tap(a)", "direction": ")~") +
                     direction + "\"}]");
        std::string fired;
        for (const float step : {1.0f, 1.0f, 1.5f, 1.0f, -2.0f, -1.0f, 2.5f}) {
            const auto c = g.frame(delta(yaw, step * ten_degrees));
            fired += (fired.empty() ? "" : " ") + std::string(c.empty() ? "-" : "F");
        }
        EXPECT_EQ(fired, expected) << direction;
    }

    OneGesture field(R"~("triggers": [{"input": "pitch", "threshold": 10, "output": "tap(a)", "pulse": true}])~");
    field.context.values[4] = 20;
    EXPECT_EQ(field.frame(), "");
    field.context.values[4] = 5;
    EXPECT_EQ(field.frame(), "");
    field.context.values[4] = 11;
    EXPECT_EQ(field.frame(), "KeyPress(Unicode('a')) KeyRelease(Unicode('a')) Pulse(\"g\", 1.0, 10.0)");
}

TEST(GestureRuntime, EndingReleasesWhatTheStartHeld) {
    OneGesture g(R"~("end_condition": "NOT buttons.a", "start": ["hold(Shift)", "hold(mouse_middle)"],
                    "end": ["tap(Space)"], "forces": {"type": "spring", "stiffness": 1})~");
    EXPECT_EQ(g.frame(), "KeyPress(Shift) ButtonPress(Middle) AddForces(\"g\", [Spring { stiffness: 1.0, damping: 0.0 }], "
                         "(0.1, 0.2, 0.3))");
    EXPECT_EQ(g.frame(), "");
    g.context.button_a = false;
    EXPECT_EQ(g.frame(), "KeyPress(Space) KeyRelease(Space) KeyRelease(Shift) ButtonRelease(Middle) RemoveForces(\"g\")");

    OneGesture undone(R"~("start": ["hold(Shift)", "release(Shift)"])~");
    EXPECT_EQ(undone.frame(), "KeyPress(Shift) KeyRelease(Shift)");
    undone.context.button_a = false;
    EXPECT_EQ(undone.frame(), "");

    OneGesture twice(R"~("start": ["hold(Shift)", "tap(b)", "hold(Shift)"])~");
    (void)twice.frame();
    twice.context.button_a = false;
    EXPECT_EQ(twice.frame(), "KeyRelease(Shift) KeyRelease(Shift)");
}

TEST(GestureRuntime, ReloadEndsEveryActiveGestureFirstStartedFirst) {
    dsl::DslGestureRuntime runtime(compiled(R"~({"gestures": [
        {"name": "late", "priority": 1, "trigger": "buttons.b", "start": ["hold(b)"]},
        {"name": "early", "trigger": "buttons.a", "start": ["hold(a)"], "forces": {"type": "spring", "stiffness": 1},
         "end_condition": "key_down(\"Shift\") OR key_up(\"x\")"}]})~"));
    EXPECT_EQ(runtime.watched_keys(), (dsl::KeyNameSet{"Shift", "x"}));
    dsl::DslConditionContext context;
    context.held_keys = {"x"};
    context.button_a = true;
    Commands commands;
    runtime.step(context, {}, {}, commands);
    context.button_b = true;
    runtime.step(context, {}, {}, commands);
    EXPECT_EQ(runtime.active_gesture_names(), (std::vector<std::string_view>{"early", "late"}));
    const auto ended = runtime.reload({});
    EXPECT_EQ(shown(ended), "KeyRelease(Unicode('a')) RemoveForces(\"early\") KeyRelease(Unicode('b'))");
    EXPECT_FALSE(runtime.any_active());
    EXPECT_TRUE(runtime.watched_keys().empty());
}

// The frame step's passes, on sets of several gestures.
class GestureStep : public ::testing::Test {
protected:
    std::string frame() {
        commands.clear();
        runtime.step(context, {}, {}, commands);
        return shown(commands);
    }
    std::string names() const {
        std::string out;
        for (const auto n : context.active_gestures) out += (out.empty() ? "" : ",") + std::string(n);
        return out;
    }
    dsl::DslGestureRuntime runtime;
    dsl::DslConditionContext context;
    Commands commands;
};

TEST_F(GestureStep, AGestureActiveTestStartsInTheSameFrameInEitherOrder) {
    for (const char* first : {"base", "follower"}) {
        const std::string base = R"~({"name": "base", "trigger": "buttons.a", "start": ["tap(a)"]})~";
        const std::string follower =
            R"~({"name": "follower", "trigger": "gesture_active(\"BASE\") AND buttons.b", "start": ["tap(f)"]})~";
        runtime.reload(compiled(std::string(R"~({"gestures": [)~") + (first == std::string("base") ? base + "," + follower
                                                                                                  : follower + "," + base) +
                                "]}"));
        context = {};
        context.active_gestures = {"Move"};
        context.button_a = context.button_b = true;
        const auto c = frame();
        EXPECT_NE(c.find("Unicode('a')"), std::string::npos) << first;
        EXPECT_NE(c.find("Unicode('f')"), std::string::npos) << first;
        EXPECT_EQ(names(), "base,follower,Move") << first;
        context.button_a = false;
        EXPECT_EQ(frame(), "");
        EXPECT_EQ(names(), "Move") << first;
    }
}

TEST_F(GestureStep, EndedByItsEndConditionIsBarredForTheFrame) {
    // "y" follows "x" and ends "x"; once "x" is gone, so is "y", and "x",
    // whose end condition then no longer holds, waits for the next frame.
    runtime.reload(compiled(R"~({"gestures": [
        {"name": "x", "priority": 1, "trigger": "buttons.a", "end_condition": "gesture_active(\"y\")", "start": ["tap(x)"]},
        {"name": "y", "trigger": "buttons.a AND gesture_active(\"x\")", "start": ["tap(y)"]}]})~"));
    context.button_a = true;
    const std::string both = "KeyPress(Unicode('x')) KeyRelease(Unicode('x')) KeyPress(Unicode('y')) KeyRelease(Unicode('y'))";
    EXPECT_EQ(frame(), both);
    EXPECT_EQ(names(), "x,y");
    EXPECT_EQ(frame(), "");
    EXPECT_EQ(names(), "");
    EXPECT_EQ(frame(), both);
}

TEST_F(GestureStep, AStartAppendsActionsThenForcesThenItsFirstFrame) {
    runtime.reload(compiled(R"~({"gestures": [{"name": "g", "trigger": "buttons.a", "start": ["hold(mouse_left)"],
        "forces": [{"type": "rail", "strength": 1}],
        "mappings": [{"input": "delta_x", "output": "mouse_x"}],
        "triggers": [{"input": "delta_x", "threshold": 0.5, "output": "tap(q)"}]}]})~"));
    context.button_a = true;
    commands.clear();
    runtime.step(context, delta(DX, 2), {1, 2, 3}, commands);
    EXPECT_EQ(shown(commands),
              "ButtonPress(Left) AddForces(\"g\", [Rail { strength: 1.0, axis_x: 0.0, axis_y: 1.0, axis_z: 0.0 }], "
              "(1.0, 2.0, 3.0)) MoveMouse(2, 0) KeyPress(Unicode('q')) KeyRelease(Unicode('q'))");
}

TEST_F(GestureStep, EndsAreWalkedNewestFirstAndRepeated) {
    // "b" depends on "a": ending "a" in the newest-first walk ends "b" on the walk after.
    runtime.reload(compiled(R"~({"gestures": [
        {"name": "a", "priority": 2, "trigger": "buttons.a", "end": ["tap(a)"]},
        {"name": "b", "priority": 1, "trigger": "gesture_active(\"a\")", "end": ["tap(b)"]},
        {"name": "c", "trigger": "buttons.c", "end": ["tap(c)"]}]})~"));
    context.button_a = context.button_c = true;
    (void)frame();
    EXPECT_EQ(names(), "a,b,c");
    context.button_a = context.button_c = false;
    EXPECT_EQ(frame(), "KeyPress(Unicode('c')) KeyRelease(Unicode('c')) KeyPress(Unicode('a')) "
                       "KeyRelease(Unicode('a')) KeyPress(Unicode('b')) KeyRelease(Unicode('b'))");
    EXPECT_EQ(names(), "");
}

TEST_F(GestureStep, AHundredGesturesAtOnceAndAFrameOfManyCommands) {
    std::string text = R"~({"gestures": [)~";
    for (int k = 0; k < 100; ++k)
        text += std::string(k ? "," : "") + R"~({"name": "g)~" + std::to_string(k) +
                R"~(", "trigger": "buttons.a", "mappings": [{"input": "delta_x", "output": "tap(a)"}, {"input": "delta_x", "output": "mouse_x", "pulse": true}, {"input": "delta_x", "output": "scroll_y"}, {"input": "delta_x", "output": "tap(b)", "pulse": true}]})~";
    runtime.reload(compiled(text + "]}"));
    context.button_a = true;
    commands.clear();
    runtime.step(context, delta(DX, 1e9f), {}, commands);
    // Each: MoveMouse, 8 pointer pulses, Scroll, tap a, tap b, 8 action pulses.
    EXPECT_EQ(commands.size(), 100u * (1 + 8 + 1 + 2 + 2 + 8));
    EXPECT_EQ(runtime.active().size(), 100u);
    EXPECT_EQ(runtime.reload({}).size(), 0u);
}

}  // namespace
