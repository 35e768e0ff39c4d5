#include "telemetry/mod.hpp"

#include <atomic>
#include <mutex>

#include "framework/log.hpp"
#include "service/service_device.hpp"
#include "service/service_embedded.hpp"
#include "util/store.hpp"

#ifndef KORVA_TELEMETRY_HOST
#define KORVA_TELEMETRY_HOST ""
#endif
#ifndef KORVA_TELEMETRY_KEY
#define KORVA_TELEMETRY_KEY ""
#endif

namespace device_manager::telemetry {

namespace {

using framework::LogLevel;
using Json = device_manager::ordered_json;
using Done = Expected<std::monostate>;

// Written once before `set` is raised; read without a lock after.
template <class T>
class SetOnce {
public:
    bool store(std::shared_ptr<T> v) {
        std::lock_guard lock(_mutex);
        if (_set.load(std::memory_order_relaxed)) return false;
        _value = std::move(v);
        _set.store(true, std::memory_order_release);
        return true;
    }
    std::shared_ptr<T> get() const {
        return _set.load(std::memory_order_acquire) ? _value : nullptr;
    }
    T* raw() const { return _set.load(std::memory_order_acquire) ? _value.get() : nullptr; }
    void reset() {
        std::lock_guard lock(_mutex);
        _set.store(false, std::memory_order_release);
        _value.reset();
    }

private:
    std::mutex _mutex;
    std::atomic<bool> _set{false};
    std::shared_ptr<T> _value;
};

std::atomic<bool> STARTED{false};
std::atomic<bool> APP_SESSION_STARTED{false};
SetOnce<AppSession> APP_SESSION;
SetOnce<collector::Collector> COLLECTOR;
SetOnce<client::Uploader> UPLOADER;

// Set by `init` on the window loop's thread, read by the start it leads to.
Options g_options;
framework::Runtime* g_runtime = nullptr;  // published with COLLECTOR

void log(LogLevel level, const std::string& message) { framework::log_write(level, log_target, message); }

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

std::string install_id(framework::AppHandle& app) {
    auto store = app.stores().load("settings.json");
    if (!store) return uuid_v4();
    const auto v = (*store)->get("telemetryInstallId");
    if (v && v->is_string() && !v->get<std::string>().empty()) return v->get<std::string>();
    auto id = uuid_v4();
    (*store)->set("telemetryInstallId", id);
    (void)(*store)->save();
    return id;
}

// After the writes queued so far, so the loop finds them in the database.
void wake_after_writes(collector::Collector& c) {
    if (auto u = UPLOADER.get()) c.writer().post([u] { u->wake(); });
}

}  // namespace

Options default_options() {
    Options o;
    o.endpoint.host = KORVA_TELEMETRY_HOST;
    o.endpoint.api_key = KORVA_TELEMETRY_KEY;
    return o;
}

void init(framework::AppHandle& app, Options options) {
    g_options = std::move(options);
    if (auto store = app.stores().load("settings.json"); !store) {
        log(LogLevel::Warn, "[telemetry] cannot open settings store: " + store.error() + "; telemetry off");
        set_switch(false);
    } else {
        const bool on = util::store::settings_switch_on(app, "telemetry");
        set_switch(on);
        if (on) return start(app);
    }
    log(LogLevel::Info, "[telemetry] not started: no user consent");
}

void start(framework::AppHandle& app) {
    if (STARTED.exchange(true)) return;
    if (!g_options.device_list) g_options.device_list = [] { return service::service_device::get_device_list(); };
    const auto dir = app.app_data_dir();
    if (!dir) {
        log(LogLevel::Warn, "[telemetry] cannot resolve app_data_dir: " + dir.error() + "; disabling telemetry");
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    const auto path = *dir / database_name;
    auto queue = queue::Queue::open(path, g_options.clocks.system, g_options.busy_timeout);
    if (!queue) {
        log(LogLevel::Warn, "[telemetry] cannot open queue at " + quoted(path.string()) + ": " + queue.error() +
                                "; disabling telemetry");
        return;
    }
    auto c = std::make_shared<collector::Collector>(*queue, install_id(app), g_options.clocks);
    auto u = client::Uploader::start(app.runtime(), *queue, g_options.endpoint);
    g_runtime = &app.runtime();
    COLLECTOR.store(std::move(c));
    UPLOADER.store(std::move(u));
    APP_SESSION.store(std::make_shared<AppSession>(AppSession{uuid_v4(), g_options.clocks.steady()}));
    service::service_embedded::set_session_transition_hook(&on_service_session_log_transition);
    record_app_session_started();
    log(LogLevel::Info, "[telemetry] started with user consent");
}

void set_enabled(framework::AppHandle& app, bool on) {
    set_switch(on);
    if (!on) {
        APP_SESSION_STARTED = false;
        // On the writer's strand, so rows still on their way go too.
        if (auto u = UPLOADER.get()) {
            if (auto* c = COLLECTOR.raw()) c->writer().post([u] { u->clear_queue(); });
            else u->clear_queue();
        }
    }
    if (auto store = app.stores().load("settings.json")) {
        (*store)->set("telemetry", on);
        (void)(*store)->save();
    }
    if (on) {
        start(app);
        record_app_session_started();
    }
}

Done record(std::string_view event, Json properties) {
    if (!enabled()) return std::monostate{};
    const auto first = event.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string_view::npos) return Done::failure("telemetry event name cannot be empty");
    if (!properties.is_object()) return Done::failure("telemetry event properties must be an object");
    auto* c = COLLECTOR.raw();
    if (!c) return std::monostate{};
    c->record(event, std::move(properties));
    wake_after_writes(*c);
    return std::monostate{};
}

void flush_blocking(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto* c = COLLECTOR.raw();
    // Transitions the service logged before exit close their sessions first.
    if (c) c->writer().drain(deadline);
    const auto session = APP_SESSION.get();
    if (APP_SESSION_STARTED.load() && session) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(g_options.clocks.steady() - session->started);
        (void)record("app_session_ended",
                     Json{{"app_session_id", session->id},
                          {"duration_seconds", static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()))}});
    }
    if (c) {
        c->flush_all_as_interrupted();
        c->writer().drain(deadline);
    }
    if (auto u = UPLOADER.get()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        u->flush_blocking(std::max(left, std::chrono::milliseconds(0)));
    }
}

