// Gesture files on the frame path: the built-in set's conditions evaluated
// from their trees against a hand-written check of the same conditions, and
// the step with the built-in pan gesture active against a hand-written pan
// step, both over recorded contexts, interleaved rounds in one run.
#include "hid_gestures.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "hid/dsl/condition_eval.hpp"
#include "hid/dsl/default_gestures.hpp"
#include "hid/dsl/loader.hpp"
#include "hid/dsl/runtime.hpp"
#include "support/allocation_counter.hpp"

namespace {

namespace dsl = device_manager::hid::dsl;
using Clock = std::chrono::steady_clock;

constexpr std::size_t contexts_count = 1000;
constexpr int rounds = 15;
constexpr int passes = 20;  // over the recorded contexts per round

std::vector<dsl::DslConditionContext> recorded_contexts() {
    std::mt19937 random(7);
    const char* apps[] = {"Blender", "Rhino 8", "Unity Editor", "Terminal", ""};
    const char* urls[] = {"", "https://app.sketchup.com/app", "https://cad.onshape.com/documents/1", "https://example.org"};
    std::vector<dsl::DslConditionContext> out(contexts_count);
    for (auto& c : out) {
        c.app_name = apps[random() % 5];
        c.url = urls[random() % 4];
        c.button_a = random() % 2;
        c.button_b = random() % 2;
        std::uniform_real_distribution<float> pitch(-90, 30), distance(-0.01f, 0.05f);
        c.values[4] = pitch(random);
        c.values[6] = distance(random);
    }
    return out;
}

bool contains(const std::string& s, std::string_view needle) { return dsl::contains_ascii_nocase(s, needle); }

// The ten triggers then the ten end conditions of the built-in file, each
// written out on its own as the trees are evaluated one by one.
void hand_written(const dsl::DslConditionContext& c, bool* out) {
    const float d = c.values[6], pitch = c.values[4];
    const auto app = [&](std::string_view n) { return contains(c.app_name, n); };
    const auto url = [&](std::string_view n) { return contains(c.url, n); };
    const auto sketchup = dsl::sketchup_web_host, onshape = dsl::onshape_web_host;
    out[0] = c.button_a && d > 0 && pitch > -53 && (app("Blender") || app("Unity Editor") || url(sketchup));
    out[1] = c.button_a && d > 0 && pitch > -53 && url(onshape);
    out[2] = c.button_a && d > 0 && pitch > -53 && app("Rhino");
    out[3] = c.button_b && d > 0 && (app("Blender") || url(sketchup));
    out[4] = c.button_b && d > 0 && (app("Rhino") || app("Unity Editor") || url(onshape));
    out[5] = c.button_a && d > 0 && pitch < -53 && app("Blender");
    out[6] = c.button_a && d > 0 && pitch < -53 && url(onshape);
    out[7] = c.button_a && d > 0 && pitch < -53 && app("Rhino");
    out[8] = c.button_a && d > 0 && pitch < -53 && url(sketchup);
    out[9] = c.button_a && d > 0 && pitch < -53 && app("Unity Editor");
    for (int k = 0; k < 10; ++k) out[10 + k] = k == 3 || k == 4 ? !c.button_b : !c.button_a;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <class F>
double seconds(F&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int conditions_ratio() {
    const auto set = dsl::compile_gesture_file(dsl::default_gestures_text());
    std::vector<const dsl::ConditionExpr*> exprs;
    for (const auto& g : set.gestures) exprs.push_back(&g.trigger);
    for (const auto& g : set.gestures) exprs.push_back(&*g.end_condition);
    const auto contexts = recorded_contexts();
    // Checked equal once, untimed.
    for (const auto& c : contexts) {
        bool hand[20];
        hand_written(c, hand);
        for (std::size_t k = 0; k < exprs.size(); ++k)
            if (dsl::evaluate(*exprs[k], c) != hand[k]) {
                std::fprintf(stderr, "condition %zu differs from the hand-written check\n", k);
                return 1;
            }
    }
    std::size_t sink = 0;
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
        const double tree = seconds([&] {
            for (int p = 0; p < passes; ++p)
                for (const auto& c : contexts)
                    for (const auto* e : exprs) sink += dsl::evaluate(*e, c);
        });
        const double hand = seconds([&] {
            bool out[20];
            for (int p = 0; p < passes; ++p)
                for (const auto& c : contexts) {
                    hand_written(c, out);
                    for (const bool b : out) sink += b;
                }
        });
        ratios.push_back(hand / tree);  // evaluations per second over the hand-written ones
    }
    std::printf("gesture condition evaluation vs hand-written check: %.2f\n", median(ratios));
    return sink == 0 ? 1 : 0;
}

// The pan gesture's step by hand: its end test, then the pointer remainders,
// into the same reused list.
class HandPan {
public:
    void step(const dsl::DslConditionContext& c, const dsl::DslDeltas& d, std::vector<dsl::DslOutputCommand>& out) {
        if (!c.button_a) return;
        const auto whole = [](float& remainder, float sum) {
            const float x = remainder + sum;
            const float w = std::trunc(x);
            remainder = w != 0 ? x - w : x;
            return static_cast<std::int32_t>(w);
        };
        const auto dx = whole(_x, d[3] * 10000.0f);
        const auto dy = whole(_y, d[5] * -10000.0f);
        if (dx != 0 || dy != 0) out.emplace_back(dsl::command::MoveMouse{dx, dy});
    }

private:
    float _x = 0, _y = 0;
};

// A runtime with only the built-in pan gesture, started in a frame of its own.
struct PanRig {
    PanRig() {
        auto set = dsl::compile_gesture_file(dsl::default_gestures_text());
        set.gestures.resize(1);  // "Pan in Blender, Unity, and SketchUp"
        runtime.reload(std::move(set.gestures));
        context.app_name = "Blender";
        context.button_a = true;
        context.values[6] = 0.01f;
        runtime.step(context, {}, {}, commands);
        commands.clear();
    }
    dsl::DslGestureRuntime runtime;
    dsl::DslConditionContext context;
    std::vector<dsl::DslOutputCommand> commands;
};

int step_ratio() {
    std::vector<dsl::DslDeltas> frames(contexts_count);
    std::mt19937 random(11);
    std::uniform_real_distribution<float> move(-0.0003f, 0.0003f);
    for (auto& d : frames) {
        d[3] = move(random);
        d[5] = move(random);
    }
    {
        // Checked equal once, untimed.
        PanRig rig;
        HandPan hand;
        std::vector<dsl::DslOutputCommand> by_hand;
        for (const auto& d : frames) {
            rig.commands.clear();
            by_hand.clear();
            rig.runtime.step(rig.context, d, {}, rig.commands);
            hand.step(rig.context, d, by_hand);
            if (rig.commands != by_hand || !rig.runtime.any_active()) {
                std::fprintf(stderr, "the pan step differs from the hand-written one\n");
                return 1;
            }
        }
    }
    PanRig rig;
    HandPan hand;
    std::vector<dsl::DslOutputCommand> by_hand;
    std::size_t sink = 0;
    std::vector<double> ratios;
    std::uint64_t allocations = 0, stepped = 0;
    for (int r = 0; r < rounds; ++r) {
        const auto before = korva::bench::allocations();
        const double ours = seconds([&] {
            for (int p = 0; p < passes; ++p)
                for (const auto& d : frames) {
                    rig.commands.clear();
                    rig.runtime.step(rig.context, d, {}, rig.commands);
                    sink += rig.commands.size();
                }
        });
        allocations += korva::bench::allocations() - before;
        stepped += passes * frames.size();
        const double theirs = seconds([&] {
            for (int p = 0; p < passes; ++p)
                for (const auto& d : frames) {
                    by_hand.clear();
                    hand.step(rig.context, d, by_hand);
                    sink += by_hand.size();
                }
        });
        ratios.push_back(theirs / ours);  // steps per second over the hand-written ones
    }
    std::printf("gesture step vs hand-written pan step: %.2f\n", median(ratios));
    std::printf("gesture step allocations per frame: %g\n",
                static_cast<double>(allocations) / static_cast<double>(stepped));
    return sink == 0 ? 1 : 0;
}

}  // namespace

int run_gesture_benchmarks() { return conditions_ratio() | step_ratio(); }
