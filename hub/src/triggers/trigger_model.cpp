#include "triggers/trigger_model.hpp"

#include "triggers/trigger_json.hpp"

namespace device_manager::triggers {

std::string trigger_key(const TriggerKind& trigger) {
    struct Key {
        std::string operator()(const Keyboard& k) const { return "kbd:" + k.accelerator; }
        std::string operator()(const VaveRodeButton& b) const { return "sgbtn:" + b.button; }
        std::string operator()(const Gesture& g) const {
            const auto& tap = std::get<MultiTap>(g.gesture);
            return "gesture:multiTap:" + tap.button + ":" + std::to_string(tap.count) + ":" +
                   std::to_string(tap.window_ms);
        }
    };
    return std::visit(Key{}, trigger);
}

std::string to_text(const TriggerKind& v) { return json::text_of(v); }
std::string to_text(const GripGesture& v) { return json::text_of(v); }
std::string to_text(const TriggerCondition& v) { return json::text_of(v); }
std::string to_text(const Conditions& v) { return json::text_of(v); }
std::string to_text(const BindingStatus& v) { return json::text_of(v); }
device_manager::ordered_json to_value(const TriggerKind& v) { return json::value_of(v); }
device_manager::ordered_json to_value(const GripGesture& v) { return json::value_of(v); }
device_manager::ordered_json to_value(const TriggerCondition& v) { return json::value_of(v); }
device_manager::ordered_json to_value(const Conditions& v) { return json::value_of(v); }
device_manager::ordered_json to_value(const BindingStatus& v) { return json::value_of(v); }
device_manager::ordered_json to_value(const std::vector<BindingStatus>& v) { return json::value_of(v); }

Expected<TriggerKind> read_trigger(std::string_view text) { return json::read_text_as<TriggerKind>(text); }
Expected<TriggerKind> read_trigger(const device_manager::ordered_json& value) { return json::read_value_as<TriggerKind>(value); }
Expected<GripGesture> read_gesture(std::string_view text) { return json::read_text_as<GripGesture>(text); }
Expected<GripGesture> read_gesture(const device_manager::ordered_json& value) { return json::read_value_as<GripGesture>(value); }
Expected<TriggerCondition> read_condition(std::string_view text) { return json::read_text_as<TriggerCondition>(text); }
Expected<TriggerCondition> read_condition(const device_manager::ordered_json& value) {
    return json::read_value_as<TriggerCondition>(value);
}
Expected<Conditions> read_conditions(std::string_view text) { return json::read_text_as<Conditions>(text); }
Expected<Conditions> read_conditions(const device_manager::ordered_json& value) { return json::read_value_as<Conditions>(value); }

}  // namespace device_manager::triggers
