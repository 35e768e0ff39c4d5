#include "service/service_manager.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "descriptors/descriptors.hpp"
#include "framework/log.hpp"
#include "service/service_events.hpp"
#include "service/service_json.hpp"
#include "util/store.hpp"
#include "util/strings.hpp"

#ifndef KORVA_CATALOGUE_HOST
#define KORVA_CATALOGUE_HOST ""
#endif
#ifndef KORVA_CATALOGUE_RECORD_ID
#define KORVA_CATALOGUE_RECORD_ID ""
#endif
#ifndef KORVA_CATALOGUE_CA
#define KORVA_CATALOGUE_CA ""
#endif

extern char** environ;

namespace device_manager::service::service_manager {

namespace fs = std::filesystem;
using framework::LogLevel;
using crash::BreadcrumbLevel;
namespace http = util::http;

namespace {

void log(LogLevel level, std::string_view message) { framework::log_write(level, log_target, message); }

std::optional<std::string> read_file(const fs::path& path) { return descriptors::read_whole(path); }

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::string verb_past(const std::string& verb) { return verb == "stop" ? verb + "ped" : verb + "ed"; }

}  // namespace

// ---- pure parts ----------------------------------------------------------

void service_breadcrumb(std::string message, BreadcrumbLevel level, std::optional<Json> data) {
    log(LogLevel::Debug, message);
    crash::add_breadcrumb({"service", std::move(message), level, std::move(data)});
}

Options default_options() {
    Options o;
    o.catalogue_host = KORVA_CATALOGUE_HOST;
    o.catalogue_record_id = KORVA_CATALOGUE_RECORD_ID;
    o.catalogue_ca = KORVA_CATALOGUE_CA;
    o.event_stream_body = service_events::run_event_stream;
#ifdef KORVA_PREVIEW_BUNDLE
    o.preview_bundle = KORVA_PREVIEW_BUNDLE;
#endif
    return o;
}

std::string with_preview_params(framework::AppHandle& app, std::string url) {
    const bool experimental = util::store::settings_switch_on(app, "experimentalApiEnabled");
    for (const std::string_view scheme : {"ws://", "wss://"}) {
        if (url.starts_with(scheme) && url.find_first_of("/?", scheme.size()) == std::string::npos) url += '/';
    }
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += "preview=true";
    if (experimental) url += "&experimental=true";
    return url;
}

// ---- manager -----------------------------------------------------------------

ServiceManager::ServiceManager(framework::AppHandle& a, Options o) : app(a), options(std::move(o)) {}

ServiceManager::~ServiceManager() {
    if (event_stream) event_stream->stop->fire();
}

device_manager::ordered_json ServiceManager::status_payload() const {
    device_manager::ordered_json j = device_manager::ordered_json::object();
    j["online"] = state.online;
    j["version"] = version;
    j["embedded"] = embedded;
    j["ports"] = device_manager::ordered_json::array({config.http_port, config.ws_port, config.events_port});
    return j;
}

void ServiceManager::emit_status() const {
    app.emit("service-status-update", status_payload());
}

void ServiceManager::set_ports(const Ports& p) noexcept {
    config.http_port = p[0];
    config.ws_port = p[1];
    config.events_port = p[2];
}

Task<void> ServiceManager::sleep(std::chrono::milliseconds d) {
    if (options.sleep) {
        co_await options.sleep(d);
        co_return;
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// ---- release channels and files --------------------------------------------------

std::optional<fs::path> ServiceManager::preview_lib_path(std::string_view name) const {
    const auto entries = parse_preview_bundle(options.preview_bundle);
    if (std::none_of(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; })) return std::nullopt;
    std::optional<fs::path> dir = options.resource_dir;
    if (!dir) {
        auto r = app.resource_dir();
        if (!r) return std::nullopt;
        dir = *r;
    }
    return *dir / "preview" / std::string(name) / std::string(library_file);
}

Expected<std::shared_ptr<KorvaServiceLib>> ServiceManager::load_sdk_lib() {
    std::optional<fs::path> path;
    if (sdk_channel != "stable") {
        if (auto p = preview_lib_path(sdk_channel); p && is_file(*p)) {
            path = *p;
        } else {
            log(LogLevel::Warn, "Preview SDK '" + sdk_channel + "' unavailable - falling back to stable channel");
            sdk_channel = "stable";
        }
    }
    if (!path) {
        path = options.system_lib_dir / std::string(library_file);
        if (!is_file(*path)) {
            std::optional<fs::path> dir = options.resource_dir;
            if (!dir)
                if (auto r = app.resource_dir()) dir = *r;
            if (dir) path = *dir / std::string(library_file);
        }
    }
    log(LogLevel::Info, "Loading " + sdk_channel + " SDK from " + path->string());
    auto lib = KorvaServiceLib::load(*path);
    if (!lib)
        return Expected<std::shared_ptr<KorvaServiceLib>>::failure("Failed to load SDK library (" + path->string() +
                                                                   "): " + lib.error());
    sdk_lib = *lib;
    return sdk_lib;
}

Expected<fs::path> ServiceManager::config_file_path() const {
    if (!embedded) return options.external_dir / std::string(config_file);
    auto dir = app.app_data_dir();
    if (!dir) return Expected<fs::path>::failure("Failed to resolve app data dir: " + dir.error());
    return *dir / std::string(config_file);
}

Expected<std::optional<std::string>> ServiceManager::get_service_settings() const {
    auto path = config_file_path();
    if (!path) return Expected<std::optional<std::string>>::failure(path.error());
    auto text = read_file(*path);
    if (text) log(LogLevel::Info, "Configuration file found at " + path->string());
    return text;
}

Expected<std::string> ServiceManager::get_external_service_version() const {
    const auto text = read_file(options.external_dir / "VERSION");
    if (!text) return Expected<std::string>::failure("Failed to read external service version file");
    auto v = service_json::read_text<service_json::ServiceVersion>(*text);
    if (!v) return Expected<std::string>::failure(v.error());
    return v->project_version;
}

Json ServiceManager::get_sdk_channel_info() const {
    std::optional<std::string> loaded;
    if (sdk_lib && sdk_channel == "stable") loaded = sdk_lib->get_version();
    Json channels = Json::array();
    for (const auto& e : parse_preview_bundle(options.preview_bundle)) {
        if (auto p = preview_lib_path(e.name); p && is_file(*p))
            channels.push_back({{"name", e.name}, {"version", e.version}, {"source", "bundled"}});
    }
    return {{"active_channel", sdk_channel},
            {"stable_version", loaded.value_or(std::string(stable_fallback_version))},
            {"channels", std::move(channels)}};
}

// ---- the external unit ---------------------------------------------------------

CommandResult ServiceManager::run_systemctl(const std::string& verb) const {
    CommandResult result;
    int err[2];
    if (descriptors::make_pipe(err) != 0) {
        result.error = std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = options.systemctl, v = verb, unit(unit_name);
    char* argv[] = {program.data(), v.data(), unit.data(), nullptr};
    pid_t pid = -1;
    const int rc = descriptors::spawn(pid, program.c_str(), &fa, argv, environ, true);
    posix_spawn_file_actions_destroy(&fa);
    ::close(err[1]);
    if (rc != 0) {
        ::close(err[0]);
        result.error = std::strerror(rc);
        return result;
    }
    result.launched = true;
    const auto deadline = std::chrono::steady_clock::now() + options.systemctl_timeout;
    char buf[4096];
    for (bool open = true; open;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{err[0], POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        const auto got = ::read(err[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) open = false;
        else result.stderr_text.append(buf, static_cast<std::size_t>(got));
    }
    ::close(err[0]);
    int status = 0;
    // The stream closed: the command ends now, or was killed.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!result.timed_out) result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

Task<bool> ServiceManager::manage_external_service(std::string verb) {
    service_breadcrumb("Managing external service: " + verb, BreadcrumbLevel::debug);
    // Named: GCC 12 destroys a temporary closure in a co_await expression twice.
    auto body = [this, verb] { return run_systemctl(verb); };
    const auto r = co_await framework::off_workers(std::move(body));
    const std::string unit(unit_name);
    if (!r.launched) {
        std::fprintf(stderr, "Failed to launch the service control command to %s %s: %s\n", verb.c_str(), unit.c_str(),
                     r.error.c_str());
        service_breadcrumb("Service control command unavailable: " + r.error, BreadcrumbLevel::warning);
        co_return false;
    }
    if (r.timed_out || r.status != 0) {
        const auto why = r.timed_out ? std::string("timed out") : service_embedded::utf8_lossy(r.stderr_text);
        std::fprintf(stderr, "Failed to %s service %s: %s\n", verb.c_str(), unit.c_str(), why.c_str());
        co_return false;
    }
    std::fprintf(stdout, "Successfully %s service %s\n", verb_past(verb).c_str(), unit.c_str());
    std::fflush(stdout);
    co_return true;
}

Task<void> ServiceManager::check_external_update(std::string current) {
    if (options.catalogue_host.empty() || options.catalogue_record_id.empty()) co_return;
    http::Request req;
    req.method = "GET";
    req.host = options.catalogue_host;
    req.port = options.catalogue_port;
    req.target = "/products/" + util::strings::percent_encode(options.catalogue_record_id) +
                 "?populate[releases][sort]=version:desc&populate[releases][filters][publishedAt][$notNull]=true";
    const auto reply = co_await http::fetch_tls(std::move(req), options.catalogue_ca, options.catalogue_timeout);
    if (!reply) co_return;
    const auto parsed = service_json::read_text<service_json::ApiResponse>(reply->body);
    if (!parsed) co_return;
    std::vector<service_json::ReleaseInfo> releases;
    for (auto& r : service_json::release_infos(*parsed))
        if (r.version.find("beta") == std::string::npos && r.version.find("develop") == std::string::npos)
            releases.push_back(std::move(r));
    std::string listed = "[";
    for (const auto& r : releases)
        listed += (listed.size() > 1 ? ", " : "") + std::string("ReleaseInfo { id: ") + std::to_string(r.id) +
                  ", version: \"" + r.version + "\" }";
    log(LogLevel::Debug, "Releases: " + listed + "]");
    if (releases.empty() || !util::strings::is_newer_version(releases.front().version, current)) co_return;
    Json payload = Json::object();
    payload["current"] = current;
    payload["latest"] = releases.front().version;
    app.emit("external-service-update-available", payload);
}

// ---- the library's blocking calls ------------------------------------------------

Task<std::optional<KorvaServiceHandle>> ServiceManager::create_instance() {
    auto body = [lib = sdk_lib] { return KorvaServiceHandle::create(lib); };
    co_return co_await framework::off_workers(std::move(body));
}

Task<bool> ServiceManager::start_instance(const std::optional<std::string>& config) {
    const auto* handle = &*service;
    auto body = [handle, config] { return handle->start(config); };
    co_return co_await framework::off_workers(std::move(body));
}

Task<void> ServiceManager::release_instance(bool stop_first) {
    if (!service) co_return;
    auto handle = std::make_shared<std::optional<KorvaServiceHandle>>(std::move(service));
    service.reset();
    auto body = [handle, stop_first] {
        if (stop_first) (*handle)->stop();
        handle->reset();
        return true;
    };
    co_await framework::off_workers(std::move(body));
}

// ---- start, stop and the events client ------------------------------------------

Task<Done> ServiceManager::manage_service(std::string action) {
    service_breadcrumb("Manage service requested: " + action, BreadcrumbLevel::info);
    auto swap = swap_lock->try_lock();
    if (!swap) co_return Done::failure("Service busy with another operation");
    const bool starting = action == "start";
    if (!starting && !state.online && !embedded) {
        stop_event_stream();
        co_return std::monostate{};
    }
    stop_event_stream();
    if (embedded) {
        service_breadcrumb("Managing embedded service", BreadcrumbLevel::debug);
        if (starting) {
            bool started = false;
            for (int attempt = 1; attempt <= embedded_start_attempts && !started; ++attempt) {
                log(LogLevel::Debug, "Attempting to start embedded service (attempt " + std::to_string(attempt) + "/" +
                                         std::to_string(embedded_start_attempts) + ")");
                if (!service) {
                    if (!sdk_lib) co_return Done::failure("SDK library not loaded");
                    auto created = co_await create_instance();
                    if (!created) co_return Done::failure("Failed to create embedded service handle");
                    service = std::move(*created);
                }
                auto text = get_service_settings();
                const auto config_text = text ? *text : std::nullopt;
                started = co_await start_instance(config_text);
                log(LogLevel::Debug, std::string("Embedded service start attempt result: ") + (started ? "true" : "false"));
                if (started) {
                    state.online = true;
                    service_breadcrumb("Embedded service started successfully", BreadcrumbLevel::info);
                    start_event_stream();
                } else {
                    co_await release_instance(true);
                    co_await sleep(retry_wait);
                }
            }
            if (!started) {
                // Refused every time: the UI learns it from the status event, the caller from the text.
                state.com_probing = true;
                emit_status();
                co_return Done::failure("Embedded service did not start after " +
                                        std::to_string(embedded_start_attempts) + " attempts");
            }
        } else {
            co_await release_instance(state.online);
            service_breadcrumb("Embedded service stopped", BreadcrumbLevel::info);
            state.online = false;
        }
    } else {
        const std::string verb = starting ? "start" : "stop";
        if (!co_await manage_external_service(verb)) {
            service_breadcrumb("External service " + verb + " failed", BreadcrumbLevel::error);
            co_return Done::failure("Failed to toggle external service");
        }
        embedded = false;
        service_breadcrumb("External service " + verb + " succeeded", BreadcrumbLevel::info);
        if (starting) {
            auto text = get_service_settings();
            set_ports(find_service_ports(text ? *text : std::nullopt));
            bool reachable = false;
            for (int poll = 1; poll <= external_polls && !reachable; ++poll) {
                auto reply = co_await request("GET", "version", std::nullopt);
                if (!reply) {
                    log(LogLevel::Info, "External service not reachable yet (attempt " + std::to_string(poll) + "/" +
                                            std::to_string(external_polls) + "): " + reply.error());
                } else if (auto v = service_json::read_text<service_json::ServiceVersion>(reply->body)) {
                    version = v->project_version;
                    log(LogLevel::Debug, "Using external service version: " + version);
                    state.online = true;
                    start_event_stream();
                    service_breadcrumb("Event stream started for external service", BreadcrumbLevel::debug);
                    reachable = true;
                    break;
                }
                co_await sleep(retry_wait);
            }
            if (!reachable) co_return Done::failure("External service started but did not become reachable");
        } else {
            state.online = false;
        }
    }
    state.com_probing = starting;
    emit_status();
    co_return std::monostate{};
}

void ServiceManager::start_event_stream() {
    if (event_stream && !event_stream_dead->load()) return;
    if (event_stream) {
        log(LogLevel::Info, "[EWS] event stream task exited — clearing dead handle for restart");
        event_stream->stop->fire();  // releases what still waits on it
        event_stream.reset();
        event_stream_dead->store(false);
    }
    auto stop = std::make_shared<framework::OneShot>();
    auto body = options.event_stream_body;
    event_stream_dead = std::make_shared<std::atomic<bool>>(false);
    auto dead = event_stream_dead;
    auto previous = std::exchange(event_stream_ended, std::make_shared<framework::OneShot>());
    app.runtime().spawn([](framework::AppHandle& a, EventStreamBody body, std::shared_ptr<framework::OneShot> stop,
                           std::shared_ptr<std::atomic<bool>> dead, std::shared_ptr<framework::OneShot> previous,
                           std::shared_ptr<framework::OneShot> ended, std::uint16_t port) -> Task<void> {
        // A stopped task ends at its next wait; until it has, this one does not connect.
        if (previous) co_await previous->wait();
        Done r = std::monostate{};
        if (!stop->fired()) {
            try {
                if (body) r = co_await body(a, stop, port);
                else co_await stop->wait();
            } catch (const std::exception& e) {
                r = Done::failure(e.what());
            }
        }
        if (!r) std::fprintf(stderr, "[WS] connect/run error: %s\n", r.error().c_str());
        dead->store(true);
        ended->fire();
    }(app, std::move(body), stop, dead, std::move(previous), event_stream_ended, config.events_port));
    event_stream = EventStreamTask{std::move(stop)};
    log(LogLevel::Info, "Started event stream");
}

void ServiceManager::stop_event_stream() {
    if (event_stream) {
        event_stream->stop->fire();
        event_stream.reset();
    }
    log(LogLevel::Info, "Stopped event stream");
}

// ---- requests --------------------------------------------------------------

Expected<http::Request> ServiceManager::build_request(std::string_view method, std::string_view path,
                                                      const std::optional<Json>& body) const {
    using R = Expected<http::Request>;
    const bool accepted = method == "GET" || method == "PUT" || method == "POST" || method == "DELETE";
    if (!accepted) return R::failure("Invalid method");
    if ((method == "PUT" || method == "POST") && !body) return R::failure(std::string(method) + " requires a body");
    http::Request req;
    req.method = std::string(method);
    req.port = config.http_port;
    req.target = with_preview_params(app, "/" + config.version + "/" + std::string(path));
    if (method == "PUT" || method == "POST") req.body = body->dump();
    return req;
}

Expected<http::Request> ServiceManager::raw_request(std::string_view method, std::string_view path,
                                                    const std::optional<Json>& body) const {
    using R = Expected<http::Request>;
    const bool accepted = method == "GET" || method == "POST" || method == "PATCH" || method == "DELETE";
    if (!accepted) return R::failure("Unsupported method: " + std::string(method));
    if ((method == "POST" || method == "PATCH") && !body) return R::failure(std::string(method) + " requires a body");
    http::Request req;
    req.method = std::string(method);
    req.port = config.http_port;
    req.target = with_preview_params(app, "/" + std::string(path));
    if (method == "POST" || method == "PATCH") req.body = body->dump();
    return req;
}

Task<Expected<http::Response>> ServiceManager::request(std::string method, std::string path, std::optional<Json> body) {
    auto req = build_request(method, path, body);
    if (!req) co_return Expected<http::Response>::failure(req.error());
    co_return co_await http::fetch(std::move(*req), options.request_timeout);
}

Task<Expected<bool>> ServiceManager::get_com_ports_available() {
    using R = Expected<bool>;
    auto reply = co_await request("GET", "expert/status", std::nullopt);
    if (!reply) co_return R::failure("Failed to get expert/status");
    const auto json = Json::parse(reply->body, nullptr, false);
    if (json.is_discarded()) {
        std::string why;
        try {
            (void)Json::parse(reply->body).is_null();
        } catch (const std::exception& e) {
            why = e.what();
        }
        log(LogLevel::Error, "Failed to parse expert/status JSON: " + why);
        co_return R::failure(why);
    }
    const Json* global = member(json, "global");
    const Json* serial = global ? member(*global, "serial_enable") : nullptr;
    co_return !(serial && serial->is_boolean() && !serial->get<bool>());
}

// ---- the web UI's commands ---------------------------------------------------

Task<Done> ServiceManager::set_service_settings(std::string settings) {
    service_breadcrumb("Updating service settings", BreadcrumbLevel::info);
    auto path = config_file_path();
    if (!path) co_return Done::failure(path.error());
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) co_return Done::failure("Failed to create config directory: " + ec.message());
    // Replaced as a whole: a crash mid-write never leaves half a file.
    if (auto w = framework::write_file_atomically(*path, settings); !w)
        co_return Done::failure("Failed to write service settings: " + w.error());
    auto text = get_service_settings();
    const auto read_back = text ? *text : std::nullopt;
    const auto p = find_service_ports(read_back);
    log(LogLevel::Info, "Service ports: " + ports_text(p));
    set_ports(p);
    if (auto r = co_await manage_service("stop"); !r) co_return r;
    if (auto r = co_await manage_service("start"); !r) co_return r;
    Json data = Json::object();
    data["config"] = read_back ? Json(*read_back) : Json("None");
    service_breadcrumb("Service settings applied", BreadcrumbLevel::info, std::move(data));
    co_return std::monostate{};
}

Task<Done> ServiceManager::set_com_ports_available(bool enabled) {
    service_breadcrumb(std::string("Set COM ports available: ") + (enabled ? "true" : "false"), BreadcrumbLevel::info);
    auto current = co_await get_com_ports_available();
    if (!current) co_return Done::failure(current.error());
    if (*current == enabled) co_return std::monostate{};
    if (embedded) {
        http::Request req;
        req.method = "POST";
        req.port = config.http_port;
        req.target = "/settings";
        Json body = Json::object();
        body["communication/serial/enabled"] = enabled;
        req.body = body.dump();
        auto reply = co_await http::fetch(std::move(req), options.request_timeout);
        if (!reply) co_return Done::failure("Error sending request: " + reply.error());
        if (!reply->success()) co_return Done::failure("Failed to set serial communication");
        state.com_probing = enabled;
        service_breadcrumb("Updated serial enable via settings API", BreadcrumbLevel::debug);
        co_return std::monostate{};
    }
    Json body = Json::object();
    body["enable"] = enabled;
    auto reply = co_await request("POST", "serial_enable", std::move(body));
    if (!reply) co_return Done::failure(reply.error());
    if (!reply->success()) co_return Done::failure("Failed to set serial communication");
    state.com_probing = enabled;
    service_breadcrumb("Updated serial enable via legacy endpoint", BreadcrumbLevel::debug);
    co_return std::monostate{};
}

Task<Done> ServiceManager::set_embedded_service(bool enabled) {
    service_breadcrumb(std::string("Set embedded service: ") + (enabled ? "true" : "false"), BreadcrumbLevel::info);
    if (embedded == enabled) co_return std::monostate{};
    auto swap = swap_lock->try_lock();
    if (!swap) co_return Done::failure("Service busy with another operation");
    if (enabled) {
        if (!service) {
            if (!sdk_lib) co_return Done::failure("SDK library not loaded");
            auto created = co_await create_instance();
            if (!created) co_return Done::failure("Failed to create embedded service handle");
            service = std::move(*created);
        }
        version = (sdk_lib ? sdk_lib->get_version() : std::nullopt).value_or(std::string(unknown_version));
        service_breadcrumb("Embedded service enabled", BreadcrumbLevel::info);
    } else {
        co_await release_instance(state.online);
        version = unknown_version;
        state.preflight_ok = false;
        service_breadcrumb("Embedded service disabled", BreadcrumbLevel::info);
    }
    embedded = enabled;
    state.online = false;
    state.com_probing = false;
    emit_status();
    co_return std::monostate{};
}

// ---- start-up preflight ------------------------------------------------------

Task<Done> ServiceManager::preflight() {
    service_breadcrumb("Running preflight", BreadcrumbLevel::info);
    auto swap = co_await swap_lock->lock();
    auto store = app.stores().load("settings.json");
    if (!store) co_return Done::failure(store.error());
    const auto auto_start_value = (*store)->get("autoStartService");
    const bool auto_start = !(auto_start_value && auto_start_value->is_boolean()) || auto_start_value->get<bool>();
    const auto channel_value = (*store)->get("sdkChannel");
    const std::string stored_channel =
        channel_value && channel_value->is_string() ? channel_value->get<std::string>() : "stable";

    sdk_channel = resolve_channel(stored_channel, parse_preview_bundle(options.preview_bundle));
    if (auto lib = load_sdk_lib(); !lib) log(LogLevel::Error, "SDK library load failed: " + lib.error());

    const auto external_version = get_external_service_version();
    log(LogLevel::Info, "External service version: " + (external_version ? *external_version : std::string("unknown")));

    {
        auto text = get_service_settings();
        const auto p = find_service_ports(text ? *text : std::nullopt);
        log(LogLevel::Info, "Service ports: " + ports_text(p));
        set_ports(p);
    }

    auto probe = co_await request("GET", "version", std::nullopt);
    if (!probe) {
        if (auto_start) {
            log(LogLevel::Debug, "No external service running, using embedded service");
            version = (sdk_lib ? sdk_lib->get_version() : std::nullopt).value_or(std::string(unknown_version));
            embedded = true;
            if (!sdk_lib) co_return Done::failure("SDK library not loaded");
            auto created = co_await create_instance();
            if (!created) co_return Done::failure("Failed to create Korva service");
            co_await release_instance(false);
            service = std::move(*created);
            auto text = get_service_settings();
            const auto config_text = text ? *text : std::nullopt;
            set_ports(find_service_ports(config_text));
            state.online = co_await start_instance(config_text);
        } else {
            log(LogLevel::Info, "No external service running, but auto-start service is disabled");
        }
    } else {
        auto v = service_json::read_text<service_json::ServiceVersion>(probe->body);
        if (!v) {
            log(LogLevel::Error, "Failed to parse service version JSON: " + v.error());
            co_return Done::failure(v.error());
        }
        version = v->project_version;
        log(LogLevel::Debug, "Using external service version: " + version);
        embedded = false;
        state.online = true;
        co_await check_external_update(version);
    }
    if (state.online) start_event_stream();
    auto serial = co_await get_com_ports_available();
    state.com_probing = serial ? *serial : true;
    const auto done = "Preflight complete (version: " + version + "-" + (embedded ? "embedded" : "external") + ")";
    log(LogLevel::Info, done);
    service_breadcrumb(done, BreadcrumbLevel::info);
    emit_status();
    co_return std::monostate{};
}

}  // namespace device_manager::service::service_manager
