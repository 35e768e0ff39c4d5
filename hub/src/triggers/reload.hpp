#pragma once

// Rebuilding the live registrations from "pie.json" and "shortcuts.json":
// what is held is let go, every binding is judged against the gating flags
// of the moment and given a status, the live ones are grouped by trigger,
// a grip button's press group is paired with a multi-tap on that button,
// and every group is registered with its source behind an edge sink.
// Runs under the manager's lock; nothing here awaits or calls a sink.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "actions/action_model.hpp"
#include "framework/app_handle.hpp"
#include "pie/context_record.hpp"
#include "triggers/manager.hpp"

namespace device_manager::triggers {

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

struct Prepared {
    std::shared_ptr<GroupRuntime> runtime;
    sources::EdgeSink sink;
    Members members;
};

using GroupMap = std::map<std::string, Group>;

// The group under `key`; a new key is appended to `order` with an empty group.
Group& group_entry(std::vector<std::string>& order, GroupMap& groups, const std::string& key, const TriggerKind& trigger);

// A piece before the last names a modifier other than Shift.
bool accelerator_has_modifier(std::string_view accelerator);

sources::EdgeSink make_edge_sink(framework::AppHandle& app, std::vector<SummonRoot> roots,
                                 std::shared_ptr<GroupRuntime> runtime, std::shared_ptr<SummonQueue> summon_tx,
                                 std::optional<std::string> hold_button, pie::PiePlacement placement,
                                 sources::TriggerKindIndex kind);

// Shadowing, the runtime, the sink and the members; shadowed shortcuts get
// their statuses here.
Prepared prepare_group(TriggerManager& m, Group group);

}  // namespace reload

// Call with the manager's lock held.
void reload_manager(TriggerManager& m);

}  // namespace device_manager::triggers
