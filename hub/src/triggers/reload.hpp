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
#include "triggers/reload_plan.hpp"

namespace device_manager::triggers {

namespace reload {

struct Prepared {
    std::shared_ptr<GroupRuntime> runtime;
    sources::EdgeSink sink;
    Members members;
};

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
