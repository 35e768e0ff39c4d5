#pragma once

// An arm's configuration through the service's family-selector routes: the
// request builders, posting and reading with the reply judged as one, the
// body-orientation trigger, the live safety configuration, and the
// motor-driver latch with its release card and release command.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app_handle.hpp"
#include "framework/async.hpp"
#include "framework/commands.hpp"
#include "service/config_replies.hpp"
#include "service/service_device.hpp"
#include "service/service_management.hpp"

namespace device_manager::service::service_device {

using Json = device_manager::ordered_json;
using framework::Done;

inline constexpr std::chrono::milliseconds latch_timeout{3000};
inline constexpr std::chrono::milliseconds latch_retry_wait{2000};

// Every id and session is one encoded path segment or query value.
std::string arm_config_path(std::string_view device_id, std::string_view name);
std::string device_mount_path(std::string_view device_id);
std::string body_orientation_path(std::string_view device_id);
std::string safety_path(std::string_view device_id, const std::optional<std::string>& session);
std::string motor_driver_status_path(std::string_view device_id);
std::string motor_driver_release_path(std::string_view device_id);

struct ConfigRequest {
    std::string path;
    Json body;
};
ConfigRequest handedness_request(std::string_view device_id, std::string_view handedness);
ConfigRequest home_return_request(std::string_view device_id, bool enabled);
ConfigRequest gravity_compensation_request(std::string_view device_id, bool enabled, float scaling_factor);

Task<Done> post_config(std::string path, Json body);
Task<Expected<Json>> get_device_mount(std::string device_id);
Task<Done> apply_home_return(std::string device_id, bool enabled);

// ---- body orientation ------------------------------------------------------------

bool is_trigger_mode(std::string_view mode) noexcept;
Task<Expected<Json>> get_body_orientation_trigger(std::string device_id);
Task<Expected<Json>> set_body_orientation_trigger(std::string device_id, std::string mode);

// ---- live safety configuration ----------------------------------------------------

Task<Expected<config_replies::SafetyConfigData>> get_safety_config(std::string device_id,
                                                                   std::optional<std::string> session);
Task<Expected<config_replies::SafetyConfigData>> set_safety_config(std::string device_id, Json patch,
                                                                   std::optional<std::string> session);

// ---- motor-driver latch -------------------------------------------------------------

// Per device, the count of motor-driver events noted; a read that saw it
// change while in flight is stale.
class MotorDriverGenerations {
public:
    std::uint64_t get(std::string_view device_id) const;
    void bump(std::string_view device_id);

private:
    mutable std::mutex _mutex;
    std::map<std::string, std::uint64_t, std::less<>> _generations;
};
MotorDriverGenerations& motor_driver_generations();

void note_motor_driver_event(std::string_view device_id);
Task<Expected<std::optional<config_replies::MotorDriverStatus>>> fetch_motor_driver_status(std::string device_id);
Task<Done> read_latch_once(framework::AppHandle& app, std::string device_id);
Task<void> surface_latched_motor_driver(framework::AppHandle& app, std::string device_id);
// The wait before the retry; none: a steady timer.
void set_latch_retry_sleep_for_test(std::function<Task<void>(std::chrono::milliseconds)> sleep);

using ReleaseOutcome = std::variant<config_replies::MotorDriverReleaseData, config_replies::MotorDriverReleaseError>;
Task<ReleaseOutcome> release_motor_driver(std::string device_id);

// "get_body_orientation_trigger", "set_body_orientation_trigger",
// "get_safety_config", "set_safety_config", "release_motor_driver"; each
// release the arm answers is told in the activity list.
void register_device_config_commands(framework::Commands& commands, framework::AppHandle& app);

}  // namespace device_manager::service::service_device
