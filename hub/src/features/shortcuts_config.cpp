#include "features/shortcuts_config.hpp"

#include <algorithm>

#include "actions/action_json.hpp"
#include "triggers/trigger_json.hpp"

namespace device_manager::json {

namespace sc = features::shortcuts;

template <>
struct Record<sc::ShortcutBinding> {
    static constexpr const char* name = "ShortcutBinding";
    static constexpr const char* expecting = "struct ShortcutBinding";
    static constexpr bool absent_as_null = false;
    static constexpr auto fields = std::make_tuple(
        Field{"id", &sc::ShortcutBinding::id, Presence::Required},
        Field{"enabled", &sc::ShortcutBinding::enabled, Presence::Required},
        Field{"accelerator", &sc::ShortcutBinding::accelerator, Presence::Defaulted},
        Field{"trigger", &sc::ShortcutBinding::trigger, Presence::Optional},
        Field{"freeformOnly", &sc::ShortcutBinding::freeform_only, Presence::Defaulted},
        Field{"requiresExperiments", &sc::ShortcutBinding::requires_experiments, Presence::Defaulted},
        Field{"action", &sc::ShortcutBinding::action, Presence::Required});
};
template <>
struct Record<sc::ShortcutsConfig> {
    static constexpr const char* name = "ShortcutsConfig";
    static constexpr const char* expecting = "struct ShortcutsConfig";
    static constexpr bool absent_as_null = false;
    static constexpr auto fields =
        std::make_tuple(Field{"schemaVersion", &sc::ShortcutsConfig::schema_version, Presence::Required},
                        Field{"shortcuts", &sc::ShortcutsConfig::shortcuts, Presence::Required});
};

}  // namespace device_manager::json

namespace device_manager::features::shortcuts {

using triggers::Keyboard;
using triggers::TriggerKind;

TriggerKind effective_trigger(const ShortcutBinding& b) {
    return b.trigger ? *b.trigger : TriggerKind{Keyboard{b.accelerator}};
}

ShortcutsConfig default_shortcuts_config() {
    ShortcutsConfig c;
    c.schema_version = 1;
    c.shortcuts.push_back({"default-clutch", true, "Alt+C", TriggerKind{Keyboard{"Alt+C"}}, true, false,
                           actions::ClutchNavigation{}});
    c.shortcuts.push_back({"default-recenter", true, "", TriggerKind{triggers::Gesture{triggers::MultiTap{"c", 2, 350}}},
                           false, false, actions::Recenter{}});
    return c;
}

bool upgrade_seeded_defaults(ShortcutsConfig& config, std::vector<std::pair<std::string, std::string>>* dropped) {
    static constexpr std::array<std::array<std::string_view, 3>, 3> rewrites{{
        {"default-clutch", "C", "Alt+C"},
        {"default-slow-motion", "V", "Alt+V"},
        {"default-clutch-full", "Alt+G", "Alt+C"},
    }};
    bool changed = false;
    auto& list = config.shortcuts;
    for (auto& b : list)
        for (const auto& [id, found, now] : rewrites)
            if (b.id == id && b.accelerator == found) {
                b.accelerator = std::string(now);
                b.trigger = TriggerKind{Keyboard{std::string(now)}};
                changed = true;
                break;
            }
    for (auto& b : list) {
        if (b.id == "default-recenter" && std::holds_alternative<actions::Recenter>(b.action)) {
            changed |= std::exchange(b.requires_experiments, false);
            changed |= std::exchange(b.freeform_only, false);
        }
        if (b.id == "default-clutch" && std::holds_alternative<actions::WorkspaceClutch>(b.action)) {
            b.action = actions::ClutchNavigation{};
            changed = true;
        }
    }
    const auto before = list.size();
    for (const auto& b : list)
        if (!actions::descriptor_of(b.action).selectable && dropped)
            dropped->emplace_back(b.id, std::string(actions::type_word(b.action)));
    std::erase_if(list, [](const ShortcutBinding& b) { return !actions::descriptor_of(b.action).selectable; });
    changed |= list.size() != before;
    for (auto& shipped : default_shortcuts_config().shortcuts) {
        const auto key = triggers::trigger_key(effective_trigger(shipped));
        const bool taken = std::any_of(list.begin(), list.end(), [&](const ShortcutBinding& b) {
            return b.id == shipped.id || (b.enabled && triggers::trigger_key(effective_trigger(b)) == key);
        });
        if (taken) continue;
        list.push_back(std::move(shipped));
        changed = true;
    }
    return changed;
}

std::set<std::string> enabled_shortcut_trigger_keys(const ShortcutsConfig& config) {
    std::set<std::string> keys;
    for (const auto& b : config.shortcuts)
        if (b.enabled) keys.insert(triggers::trigger_key(effective_trigger(b)));
    return keys;
}

std::string to_text(const ShortcutsConfig& c) { return json::text_of(c); }
std::string to_text(const ShortcutBinding& b) { return json::text_of(b); }
// The store tree: keys in byte order at every level.
device_manager::ordered_json to_value(const ShortcutsConfig& c) { return json::key_ordered(json::value_of(c)); }
device_manager::ordered_json to_answer(const ShortcutsConfig& c) { return json::value_of(c); }
Expected<ShortcutsConfig> read_shortcuts_config(std::string_view text) {
    return json::read_text_as<ShortcutsConfig>(text);
}
Expected<ShortcutsConfig> read_shortcuts_config(const device_manager::ordered_json& value) {
    return json::read_value_as<ShortcutsConfig>(value);
}
std::optional<Expected<ShortcutsConfig>> read_shortcuts_member(std::string_view file_text) {
    return json::read_member_as<ShortcutsConfig>(file_text, "shortcuts");
}
Expected<ShortcutsConfig> json_arg(const device_manager::ordered_json& v, std::type_identity<ShortcutsConfig>) {
    return read_shortcuts_config(v);
}

}  // namespace device_manager::features::shortcuts
