#pragma once

// The records of "shortcuts.json", the shipped shortcuts and the one-time
// upgrade of a file an older hub wrote. Pure: the store side is shortcuts.hpp.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/ordered_json.hpp"

#include "actions/action_model.hpp"
#include "framework/expected.hpp"
#include "triggers/trigger_model.hpp"

namespace device_manager::features::shortcuts {

inline constexpr std::int64_t seeded_defaults_version = 7;

struct ShortcutBinding {
    std::string id;
    bool enabled = false;
    std::string accelerator;                       // the trigger when there is no `trigger`
    std::optional<triggers::TriggerKind> trigger;  // left out when absent
    bool freeform_only = false;
    bool requires_experiments = false;
    actions::ActionSpec action;
    bool operator==(const ShortcutBinding&) const = default;
};

struct ShortcutsConfig {
    std::int32_t schema_version = 0;
    std::vector<ShortcutBinding> shortcuts;
    bool operator==(const ShortcutsConfig&) const = default;
};

// The trigger, or a keyboard trigger on the accelerator.
triggers::TriggerKind effective_trigger(const ShortcutBinding& b);

ShortcutsConfig default_shortcuts_config();

// The upgrade's rewrites, retirements and merge, in place. `dropped` gets the
// (id, action type) of every binding retired.
bool upgrade_seeded_defaults(ShortcutsConfig& config, std::vector<std::pair<std::string, std::string>>* dropped = nullptr);

// Trigger keys of the enabled bindings' effective triggers.
std::set<std::string> enabled_shortcut_trigger_keys(const ShortcutsConfig& config);

std::string to_text(const ShortcutsConfig& c);
std::string to_text(const ShortcutBinding& b);
// The tree a store holds: object keys in byte order.
device_manager::ordered_json to_value(const ShortcutsConfig& c);
// The tree a command answers: object keys in declaration order.
device_manager::ordered_json to_answer(const ShortcutsConfig& c);
Expected<ShortcutsConfig> read_shortcuts_config(std::string_view text);
Expected<ShortcutsConfig> read_shortcuts_config(const device_manager::ordered_json& value);
std::optional<Expected<ShortcutsConfig>> read_shortcuts_member(std::string_view file_text);
Expected<ShortcutsConfig> json_arg(const device_manager::ordered_json& v, std::type_identity<ShortcutsConfig>);

}  // namespace device_manager::features::shortcuts
