#pragma once

// The process-wide service manager and what the rest of the hub uses of it:
// the HTTP proxy with its path builder, the facts and switches the version
// gates read, the experimental opt-in of sessions, the web UI's service
// commands, and the exit step.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/app_handle.hpp"
#include "framework/async.hpp"
#include "framework/commands.hpp"
#include "service/service_manager.hpp"

namespace device_manager::service::service_management {

using service_manager::Done;
using service_manager::Json;
using service_manager::ServiceManager;
using service_manager::Task;
using Reply = Expected<util::http::Response>;

inline constexpr std::string_view log_target = "device_manager::service::service_management";
inline constexpr std::string_view not_initialized = "Service manager not initialized";
inline constexpr std::string_view profile_prefix = "co.korva.hub::";

// The manager behind its asynchronous mutex.
struct LockedManager {
    LockedManager(framework::AppHandle& app, service_manager::Options options) : manager(app, std::move(options)) {}
    framework::AsyncMutex mutex;
    ServiceManager manager;
};
using ManagerRef = std::shared_ptr<LockedManager>;

// Set once by `init_service_manager`; none before.
ManagerRef service_manager_cell();
// Tests: puts a manager of their own in the cell (none empties it).
void replace_service_manager_for_test(ManagerRef manager);

// Creates the manager, stores it and spawns the preflight; a second call
// stops the process.
void init_service_manager(framework::AppHandle& app, service_manager::Options options = service_manager::default_options());
// The preflight task's body, on a given manager.
Task<void> run_preflight(ManagerRef manager);

// Builds a service path: literal parts stay, values are percent-encoded as one
// segment or query value each, so an id can never add a segment or a parameter.
class ServicePath {
public:
    explicit ServicePath(std::string_view literal = {}) : _path(literal) {}
    ServicePath& literal(std::string_view part);  // "/part"
    ServicePath& value(std::string_view v);       // "/" + encoded v
    ServicePath& query(std::string_view key, std::string_view v);
    const std::string& str() const noexcept { return _path; }
    operator const std::string&() const noexcept { return _path; }

private:
    std::string _path;
    bool _has_query = false;
};

// The proxy: the request is built under the manager's mutex and sent without
// it, bounded by the manager's time-out (or `timeout`).
Task<Reply> service_call(std::string method, std::string path, std::optional<Json> body = std::nullopt,
                         std::optional<std::chrono::milliseconds> timeout = std::nullopt);
Task<Reply> service_call_raw(std::string method, std::string path, std::optional<Json> body = std::nullopt,
                             std::optional<std::chrono::milliseconds> timeout = std::nullopt);
Task<Reply> service_call(ManagerRef m, std::string method, std::string path, std::optional<Json> body,
                         std::optional<std::chrono::milliseconds> timeout = std::nullopt);
Task<Reply> service_call_raw(ManagerRef m, std::string method, std::string path, std::optional<Json> body,
                             std::optional<std::chrono::milliseconds> timeout = std::nullopt);

std::string with_profile_param(std::string url, std::string_view role, std::string_view service_version);
Task<std::string> get_ws_url();
Task<std::string> get_service_version();
Task<bool> freeform_unlocked();
Task<bool> experiments_enabled();
Task<bool> experimental_api_enabled();
bool mount_pivot_supported(std::string_view version);

// Sessions opted into the service's experimental API during this run.
Task<bool> enable_session_experimental(std::string id);
Task<bool> ensure_session_experimental(std::string id);
void forget_session_experimental(std::string_view id);
void retain_live_sessions_experimental(const std::vector<std::pair<std::string, std::string>>& sessions);
std::vector<std::string> opted_in_sessions_snapshot();
std::string profile_configure_message(std::string_view role);

// Waits for the manager; with the embedded service, stops it.
Task<Done> shutdown_embedded_service();
// Once the window loop has ended: an events client still running (an
// external service's, which the exit leaves) ends while the runtime it waits
// on exists; the manager itself stays to the end of the process.
Task<void> end_event_stream();
Task<Done> manage_service(std::string action);
// Lets the service go of its serial ports (false) or take them up again.
Task<Done> set_com_ports_available(bool enabled);

// The ten service commands of the web UI.
void register_service_commands(framework::Commands& commands);
// The same on a given manager (tests).
void register_service_commands(framework::Commands& commands, std::function<ManagerRef()> manager);

}  // namespace device_manager::service::service_management
