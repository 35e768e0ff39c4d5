#include "service/service_management.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "framework/log.hpp"
#include "util/store.hpp"
#include "util/strings.hpp"

namespace device_manager::service::service_management {

using framework::LogLevel;
namespace http = util::http;

namespace {

void log(LogLevel level, std::string_view message) { framework::log_write(level, log_target, message); }

std::mutex cell_mutex;
ManagerRef cell;

Reply not_ready() { return Reply::failure(std::string(not_initialized)); }

// Built under the mutex, sent after it is released: a stalled service
// holds up only its own caller.
template <class Build>
Task<Reply> call(ManagerRef m, Build build, std::optional<std::chrono::milliseconds> timeout) {
    if (!m) co_return not_ready();
    Expected<http::Request> req = Expected<http::Request>::failure("");
    std::chrono::milliseconds bound{};
    {
        auto guard = co_await m->mutex.lock();
        req = build(m->manager);
        bound = timeout.value_or(m->manager.options.request_timeout);
    }
    if (!req) co_return Reply::failure(req.error());
    co_return co_await http::fetch(std::move(*req), bound);
}

Task<bool> settings_switch(std::string_view key) {
    auto m = service_manager_cell();
    if (!m) co_return false;
    auto guard = co_await m->mutex.lock();
    co_return util::store::settings_switch_on(m->manager.app, key);
}

struct OptedIn {
    std::mutex mutex;
    std::set<std::string, std::less<>> ids;
};
OptedIn& opted_in_sessions() {
    static OptedIn set;
    return set;
}

}  // namespace

ManagerRef service_manager_cell() {
    std::lock_guard lock(cell_mutex);
    return cell;
}

void replace_service_manager_for_test(ManagerRef manager) {
    std::lock_guard lock(cell_mutex);
    cell = std::move(manager);
}

Task<void> run_preflight(ManagerRef m) {
    auto guard = co_await m->mutex.lock();
    auto r = co_await m->manager.preflight();
    m->manager.state.preflight_ok = r.has_value();
    if (!r) log(LogLevel::Error, "preflight failed: " + r.error());
}

void init_service_manager(framework::AppHandle& app, service_manager::Options options) {
    auto m = std::make_shared<LockedManager>(app, std::move(options));
    {
        std::lock_guard lock(cell_mutex);
        if (cell) {
            std::fprintf(stderr, "Service manager already initialized\n");
            std::abort();
        }
        cell = m;
    }
    app.runtime().spawn(run_preflight(std::move(m)));
}

// ---- paths and the proxy -----------------------------------------------------

ServicePath& ServicePath::literal(std::string_view part) {
    if (!_path.empty()) _path += '/';
    _path += part;
    return *this;
}

ServicePath& ServicePath::value(std::string_view v) {
    if (!_path.empty()) _path += '/';
    // A dot segment would be resolved away by a normalising peer.
    if (v == "." || v == "..") {
        for (std::size_t i = 0; i < v.size(); ++i) _path += "%2E";
    } else {
        _path += util::strings::percent_encode(v);
    }
    return *this;
}

ServicePath& ServicePath::query(std::string_view key, std::string_view v) {
    _path += _has_query ? '&' : '?';
    _has_query = true;
    _path += util::strings::percent_encode(key);
    _path += '=';
    _path += util::strings::percent_encode(v);
    return *this;
}

Task<Reply> service_call(ManagerRef m, std::string method, std::string path, std::optional<Json> body,
                         std::optional<std::chrono::milliseconds> timeout) {
    co_return co_await call(
        std::move(m), [&](ServiceManager& s) { return s.build_request(method, path, body); }, timeout);
}

Task<Reply> service_call_raw(ManagerRef m, std::string method, std::string path, std::optional<Json> body,
                             std::optional<std::chrono::milliseconds> timeout) {
    co_return co_await call(
        std::move(m), [&](ServiceManager& s) { return s.raw_request(method, path, body); }, timeout);
}

Task<Reply> service_call(std::string method, std::string path, std::optional<Json> body,
                         std::optional<std::chrono::milliseconds> timeout) {
    co_return co_await service_call(service_manager_cell(), std::move(method), std::move(path), std::move(body), timeout);
}

Task<Reply> service_call_raw(std::string method, std::string path, std::optional<Json> body,
                             std::optional<std::chrono::milliseconds> timeout) {
    co_return co_await service_call_raw(service_manager_cell(), std::move(method), std::move(path), std::move(body),
                                        timeout);
}

// ---- facts -------------------------------------------------------------------

std::string with_profile_param(std::string url, std::string_view role, std::string_view service_version) {
    if (!util::strings::is_newer_version(service_version, "3.5.1")) return url;
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += "profile=";
    url += profile_prefix;  // ":" may stand in a query as it is
    url += util::strings::percent_encode(role);
    return url;
}

Task<std::string> get_ws_url() {
    auto m = service_manager_cell();
    if (!m) co_return "ws://127.0.0.1:" + std::to_string(service_manager::default_ports[1]);
    auto guard = co_await m->mutex.lock();
    co_return "ws://127.0.0.1:" + std::to_string(m->manager.config.ws_port);
}

Task<std::string> get_service_version() {
    auto m = service_manager_cell();
    if (!m) co_return std::string();
    auto guard = co_await m->mutex.lock();
    co_return m->manager.version;
}

Task<bool> freeform_unlocked() { return settings_switch("freeformUnlocked"); }
Task<bool> experiments_enabled() { return settings_switch("experimentalUiVisible"); }
Task<bool> experimental_api_enabled() { return settings_switch("experimentalApiEnabled"); }

bool mount_pivot_supported(std::string_view version) {
    if (util::strings::semver_compare(version, std::string("3.5.8") + "-0") < 0) return false;
    return version.find("demofair") == std::string_view::npos;
}

// ---- experimental opt-in -------------------------------------------------------

Task<bool> enable_session_experimental(std::string id) {
    const auto path = ServicePath("sessions").value(id).literal("config/serialization/experimental/enabled").str();
    Json body = Json::object();
    body["value"] = true;
    auto reply = co_await service_call_raw("POST", path, std::move(body));
    if (!reply) {
        log(LogLevel::Warn, "session " + id + " experimental opt-in failed: " + reply.error());
        co_return false;
    }
    if (!reply->success()) {
        log(LogLevel::Warn, "session " + id + " experimental opt-in rejected (HTTP " + reply->status_line() + ")");
        co_return false;
    }
    co_return true;
}

Task<bool> ensure_session_experimental(std::string id) {
    {
        auto& set = opted_in_sessions();
        std::lock_guard lock(set.mutex);
        if (set.ids.contains(id)) co_return true;
    }
    if (!co_await enable_session_experimental(id)) co_return false;
    auto& set = opted_in_sessions();
    std::lock_guard lock(set.mutex);
    set.ids.insert(std::move(id));
    co_return true;
}

void forget_session_experimental(std::string_view id) {
    auto& set = opted_in_sessions();
    std::lock_guard lock(set.mutex);
    if (const auto it = set.ids.find(id); it != set.ids.end()) set.ids.erase(it);
}

void retain_live_sessions_experimental(const std::vector<std::pair<std::string, std::string>>& sessions) {
    std::set<std::string_view> live;
    for (const auto& s : sessions) live.insert(s.first);
    auto& set = opted_in_sessions();
    std::lock_guard lock(set.mutex);
    std::erase_if(set.ids, [&](const std::string& id) { return !live.contains(id); });
}

std::vector<std::string> opted_in_sessions_snapshot() {
    auto& set = opted_in_sessions();
    std::lock_guard lock(set.mutex);
    return {set.ids.begin(), set.ids.end()};
}

std::string profile_configure_message(std::string_view role) {
    return Json{{"session", {{"configure", {{"profile", {{"name", std::string(profile_prefix) + std::string(role)}}}}}}}}
        .dump();
}

// ---- start, stop, exit -----------------------------------------------------------

Task<Done> shutdown_embedded_service() {
    auto m = service_manager_cell();
    if (!m) co_return Done::failure(std::string(not_initialized));
    auto guard = co_await m->mutex.lock();
    if (!m->manager.embedded) co_return std::monostate{};
    co_return co_await m->manager.manage_service("stop");
}

Task<void> end_event_stream() {
    auto m = service_manager_cell();
    if (!m) co_return;
    auto guard = co_await m->mutex.lock();
    if (m->manager.event_stream) m->manager.stop_event_stream();
}

Task<Done> manage_service(std::string action) {
    auto m = service_manager_cell();
    if (!m) co_return Done::failure(std::string(not_initialized));
    auto guard = co_await m->mutex.lock();
    co_return co_await m->manager.manage_service(std::move(action));
}

Task<Done> set_com_ports_available(bool enabled) {
    auto m = service_manager_cell();
    if (!m) co_return Done::failure(std::string(not_initialized));
    auto guard = co_await m->mutex.lock();
    co_return co_await m->manager.set_com_ports_available(enabled);
}

// ---- the web UI's commands ---------------------------------------------------

namespace {

using framework::Answer;
using framework::Args;
using framework::Invocation;

Answer done_answer(const Done& d) { return d ? Answer(Json(nullptr)) : Answer::failure(d.error()); }

// Arguments are checked before anything else; the body holds the manager.
enum class Arg { none, text, boolean };

template <class Body>
framework::Commands::Async with_manager(std::function<ManagerRef()> get, Body body, const char* key = nullptr,
                                        Arg kind = Arg::none) {
    return [get = std::move(get), body = std::move(body), key, kind](Args args, Invocation) -> Task<Answer> {
        if (kind == Arg::text)
            if (auto v = args.get<std::string>(key); !v) co_return Answer::failure(v.error());
        if (kind == Arg::boolean)
            if (auto v = args.get<bool>(key); !v) co_return Answer::failure(v.error());
        auto m = get();
        if (!m) co_return Answer::failure(std::string(not_initialized));
        auto guard = co_await m->mutex.lock();
        co_return co_await body(m->manager, args);
    };
}

}  // namespace

void register_service_commands(framework::Commands& commands) {
    register_service_commands(commands, [] { return service_manager_cell(); });
}

void register_service_commands(framework::Commands& c, std::function<ManagerRef()> get) {
    c.add_async("restart_event_stream", with_manager(get, [](ServiceManager& s, const Args&) -> Task<Answer> {
                    if (s.event_stream) {
                        s.stop_event_stream();
                        s.start_event_stream();
                    }
                    co_return Json(nullptr);
                }));
    c.add_async("get_sdk_channel_info", with_manager(get, [](ServiceManager& s, const Args&) -> Task<Answer> {
                    co_return s.get_sdk_channel_info();
                }));
    c.add_async("set_service_settings", with_manager(get, [](ServiceManager& s, const Args& a) -> Task<Answer> {
                    auto settings = a.get<std::string>("settings");
                    if (!settings) co_return Answer::failure(settings.error());
                    co_return done_answer(co_await s.set_service_settings(std::move(*settings)));
                }, "settings", Arg::text));
    c.add_async("get_service_settings", with_manager(get, [](ServiceManager& s, const Args&) -> Task<Answer> {
                    auto text = s.get_service_settings();
                    if (!text) co_return Answer::failure(text.error());
                    co_return *text ? Json(**text) : Json(nullptr);
                }));
    c.add_async("get_service_ports", with_manager(get, [](ServiceManager& s, const Args&) -> Task<Answer> {
                    const auto p = s.ports();
                    co_return Json::array({p[0], p[1], p[2]});
                }));
    c.add_async("manage_service", with_manager(get, [](ServiceManager& s, const Args& a) -> Task<Answer> {
                    auto action = a.get<std::string>("action");
                    if (!action) co_return Answer::failure(action.error());
                    co_return done_answer(co_await s.manage_service(std::move(*action)));
                }, "action", Arg::text));
    // Holds the manager's mutex for the whole body, as the commands around it do.
    c.add_async("set_com_ports_available", with_manager(get, [](ServiceManager& s, const Args& a) -> Task<Answer> {
                    auto enabled = a.get<bool>("enabled");
                    if (!enabled) co_return Answer::failure(enabled.error());
                    co_return done_answer(co_await s.set_com_ports_available(*enabled));
                }, "enabled", Arg::boolean));
    c.add_async("get_com_ports_available", with_manager(get, [](ServiceManager& s, const Args&) -> Task<Answer> {
                    auto r = co_await s.get_com_ports_available();
                    if (!r) co_return Answer::failure(r.error());
                    co_return Json(*r);
                }));
    c.add_async("set_embedded_service", with_manager(get, [](ServiceManager& s, const Args& a) -> Task<Answer> {
                    auto enabled = a.get<bool>("enabled");
                    if (!enabled) co_return Answer::failure(enabled.error());
                    co_return done_answer(co_await s.set_embedded_service(*enabled));
                }, "enabled", Arg::boolean));
    c.add_async("get_service_status", with_manager(get, [](ServiceManager& s, const Args&) -> Task<Answer> {
                    auto payload = s.status_payload();
                    if (s.state.online) s.start_event_stream();
                    co_return payload;
                }));
}

}  // namespace device_manager::service::service_management
