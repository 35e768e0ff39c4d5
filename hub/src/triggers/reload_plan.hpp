#pragma once

// What a reload decides before it registers anything: each enabled binding
// judged against the gating flags of the moment (a status when it cannot be
// live), the live ones grouped by trigger key in order of first appearance,
// and each grip button's press group paired with a multi-tap on that button.
// Plain values, no platform.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "actions/action_model.hpp"
#include "features/shortcuts_config.hpp"
#include "pie/config_record.hpp"
#include "triggers/trigger_model.hpp"

namespace device_manager::triggers {

struct SummonRoot {
    std::string menu_root_id;
    Conditions conditions;
};

namespace reload {

// Lives only during one reload.
struct Group {
    std::vector<SummonRoot> roots;
    std::vector<std::string> pie_ids;
    std::vector<std::pair<std::string, actions::ActionSpec>> actions;  // (binding id, action)
    TriggerKind trigger;  // of the binding that made the group
};

// (binding id, "pie" or "shortcuts") of every binding a group registers.
using Members = std::vector<std::pair<std::string, std::string>>;

using GroupMap = std::map<std::string, Group>;

// The group under `key`; a new key is appended to `order` with an empty group.
Group& group_entry(std::vector<std::string>& order, GroupMap& groups, const std::string& key, const TriggerKind& trigger);

// A piece before the last names a modifier other than Shift.
bool accelerator_has_modifier(std::string_view accelerator);

struct Flags {
    bool experiments = false;
    bool freeform_unlocked = false;
    bool gate_open = false;  // a Zuvarave session is live
};

// A binding that cannot be live, as the log tells the user: which binding,
// on which trigger, and why. A mistake in the binding itself is a warning;
// a gate that is closed for now is not.
struct Unarmed {
    std::string line;
    bool warning = false;
};

struct Plan {
    std::vector<BindingStatus> statuses;  // the bindings that cannot be live, pie first
    std::vector<Unarmed> unarmed;         // one per such status, same order
    std::vector<std::string> keys;        // trigger keys in group order
    std::vector<Group> groups;            // the same order
    // For a press group, the index of the multi-tap group paired with it.
    std::vector<std::optional<std::size_t>> paired_with;
    std::vector<bool> gesture_side;  // registered with its press group
    bool grip_stream_needed = false;
};

Plan plan(const std::vector<pie::TriggerBinding>& pie_bindings,
          const std::vector<features::shortcuts::ShortcutBinding>& shortcuts, Flags flags);

// A trigger that summons a pie menu runs no shortcut action: the group's
// actions go, each with a "shadowed" status and its line.
void shadow(Group& group, std::vector<BindingStatus>& statuses, std::vector<Unarmed>& unarmed);
// "pie binding 'id'" or "shortcut 'id'", by the status source.
std::string binding_name(const std::string& id, std::string_view source);
// Pie ids first, then the remaining actions' bindings.
Members members_of(const Group& group);

std::string ascii_lower(std::string_view s);
bool is_hold_style(const actions::ActionSpec& a);

}  // namespace reload

}  // namespace device_manager::triggers
