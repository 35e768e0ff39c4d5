#pragma once

// The hub's one connection to the device service: which service is in use
// (the embedded library or the external system unit), its library and
// instance, the ports, the state flags and the events client's task. Every
// user holds the manager's asynchronous mutex for its whole operation.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/ordered_json.hpp"

#include "crash/breadcrumbs.hpp"
#include "framework/app_handle.hpp"
#include "framework/async.hpp"
#include "framework/expected.hpp"
#include "service/service_config.hpp"
#include "service/service_embedded.hpp"
#include "util/http.hpp"

namespace device_manager::service::service_manager {

using Json = device_manager::ordered_json;
using Done = framework::Done;
template <class T>
using Task = framework::Task<T>;
using service_embedded::KorvaServiceHandle;
using service_embedded::KorvaServiceLib;

inline constexpr std::string_view log_target = "device_manager::service::service_manager";
inline constexpr std::string_view library_file = "libkorva-service-shared.so";
inline constexpr std::string_view config_file = "korva-torvik-service-config.json";
inline constexpr std::string_view unit_name = "korva-torvik-service";
inline constexpr std::string_view unknown_version = "Unknown version";
inline constexpr std::string_view stable_fallback_version = "3.5.9";
inline constexpr int embedded_start_attempts = 5;
inline constexpr int external_polls = 12;
inline constexpr std::chrono::milliseconds retry_wait{500};

struct ClientConfig {
    std::string url = "http://127.0.0.1";
    std::uint16_t http_port = default_ports[0];
    std::uint16_t ws_port = default_ports[1];
    std::uint16_t events_port = default_ports[2];
    std::string version = "3.1";  // the API version in request paths
};

struct ServiceState {
    bool online = false;
    bool com_probing = false;
    bool preflight_ok = false;
};

// The trace of notable steps: a debug line and a crash-report breadcrumb.
void service_breadcrumb(std::string message, crash::BreadcrumbLevel level, std::optional<Json> data = std::nullopt);

// ---- the manager ------------------------------------------------------------

// The events client's body on the events port: runs until it ends or `stop` fires.
using EventStreamBody = std::function<Task<Done>(framework::AppHandle& app, std::shared_ptr<framework::OneShot> stop,
                                                 std::uint16_t events_port)>;

struct CommandResult {
    bool launched = false;
    bool timed_out = false;
    int status = -1;
    std::string error;   // why it could not be launched
    std::string stderr_text;
};

struct Options {
    std::filesystem::path system_lib_dir = "/usr/lib";
    std::filesystem::path external_dir = "/etc/korva-torvik-service/";
    std::optional<std::filesystem::path> resource_dir;  // none: the application's
    std::string systemctl = "systemctl";
    std::optional<std::string> preview_bundle;
    std::string catalogue_host;  // empty: no update check
    std::uint16_t catalogue_port = 443;
    std::string catalogue_record_id;
    std::string catalogue_ca;  // empty: the system's roots
    std::chrono::milliseconds request_timeout = util::http::default_timeout;
    std::chrono::milliseconds catalogue_timeout{5000};
    std::chrono::milliseconds systemctl_timeout{120'000};
    // Waits between attempts and polls; none: a steady timer.
    std::function<Task<void>(std::chrono::milliseconds)> sleep;
    EventStreamBody event_stream_body;  // none: waits for its stop signal (the build's: the events client)
};

// The build's settings: catalogue, preview bundle.
Options default_options();

struct EventStreamTask {
    std::shared_ptr<framework::OneShot> stop;
};

class ServiceManager {
public:
    ServiceManager(framework::AppHandle& app, Options options = default_options());
    ~ServiceManager();
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;

    std::string version{unknown_version};
    bool embedded = false;
    std::optional<KorvaServiceHandle> service;
    std::shared_ptr<KorvaServiceLib> sdk_lib;
    std::string sdk_channel = "stable";
    ClientConfig config;
    ServiceState state;
    framework::AppHandle& app;
    std::optional<EventStreamTask> event_stream;
    // The recorded task's own flag: a task stopped earlier that ends late
    // cannot mark its successor dead.
    std::shared_ptr<std::atomic<bool>> event_stream_dead = std::make_shared<std::atomic<bool>>(false);
    // Fired once the last task started has ended; the next one connects only
    // after it, so that there is one events client at any time.
    std::shared_ptr<framework::OneShot> event_stream_ended;
    std::shared_ptr<framework::AsyncMutex> swap_lock = std::make_shared<framework::AsyncMutex>();
    Options options;

    // Members in the order online, version, embedded, ports.
    device_manager::ordered_json status_payload() const;
    void emit_status() const;
    Ports ports() const noexcept { return {config.http_port, config.ws_port, config.events_port}; }
    void set_ports(const Ports& p) noexcept;

    // Release channels, files and the external unit.
    std::optional<std::filesystem::path> preview_lib_path(std::string_view name) const;
    Expected<std::shared_ptr<KorvaServiceLib>> load_sdk_lib();
    Expected<std::filesystem::path> config_file_path() const;
    Expected<std::optional<std::string>> get_service_settings() const;
    Expected<std::string> get_external_service_version() const;
    Json get_sdk_channel_info() const;
    Task<bool> manage_external_service(std::string verb);
    Task<void> check_external_update(std::string current);

    // Start, stop and the events client.
    Task<Done> manage_service(std::string action);
    void start_event_stream();
    void stop_event_stream();

    // Requests with the manager held; the URL carries the preview parameters.
    Expected<util::http::Request> build_request(std::string_view method, std::string_view path,
                                                const std::optional<Json>& body) const;  // versioned
    Expected<util::http::Request> raw_request(std::string_view method, std::string_view path,
                                              const std::optional<Json>& body) const;  // unversioned
    Task<Expected<util::http::Response>> request(std::string method, std::string path, std::optional<Json> body);
    Task<Expected<bool>> get_com_ports_available();

    // The web UI's service commands.
    Task<Done> set_service_settings(std::string settings);
    Task<Done> set_com_ports_available(bool enabled);
    Task<Done> set_embedded_service(bool enabled);

    Task<Done> preflight();

    Task<void> sleep(std::chrono::milliseconds d);
    // The library's calls and "systemctl" block; they run off the workers.
    Task<std::optional<KorvaServiceHandle>> create_instance();
    Task<bool> start_instance(const std::optional<std::string>& config);
    Task<void> release_instance(bool stop_first);
    CommandResult run_systemctl(const std::string& verb) const;
};

// "http://127.0.0.1:PORT/PATH" split into the request's parts.
std::string with_preview_params(framework::AppHandle& app, std::string url);

}  // namespace device_manager::service::service_manager
