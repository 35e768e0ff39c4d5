#pragma once

// The user's safety settings in "safety.json": one baseline posted to every
// arm, and per-profile overrides posted to the sessions of that profile.
// Every operation reads the file afresh; failures are logged, except the
// save command's.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/app_handle.hpp"
#include "framework/async.hpp"
#include "framework/commands.hpp"
#include "service/config_replies.hpp"

namespace device_manager::service::service_safety {

using config_replies::SafetyConfigData;
using config_replies::SafetySettings;
using framework::Done;
template <class T>
using Task = framework::Task<T>;

inline constexpr std::string_view log_target = "device_manager::service::service_safety";
inline constexpr std::string_view store_file = "safety.json";
inline constexpr std::string_view store_key = "safety";

void ensure_safety_settings_initialized(framework::AppHandle& app);
std::optional<SafetySettings> load_safety_settings(framework::AppHandle& app);

Task<std::vector<std::string>> fetch_torvik_device_ids();
Task<void> post_baseline(SafetyConfigData baseline, std::vector<std::string> device_ids);
Task<void> apply_global_safety_baseline(framework::AppHandle& app);
Task<void> apply_global_safety_baseline_to_device(framework::AppHandle& app, std::string device_id);
Task<void> apply_session_safety(framework::AppHandle& app, std::string session_id, std::string profile);

// One row of the service's session list as the choice of the newest reads it.
struct SessionCandidate {
    std::string session_id;
    std::string profile;
    std::optional<std::string> time_key;  // from a date text
    double time = 0;                      // a number, or numeric text
    std::uint64_t id = 0;
};
// True when `c` is newer than `best`: dated rows first by date, then by the
// numeric time; ties to the larger id.
bool newer(const SessionCandidate& c, const SessionCandidate& best);
std::optional<std::pair<std::string, std::string>> latest_with_override(const device_manager::ordered_json& sessions,
                                                                        const device_manager::ordered_json& overrides,
                                                                        const std::optional<std::string>& excluded);

Task<std::optional<std::pair<std::string, std::string>>> find_latest_session_with_override(
    framework::AppHandle& app, std::optional<std::string> excluded);
Task<void> reassert_safety_after_session_end(framework::AppHandle& app, std::string ended_session_id);
Task<Done> save_safety_settings(framework::AppHandle& app, SafetySettings settings);

// "get_safety_settings" and "save_safety_settings".
void register_safety_commands(framework::Commands& commands, framework::AppHandle& app);

}  // namespace device_manager::service::service_safety
