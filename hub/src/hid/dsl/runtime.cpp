#include "hid/dsl/runtime.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace device_manager::hid::dsl {

namespace {

using EK = ConditionExpr::Kind;
using OK = OutputChannel::Kind;

constexpr float degrees_per_radian = 57.29578f;

// Saturating, NaN to 0.
std::int32_t whole_i32(float v) noexcept {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

std::uint32_t magnitude_u32(float whole) noexcept {
    const float m = std::fabs(whole);
    if (std::isnan(m)) return 0;
    if (m >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(m);
}

std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b) noexcept {
    const std::uint32_t s = a + b;
    return s < a ? std::numeric_limits<std::uint32_t>::max() : s;
}

// The whole part of remainder plus sum, truncated toward zero; the remainder
// keeps the fraction. A sum that is not finite moves what saturation gives
// and leaves no remainder, so one bad frame does not stall the output.
float take_whole(float& remainder, float sum) noexcept {
    const float x = remainder + sum;
    if (!std::isfinite(x)) {
        remainder = 0;
        return std::isnan(x) ? 0.0f : x;
    }
    const float whole = std::trunc(x);
    remainder = whole != 0 ? x - whole : x;
    return whole;
}

// take_whole and whole_i32 in one, on a plain conversion while the sum is
// below 2^23, where every float with a fraction is.
inline std::int32_t take_whole_i32(float& remainder, float sum, float& whole) noexcept {
    const float x = remainder + sum;
    if (std::fabs(x) < 8388608.0f) [[likely]] {
        const auto i = static_cast<std::int32_t>(x);
        whole = static_cast<float>(i);
        remainder = i != 0 ? x - whole : x;
        return i;
    }
    whole = take_whole(remainder, sum);
    return whole_i32(whole);
}

bool angular(InputChannel c) noexcept {
    return c == InputChannel::DeltaYaw || c == InputChannel::DeltaPitch || c == InputChannel::DeltaRoll;
}

void press(const DslKey& key, std::vector<DslOutputCommand>& out) {
    if (key.kind == DslKey::Kind::Key) out.emplace_back(command::KeyPress{key.key});
    else out.emplace_back(command::ButtonPress{static_cast<io::MouseButton>(key.kind)});
}

void release(const DslKey& key, std::vector<DslOutputCommand>& out) {
    if (key.kind == DslKey::Kind::Key) out.emplace_back(command::KeyRelease{key.key});
    else out.emplace_back(command::ButtonRelease{static_cast<io::MouseButton>(key.kind)});
}

}  // namespace

void collect_key_names(const ConditionExpr& e, KeyNameSet& names) {
    switch (e.kind) {
    case EK::And:
    case EK::Or:
        collect_key_names(*e.left, names);
        collect_key_names(*e.right, names);
        return;
    case EK::Not: collect_key_names(*e.left, names); return;
    case EK::KeyDown:
    case EK::KeyUp: names.insert(e.text); return;
    default: return;
    }
}

bool trigger_has_gesture_active(const ConditionExpr& e) {
    switch (e.kind) {
    case EK::And:
    case EK::Or: return trigger_has_gesture_active(*e.left) || trigger_has_gesture_active(*e.right);
    case EK::Not: return trigger_has_gesture_active(*e.left);
    case EK::GestureActive: return true;
    default: return false;
    }
}

DslGestureRuntime::DslGestureRuntime(std::vector<CompiledGesture> gestures) { (void)reload(std::move(gestures)); }

std::vector<DslOutputCommand> DslGestureRuntime::reload(std::vector<CompiledGesture> gestures) {
    std::vector<DslOutputCommand> commands;
    while (!_active.empty()) end_gesture_at(0, commands);
    KeyNameSet watched;
    for (const auto& g : gestures) {
        collect_key_names(g.trigger, watched);
        if (g.end_condition) collect_key_names(*g.end_condition, watched);
    }
    _watched_keys = std::move(watched);
    _gestures = std::move(gestures);
    _names.clear();
    _plans.assign(_gestures.size(), MappingPlan{});
    _any_gesture_active_test = false;
    _tests_gesture_active.assign(_gestures.size(), 0);
    for (std::size_t k = 0; k < _gestures.size(); ++k) {
        _names.push_back(std::make_shared<const std::string>(_gestures[k].name));
        MappingPlan& plan = _plans[k];
        for (const auto& m : _gestures[k].mappings) {
            const auto out = m.output.kind;
            if (out == OK::Action) continue;
            plan.terms.push_back({static_cast<std::uint8_t>(m.input), static_cast<std::uint8_t>(out), m.scale});
            (out == OK::MouseX || out == OK::MouseY ? plan.mouse : plan.scroll) = true;
        }
        std::stable_sort(plan.terms.begin(), plan.terms.end(),
                         [](const auto& a, const auto& b) { return a.sum < b.sum; });
        for (std::uint32_t sum = 0; sum < 4; ++sum)
            plan.ends[sum] = static_cast<std::uint32_t>(std::count_if(
                plan.terms.begin(), plan.terms.end(), [&](const auto& t) { return t.sum <= sum; }));
        if (trigger_has_gesture_active(_gestures[k].trigger)) {
            _tests_gesture_active[k] = 1;
            _any_gesture_active_test = true;
        }
    }
    _active_flags.assign(_gestures.size(), 0);
    _barred.assign(_gestures.size(), 0);
    _any_barred = false;
    return commands;
}

void DslGestureRuntime::execute_action_static(const DslAction& action, std::vector<DslOutputCommand>& commands) {
    switch (action.kind) {
    case ActionKind::Hold: press(action.key, commands); return;
    case ActionKind::Tap:
        press(action.key, commands);
        release(action.key, commands);
        return;
    case ActionKind::Release: release(action.key, commands); return;
    }
}

void DslGestureRuntime::execute_action_on(const DslAction& action, std::vector<DslKey>& held_keys,
                                          std::vector<DslOutputCommand>& commands) {
    execute_action_static(action, commands);
    if (action.kind == ActionKind::Hold) held_keys.push_back(action.key);
    else if (action.kind == ActionKind::Release) std::erase(held_keys, action.key);
}

ActiveGestureState DslGestureRuntime::new_state(std::size_t gesture, const DslConditionContext& context) const {
    const CompiledGesture& g = _gestures[gesture];
    ActiveGestureState s;
    s.gesture = gesture;
    s.trigger_states.reserve(g.triggers.size());
    for (const auto& t : g.triggers) {
        const float start = t.source.kind == TriggerSource::Kind::Field
                                ? context.values[static_cast<std::size_t>(t.source.field)]
                                : 0.0f;
        s.trigger_states.push_back(TriggerState{0, start > t.threshold});
    }
    bool mouse_found = false, scroll_found = false;
    for (const auto& m : g.mappings) {
        const auto k = m.output.kind;
        if (k == OK::Action) {
            s.action_steps.push_back(0);
            s.action_pulse_counts.push_back(0);
            s.action_pulse_spacing.push_back(m.pulse ? m.spacing : 0);
            s.action_pulse_strength.push_back(m.pulse ? m.pulse_strength : 1.0f);
            s.action_pulse_duration.push_back(m.pulse ? m.pulse_duration : 10.0f);
            continue;
        }
        if (!m.pulse) continue;
        const bool mouse = k == OK::MouseX || k == OK::MouseY;
        bool& found = mouse ? mouse_found : scroll_found;
        if (!found) {
            found = true;
            (mouse ? s.mouse_pulse_spacing : s.scroll_pulse_spacing) = m.spacing;
            (mouse ? s.mouse_pulse_strength : s.scroll_pulse_strength) = m.pulse_strength;
            (mouse ? s.mouse_pulse_duration : s.scroll_pulse_duration) = m.pulse_duration;
        }
        if (k == OK::MouseX) s.mouse_x_pulsed = true;
        if (k == OK::MouseY) s.mouse_y_pulsed = true;
        if (k == OK::ScrollX) s.scroll_x_pulsed = true;
        if (k == OK::ScrollY) s.scroll_y_pulsed = true;
    }
    return s;
}

void DslGestureRuntime::start_gesture(std::size_t gesture, const DslConditionContext& context, const DslDeltas& deltas,
                                      const Anchor& anchor, std::vector<DslOutputCommand>& commands) {
    ActiveGestureState state = new_state(gesture, context);
    const CompiledGesture& g = _gestures[gesture];
    for (const auto& a : g.start_actions) execute_action_on(a, state.pressed_keys, commands);
    if (!g.forces.empty()) commands.emplace_back(command::AddForces{_names[gesture], g.forces, anchor});
    _active.push_back(std::move(state));
    _active_flags[gesture] = 1;
    const std::size_t at = _active.size() - 1;
    process_mappings_for(at, deltas, commands);
    process_triggers_for(at, context, deltas, commands);
}

void DslGestureRuntime::end_gesture_at(std::size_t position, std::vector<DslOutputCommand>& commands) {
    ActiveGestureState state = std::move(_active[position]);
    _active.erase(_active.begin() + static_cast<std::ptrdiff_t>(position));
    _active_flags[state.gesture] = 0;
    const CompiledGesture& g = _gestures[state.gesture];
    for (const auto& a : g.end_actions) execute_action_static(a, commands);
    for (const auto& k : state.pressed_keys) release(k, commands);
    if (!g.forces.empty()) commands.emplace_back(command::RemoveForces{_names[state.gesture]});
}

void DslGestureRuntime::pulse(std::size_t gesture, std::uint32_t& count, std::uint32_t steps, std::uint32_t spacing,
                              float strength, float duration, std::vector<DslOutputCommand>& commands) const {
    count = add_saturating(count, steps);
    const std::uint32_t due = count / spacing;
    count %= spacing;
    for (std::uint32_t k = 0; k < std::min(due, max_pulses_per_frame); ++k)
        commands.emplace_back(command::Pulse{_names[gesture], strength, duration});
}

// Inlined into the step, where for one gesture the call cost about as much
// as the pass itself.
[[gnu::always_inline]] inline void DslGestureRuntime::map_deltas(ActiveGestureState& s, const DslDeltas& deltas,
                                                                 std::vector<DslOutputCommand>& commands) {
    const MappingPlan& plan = _plans[s.gesture];
    const auto* terms = plan.terms.data();
    const auto sum_of = [&](std::size_t sum) {
        float total = 0;
        for (std::uint32_t k = sum == 0 ? 0 : plan.ends[sum - 1]; k < plan.ends[sum]; ++k)
            total += deltas[terms[k].input] * terms[k].scale;
        return total;
    };

    // Without a mapping to them, the remainders stay 0 and nothing is due.
    if (plan.mouse) {
        float mx, my;
        const std::int32_t ix = take_whole_i32(s.mouse_remainder_x, sum_of(0), mx);
        const std::int32_t iy = take_whole_i32(s.mouse_remainder_y, sum_of(1), my);
        if (ix != 0 || iy != 0) commands.emplace_back(command::MoveMouse{ix, iy});
        if (s.mouse_pulse_spacing != 0) {
            std::uint32_t steps = 0;
            if (s.mouse_x_pulsed) steps = add_saturating(steps, magnitude_u32(mx));
            if (s.mouse_y_pulsed) steps = add_saturating(steps, magnitude_u32(my));
            pulse(s.gesture, s.mouse_pulse_count, steps, s.mouse_pulse_spacing, s.mouse_pulse_strength,
                  s.mouse_pulse_duration, commands);
        }
    }

    if (plan.scroll) {
        float unused;
        const std::int32_t sx = take_whole_i32(s.scroll_remainder_x, sum_of(2), unused);
        const std::int32_t sy = take_whole_i32(s.scroll_remainder_y, sum_of(3), unused);
        if (sx != 0) commands.emplace_back(command::Scroll{sx, 0});
        if (sy != 0) commands.emplace_back(command::Scroll{sy, 1});
        if (s.scroll_pulse_spacing != 0) {
            const std::uint32_t steps =
                (sx != 0 && s.scroll_x_pulsed ? 1u : 0u) + (sy != 0 && s.scroll_y_pulsed ? 1u : 0u);
            pulse(s.gesture, s.scroll_pulse_count, steps, s.scroll_pulse_spacing, s.scroll_pulse_strength,
                  s.scroll_pulse_duration, commands);
        }
    }

    if (s.action_steps.empty()) return;
    const CompiledGesture& g = _gestures[s.gesture];
    std::size_t k = 0;
    for (const auto& m : g.mappings) {
        if (m.output.kind != OK::Action) continue;
        float& step = s.action_steps[k];
        step += deltas[static_cast<std::size_t>(m.input)] * m.scale;
        float whole = std::trunc(step);
        if (std::isnan(step)) {
            // A NaN delta must not act every frame from now on.
            step = 0;
            whole = 0;
        }
        if (whole != 0) {
            step = std::isfinite(step) ? step - whole : 0.0f;
            if (whole < 0 && !m.output.negative.empty())
                for (const auto& a : m.output.negative) execute_action_static(a, commands);
            else
                execute_action_static(m.output.action, commands);
            if (s.action_pulse_spacing[k] != 0)
                pulse(s.gesture, s.action_pulse_counts[k], magnitude_u32(whole), s.action_pulse_spacing[k],
                      s.action_pulse_strength[k], s.action_pulse_duration[k], commands);
        }
        ++k;
    }
}

void DslGestureRuntime::process_mappings_for(std::size_t position, const DslDeltas& deltas,
                                             std::vector<DslOutputCommand>& commands) {
    map_deltas(_active[position], deltas, commands);
}

void DslGestureRuntime::process_triggers_for(std::size_t position, const DslConditionContext& context,
                                             const DslDeltas& deltas, std::vector<DslOutputCommand>& commands) {
    ActiveGestureState& s = _active[position];
    const CompiledGesture& g = _gestures[s.gesture];
    for (std::size_t k = 0; k < g.triggers.size(); ++k) {
        const CompiledTrigger& t = g.triggers[k];
        TriggerState& ts = s.trigger_states[k];
        float value;
        if (t.source.kind == TriggerSource::Kind::Field) {
            value = context.values[static_cast<std::size_t>(t.source.field)];
        } else {
            float d = deltas[static_cast<std::size_t>(t.source.channel)];
            if (angular(t.source.channel)) d *= degrees_per_radian;
            ts.total += d;
            value = ts.total;
        }
        const bool now = value > t.threshold;
        if (now != ts.above) {
            const bool fires = (t.direction == TriggerDirection::Below && now) ||
                               (t.direction == TriggerDirection::Above && !now) || t.direction == TriggerDirection::Both;
            if (fires) {
                execute_action_static(t.action, commands);
                if (t.pulse) commands.emplace_back(command::Pulse{_names[s.gesture], 1.0f, 10.0f});
            }
        }
        ts.above = now;
    }
}

std::vector<std::string_view> DslGestureRuntime::active_gesture_names() const {
    std::vector<std::string_view> out;
    append_active_gesture_names(out);
    return out;
}

void DslGestureRuntime::append_active_gesture_names(std::vector<std::string_view>& out) const {
    for (const auto& s : _active) out.emplace_back(_gestures[s.gesture].name);
}

void DslGestureRuntime::rebuild_names(DslConditionContext& context, std::size_t previous_count) const {
    auto& names = context.active_gestures;
    const std::size_t drop = std::min(previous_count, names.size());
    names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(drop));
    std::size_t at = 0;
    for (const auto& s : _active)
        names.insert(names.begin() + static_cast<std::ptrdiff_t>(at++), std::string_view(_gestures[s.gesture].name));
}

