#pragma once

// What happens when a pie binding fires: the gates that may refuse the
// summon, the roots whose conditions hold, and the one context gathered from
// the service and the stores that the pie window shows.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ordered_json.hpp"

#include "framework/app_handle.hpp"
#include "framework/async.hpp"
#include "pie/context_record.hpp"
#include "pie/context_replies.hpp"
#include "triggers/manager.hpp"

namespace device_manager::pie::context {

inline constexpr std::string_view log_target = "device_manager::pie::context";
inline constexpr std::string_view toggle_root_id = "quick-actions";
inline constexpr std::string_view global_profile = "__global__";

// One evaluation's view of the service and the stores.
struct GatheredState {
    std::vector<PieDeviceContext> devices;
    std::vector<std::string> freeform_session_ids;
    std::vector<std::string> session_ids;
    std::optional<SessionBrief> active_session;
};

// Runs to completion and reports only through the log.
framework::Task<void> evaluate_and_show(triggers::Summon summon, framework::AppHandle& app);
framework::Task<GatheredState> gather_state(framework::AppHandle& app, std::optional<std::string> source_grip);

// An arm's route prefix, the type and the id as one encoded segment each.
std::string route_prefix(std::string_view device_type, std::string_view device_id);
framework::Task<std::optional<double>> live_workspace_scale(std::string prefix, std::string session_id);
// The reply's "data" (or the whole reply) of "basis" or "mount".
framework::Task<std::optional<device_manager::ordered_json>> session_config_json(std::string prefix, std::string session_id,
                                                                   std::string section);
bool condition_holds(framework::AppHandle& app, const triggers::TriggerCondition& condition,
                     const GatheredState& state);
// Service versions from 3.5.3 on, demo builds excepted.
bool supports_workspace_pivot(std::string_view version);

}  // namespace device_manager::pie::context
