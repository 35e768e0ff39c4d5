#pragma once

// Runs a compiled gesture set frame by frame: which gestures start and end,
// what their mappings and triggers emit. Nothing here touches the desktop or
// the arm; every operation appends commands to a list the frame carries out.
// Owned by one frame loop; no locks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hid/dsl/condition_eval.hpp"
#include "hid/dsl/types.hpp"

namespace device_manager::hid::dsl {

// One value per InputChannel, in its order; the angular ones in radians.
using DslDeltas = std::array<float, input_channel_count>;
using Anchor = std::array<float, 3>;  // m

// A mapping output's pulses are capped per frame, so that a huge step cannot
// flood the list (or the arm) with pulses.
inline constexpr std::uint32_t max_pulses_per_frame = 8;

struct TriggerState {
    float total = 0;     // channel inputs: accumulated since the start, degrees for angles
    bool above = false;  // the input was above the threshold at the last look
};

struct ActiveGestureState {
    std::vector<DslKey> pressed_keys;  // by start holds, in press order, duplicates kept
    // Per action mapping, in mapping order.
    std::vector<float> action_steps;
    std::vector<TriggerState> trigger_states;
    std::vector<std::uint32_t> action_pulse_counts;
    std::vector<std::uint32_t> action_pulse_spacing;  // 0: no pulses
    std::vector<float> action_pulse_strength;
    std::vector<float> action_pulse_duration;
    std::size_t gesture = 0;  // position in the compiled set
    float mouse_remainder_x = 0, mouse_remainder_y = 0;
    float scroll_remainder_x = 0, scroll_remainder_y = 0;
    std::uint32_t mouse_pulse_count = 0;
    std::uint32_t mouse_pulse_spacing = 0;
    float mouse_pulse_strength = 1.0f, mouse_pulse_duration = 10.0f;
    std::uint32_t scroll_pulse_count = 0;
    std::uint32_t scroll_pulse_spacing = 0;
    float scroll_pulse_strength = 1.0f, scroll_pulse_duration = 10.0f;
    bool mouse_x_pulsed = false, mouse_y_pulsed = false, scroll_x_pulsed = false, scroll_y_pulsed = false;
};

using KeyNameSet = std::set<std::string, std::less<>>;

// Adds the key names of the expression's key_down and key_up atoms, as written.
void collect_key_names(const ConditionExpr& expression, KeyNameSet& names);
// Whether the expression tests gesture_active anywhere.
bool trigger_has_gesture_active(const ConditionExpr& expression);

class DslGestureRuntime {
public:
    DslGestureRuntime() = default;
    explicit DslGestureRuntime(std::vector<CompiledGesture> gestures);

    // Ends every active gesture (first started first) and installs the new
    // set; answers the commands the ends produced.
    std::vector<DslOutputCommand> reload(std::vector<CompiledGesture> gestures);

    // One frame: the end pass, the mapping pass, the start pass. The
    // context's active gestures must hold the active names followed by the
    // built-in state's name, if any; they are rebuilt after every end and
    // start, keeping that tail. Commands are appended; the caller reuses
    // the list from frame to frame.
    void step(DslConditionContext& context, const DslDeltas& deltas, const Anchor& anchor,
              std::vector<DslOutputCommand>& commands);

    // `position` is a place in active(), below its size.
    void end_gesture_at(std::size_t position, std::vector<DslOutputCommand>& commands);
    void process_mappings_for(std::size_t position, const DslDeltas& deltas, std::vector<DslOutputCommand>& commands);
    void process_triggers_for(std::size_t position, const DslConditionContext& context, const DslDeltas& deltas,
                              std::vector<DslOutputCommand>& commands);
    // The state of a gesture starting now; `gesture` is a place in gestures().
    ActiveGestureState new_state(std::size_t gesture, const DslConditionContext& context) const;
    // Start actions, forces, the state, then its mappings and triggers.
    void start_gesture(std::size_t gesture, const DslConditionContext& context, const DslDeltas& deltas,
                       const Anchor& anchor, std::vector<DslOutputCommand>& commands);

    static void execute_action_static(const DslAction& action, std::vector<DslOutputCommand>& commands);
    // A start action: holds remember the key, releases forget every copy.
    static void execute_action_on(const DslAction& action, std::vector<DslKey>& held_keys,
                                  std::vector<DslOutputCommand>& commands);

    // In the order they started.
    std::vector<std::string_view> active_gesture_names() const;
    // The same, appended to a list the caller reuses.
    void append_active_gesture_names(std::vector<std::string_view>& out) const;

    const std::vector<CompiledGesture>& gestures() const noexcept { return _gestures; }
    const std::vector<ActiveGestureState>& active() const noexcept { return _active; }
    // Named by key_down and key_up atoms of the set's conditions.
    const KeyNameSet& watched_keys() const noexcept { return _watched_keys; }
    bool any_active() const noexcept { return !_active.empty(); }

private:
    void rebuild_names(DslConditionContext& context, std::size_t previous_count) const;
    void map_deltas(ActiveGestureState& state, const DslDeltas& deltas, std::vector<DslOutputCommand>& commands);
    void pulse(std::size_t gesture, std::uint32_t& count, std::uint32_t steps, std::uint32_t spacing, float strength,
               float duration, std::vector<DslOutputCommand>& commands) const;

    std::vector<CompiledGesture> _gestures;
    // What the mapping pass needs of a gesture, resolved at reload.
    struct MappingPlan {
        struct Term {
            std::uint8_t input = 0;  // in the deltas
            std::uint8_t sum = 0;    // mouse x, mouse y, scroll x, scroll y
            float scale = 1.0f;
        };
        // The pointer and scroll mappings by sum, each sum's in mapping order;
        // ends[k]: past the last of sum k.
        std::vector<Term> terms;
        std::array<std::uint32_t, 4> ends{};
        bool mouse = false, scroll = false;
    };

    std::vector<GestureName> _names;  // one per gesture
    std::vector<MappingPlan> _plans;  // one per gesture
    std::vector<ActiveGestureState> _active;
    KeyNameSet _watched_keys;
    std::vector<char> _active_flags;  // per gesture, for the step
    std::vector<char> _barred;        // per gesture, this frame
    bool _any_barred = false;         // some of _barred is set
    std::vector<char> _tests_gesture_active;  // per gesture: its trigger tests gesture_active
    bool _any_gesture_active_test = false;
};

}  // namespace device_manager::hid::dsl