void on_service_session_log_transition(std::uint64_t number, std::string_view from, std::string_view to) {
    if (!enabled()) return;
    auto c = COLLECTOR.get();
    if (!c) return;
    const bool opens = from == "init" && to == "running";
    const bool closes = from == "running" && to == "closing";
    if (!opens && !closes) return;
    const auto at = c->now();
    auto& writer = c->writer();
    if (opens) {
        writer.post([c, number, at] { c->record_service_session_started(number, at); });
    } else {
        writer.post([c, number, at] { c->record_service_session_ended(number, at); });
        wake_after_writes(*c);
    }
}

void record_device_connected(const service_json::DeviceEventData& event, std::optional<bool> firmware_status) {
    if (!enabled()) return;
    auto c = COLLECTOR.get();
    if (!c) return;
    auto fetch = g_options.device_list;
    auto task = [](std::shared_ptr<collector::Collector> c, DeviceListSource fetch, service_json::DeviceEventData event,
                   std::optional<bool> firmware) -> framework::Task<void> {
        auto request = fetch();
        const auto list = co_await std::move(request);
        c->store_connected(collector::describe_device(list, event, firmware, c->clocks().system()));
    };
    g_runtime->spawn(task(std::move(c), std::move(fetch), event, firmware_status));
}

void record_device_disconnected(const service_json::DeviceEventData& event) {
    auto* c = COLLECTOR.raw();
    if (!c) return;
    c->record_disconnected(event);
    wake_after_writes(*c);
}

void note_ws_session_started(const service_json::SessionData& session) {
    if (!enabled()) return;
    if (auto* c = COLLECTOR.raw()) c->note_ws_session_started(session.session_id, session.profile, session.name);
}

void record_app_session_started() {
    if (!enabled()) return;
    if (APP_SESSION_STARTED.exchange(true)) return;
    const auto session = APP_SESSION.get();
    if (!session) {
        APP_SESSION_STARTED = false;
        return;
    }
    (void)record("app_session_started", Json{{"app_session_id", session->id}});
}

void register_telemetry_commands(framework::Commands& commands, framework::AppHandle& app) {
    commands.add_sync("telemetry_record", [](const framework::Args& args, const framework::Invocation&) -> framework::Answer {
        auto event = args.get<std::string>("event");
        if (!event) return framework::Answer::failure(event.error());
        auto props = args.get<Json>("props");
        if (!props) return framework::Answer::failure(props.error());
        if (auto r = record(*event, std::move(*props)); !r) return framework::Answer::failure(r.error());
        return Json(nullptr);
    });
    commands.add_sync("set_telemetry_enabled",
                      [&app](const framework::Args& args, const framework::Invocation&) -> framework::Answer {
                          auto on = args.get<bool>("enabled");
                          if (!on) return framework::Answer::failure(on.error());
                          set_enabled(app, *on);
                          return Json(nullptr);
                      });
}

std::shared_ptr<collector::Collector> collector_instance() { return COLLECTOR.get(); }
std::shared_ptr<client::Uploader> uploader_instance() { return UPLOADER.get(); }
std::optional<AppSession> app_session() {
    if (auto s = APP_SESSION.get()) return *s;
    return std::nullopt;
}

void reset_for_test() {
    if (auto* c = COLLECTOR.raw()) c->writer().drain(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    // Set once per process: the next start, or another test's hook, needs it free.
    service::service_embedded::clear_session_transition_hook(&on_service_session_log_transition);
    UPLOADER.reset();
    COLLECTOR.reset();
    APP_SESSION.reset();
    set_switch(false);
    STARTED = false;
    APP_SESSION_STARTED = false;
    g_runtime = nullptr;
    g_options = Options{};
}

}  // namespace device_manager::telemetry