void DslGestureRuntime::step(DslConditionContext& context, const DslDeltas& deltas, const Anchor& anchor,
                             std::vector<DslOutputCommand>& commands) {
    if (_any_barred) {
        std::fill(_barred.begin(), _barred.end(), 0);
        _any_barred = false;
    }

    // End pass: newest first, again from the newest while a walk ended one.
    for (bool ended = true; ended;) {
        ended = false;
        for (std::size_t i = _active.size(); i-- > 0;) {
            const CompiledGesture& g = _gestures[_active[i].gesture];
            bool ends;
            if (g.end_condition) {
                ends = evaluate(*g.end_condition, context);
                if (ends) {
                    _barred[_active[i].gesture] = 1;
                    _any_barred = true;
                }
            } else {
                ends = !evaluate(g.trigger, context);
            }
            if (!ends) continue;
            const std::size_t before = _active.size();
            end_gesture_at(i, commands);
            rebuild_names(context, before);
            ended = true;
        }
    }

    for (std::size_t i = 0; i < _active.size(); ++i) {
        map_deltas(_active[i], deltas, commands);
        if (!_gestures[_active[i].gesture].triggers.empty()) process_triggers_for(i, context, deltas, commands);
    }

    // Start pass, in priority order; once a start changes the active set,
    // gestures that test it are looked at again from the first.
    for (std::size_t k = 0; k < _gestures.size();) {
        const CompiledGesture& g = _gestures[k];
        if (_active_flags[k] || _barred[k] || (g.end_condition && evaluate(*g.end_condition, context)) ||
            !evaluate(g.trigger, context)) {
            ++k;
            continue;
        }
        const std::size_t before = _active.size();
        start_gesture(k, context, deltas, anchor, commands);
        rebuild_names(context, before);
        bool again = false;
        if (_any_gesture_active_test)
            for (std::size_t j = 0; j < _gestures.size() && !again; ++j)
                again = _tests_gesture_active[j] && !_active_flags[j] && !_barred[j];
        k = again ? 0 : k + 1;
    }
}

}  // namespace device_manager::hid::dsl
