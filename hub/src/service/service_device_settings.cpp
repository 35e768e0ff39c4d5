#include "service/service_device_settings.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "framework/log.hpp"
#include "service/service_device.hpp"
#include "service/service_device_config.hpp"
#include "service/service_management.hpp"
#include "service/service_session_settings.hpp"
#include "service/service_session_store.hpp"
#include "util/strings.hpp"

namespace device_manager::service::service_device_settings {

namespace store = service_session_store;
using framework::LogLevel;

namespace {

void log(LogLevel level, std::string_view message) { framework::log_write(level, log_target, message); }

std::string utc_now_rfc3339() {
    const auto now = std::chrono::system_clock::now();
    const auto t = std::chrono::system_clock::to_time_t(now);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
    return buf;
}

}  // namespace

Json mount_pair_snapshot(const LiveDeviceConfig& live) {
    Json pair = Json::object();
    if (!live.trigger_mode) return pair;
    pair["body_orientation"] = {{"trigger_mode", *live.trigger_mode}};
    if (*live.trigger_mode == "freeze" && live.mount_rotation) {
        const auto& r = *live.mount_rotation;
        pair["mount"] = {{"transform", {{"rotation", {{"x", r.x}, {"y", r.y}, {"z", r.z}, {"w", r.w}}}}}};
    }
    return pair;
}

Json defaults_snapshot(const LiveDeviceConfig& live) {
    Json values = Json::object();
    if (live.handedness) values["handedness"] = *live.handedness;
    if (const auto& g = live.gravity_compensation)
        values["gravity_compensation"] = {{"enabled", g->enabled}, {"scaling_factor", g->scaling_factor}};
    values.update(mount_pair_snapshot(live));
    return values;
}

std::optional<Json> complete_defaults_with_pair(const Json& values, bool trusted, const LiveDeviceConfig& live) {
    if (!trusted || values.contains("body_orientation")) return std::nullopt;
    const Json pair = mount_pair_snapshot(live);
    if (pair.empty()) return std::nullopt;
    Json completed = values;
    completed.update(pair);
    return completed;
}

Task<void> write_defaults_snapshot(framework::AppHandle& app, std::string device_path, std::string device_id,
                                   Json values, bool trusted) {
    Json record = {{"values", std::move(values)}, {"trusted", trusted}, {"captured_at", utc_now_rfc3339()}};
    auto update = store::update_devices_map(app, [&](Json& devices) {
        Json entry = store::device_entry(devices, device_path);
        entry["defaults"] = std::move(record);
        devices[device_path] = std::move(entry);
        return framework::Done(std::monostate{});
    });
    auto written = co_await std::move(update);
    if (!written) {
        log(LogLevel::Warn, "devices: defaults snapshot write failed for " + device_path + ": " + written.error());
        co_return;
    }
    log(LogLevel::Info, "devices: captured power-up defaults for " + device_path +
                            " (trusted: " + (trusted ? "true" : "false") + ")");
    app.emit("device-defaults-updated", Json{{"device_id", device_id}});
}

// ---- power-up defaults and the replay at connect ------------------------------------

namespace {

struct Waiters {
    std::mutex mutex;
    std::set<std::string, std::less<>> ids;
    WaiterClock clock;
};
Waiters& waiters() {
    static Waiters w;
    return w;
}
std::atomic<bool> swept{false};

bool registered(std::string_view id) {
    auto& w = waiters();
    std::lock_guard lock(w.mutex);
    return w.ids.contains(id);
}
void unregister(std::string_view id) {
    auto& w = waiters();
    std::lock_guard lock(w.mutex);
    if (const auto it = w.ids.find(id); it != w.ids.end()) w.ids.erase(it);
}
WaiterClock waiter_clock() {
    auto& w = waiters();
    std::lock_guard lock(w.mutex);
    return w.clock;
}

Task<void> pause(const WaiterClock& clock, std::chrono::milliseconds d) {
    if (clock.sleep) {
        auto sleeping = clock.sleep(d);
        co_await std::move(sleeping);
        co_return;
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

std::string service_route(std::string_view device_path) { return service_session_settings::route_prefix(device_path); }

const service_json::TorvikDevice* find_arm(const service_json::UnifiedDeviceList& list, std::string_view id) {
    for (const auto& arm : list.arms)
        if (arm.device_id == id) return &arm;
    return nullptr;
}

double number_or(const Json& o, const char* key, double fallback) {
    const auto it = o.find(key);
    return it != o.end() && it->is_number() ? it->get<double>() : fallback;
}

Task<void> read_mount_pair(const std::string& device_path, LiveDeviceConfig& live) {
    const auto base = service_route(device_path);
    auto orientation_read = service_session_settings::read_config_data(base + "/config/body_orientation");
    const auto orientation = co_await std::move(orientation_read);
    if (orientation && orientation->is_object())
        if (const auto it = orientation->find("trigger_mode"); it != orientation->end() && it->is_string())
            live.trigger_mode = it->get<std::string>();
    auto mount_read = service_session_settings::read_config_data(base + "/config/mount?scope=device");
    const auto mount = co_await std::move(mount_read);
    if (!mount || !mount->is_object()) co_return;
    const auto transform = mount->find("transform");
    if (transform == mount->end() || !transform->is_object() || !transform->contains("rotation")) co_return;
    const Json& r = (*transform)["rotation"];
    const Json& q = r.is_object() ? r : Json::object();
    live.mount_rotation = Rotation{number_or(q, "x", 0), number_or(q, "y", 0), number_or(q, "z", 0), number_or(q, "w", 1)};
}

Task<void> calibration_waiter(framework::AppHandle& app, std::string device_id) {
    auto gate = device_mount_api_ready();
    if (!co_await std::move(gate)) {
        unregister(device_id);
        co_return;
    }
    const auto clock = waiter_clock();
    const auto now = [&] { return clock.now ? clock.now() : std::chrono::steady_clock::now(); };
    const auto start = now();
    for (;;) {
        if (!registered(device_id)) co_return;
        if (std::chrono::duration_cast<std::chrono::seconds>(now() - start).count() > 599) {
            log(LogLevel::Info, "devices: gave up waiting for " + device_id + " to calibrate");
            unregister(device_id);
            co_return;
        }
        auto listing = service_device::get_device_list();
        const auto list = co_await std::move(listing);
        const auto* arm = list ? find_arm(*list, device_id) : nullptr;
        if (arm && arm->status && arm->status->calibrated.value_or(false)) break;
        auto sleeping = pause(clock, std::chrono::seconds(1));
        co_await std::move(sleeping);
    }
    auto resolving = resolve_device(device_id);
    if (const auto resolved = co_await std::move(resolving)) {
        auto reading = store::read_devices_map(app);
        const Json entry = store::device_entry(co_await std::move(reading), resolved->device_path);
        const bool trusted = store::entry_trusted(entry);
        if (auto completed = complete_defaults_with_pair(store::entry_defaults(entry), trusted, resolved->live)) {
            auto writing = write_defaults_snapshot(app, resolved->device_path, device_id, std::move(*completed), trusted);
            co_await std::move(writing);
        } else {
            log(LogLevel::Debug, "devices: mount defaults completion not due for " + resolved->device_path);
        }
    }
    unregister(device_id);
}

}  // namespace

Task<bool> device_mount_api_ready() {
    auto version_read = service_management::get_service_version();
    const auto version = co_await std::move(version_read);
    const auto v = util::strings::semver_triple(version);
    if (v < util::strings::Triple{3, 5, 3}) co_return false;
    if (version.find("demofair") != std::string::npos) co_return false;
    if (v > util::strings::Triple{3, 5, 5}) co_return true;
    auto experimental = service_management::experimental_api_enabled();
    co_return co_await std::move(experimental);
}

Task<std::optional<ResolvedDevice>> resolve_device(std::string device_id) {
    auto listing = service_device::get_device_list();
    const auto list = co_await std::move(listing);
    if (!list) co_return std::nullopt;
    const auto* arm = find_arm(*list, device_id);
    if (!arm || !arm->config || !arm->config->device_type) co_return std::nullopt;
    ResolvedDevice out;
    const auto& config = *arm->config;
    out.live.handedness = config.handedness;
    if (const auto& g = config.gravity_compensation; g && g->enabled && g->scaling_factor)
        out.live.gravity_compensation = GravityCompensation{*g->enabled, *g->scaling_factor};
    if (config.home_return) out.live.home_return = config.home_return->enabled;
    out.device_path = *config.device_type + "#" + arm->device_id;
    if (arm->status) out.calibrated = arm->status->calibrated;
    auto gate = device_mount_api_ready();
    if (co_await std::move(gate)) {
        auto reading = read_mount_pair(out.device_path, out.live);
        co_await std::move(reading);
    }
    co_return out;
}

Task<void> capture_power_up_defaults(framework::AppHandle& app, std::string device_id) {
    auto resolving = resolve_device(device_id);
    const auto resolved = co_await std::move(resolving);
    if (!resolved) {
        log(LogLevel::Debug, "devices: defaults capture skipped, " + device_id + " not in the device list");
        co_return;
    }
    auto reading = store::read_devices_map(app);
    const auto saved = store::entry_defaults(store::device_entry(co_await std::move(reading), resolved->device_path));
    if (!saved.empty() && resolved->calibrated == true) {
        log(LogLevel::Debug, "devices: defaults snapshot kept for " + resolved->device_path +
                                 " - device still powered since capture");
        co_return;
    }
    auto values = defaults_snapshot(resolved->live);
    if (values.empty()) {
        log(LogLevel::Debug, "devices: defaults capture skipped for " + resolved->device_path + " - no live config yet");
        co_return;
    }
    auto writing = write_defaults_snapshot(app, resolved->device_path, device_id, std::move(values),
                                           resolved->calibrated == false);
    co_await std::move(writing);
}

Task<void> sweep_connected_defaults(framework::AppHandle& app) {
    if (swept.exchange(true)) co_return;
    auto listing = service_device::get_device_list();
    const auto list = co_await std::move(listing);
    if (!list) {
        log(LogLevel::Debug, "devices: startup defaults sweep skipped - no device list yet");
        co_return;
    }
    for (const auto& arm : list->arms) {
        auto capture = capture_power_up_defaults(app, arm.device_id);
        co_await std::move(capture);
    }
}

std::vector<ReplayAction> plan_replay(const Json& saved_config, const LiveDeviceConfig& live) {
    const auto it = saved_config.find("home_return");
    if (it == saved_config.end() || !it->is_object()) return {};
    const auto enabled = it->find("enabled");
    if (enabled == it->end() || !enabled->is_boolean()) return {};
    const bool want = enabled->get<bool>();
    if (live.home_return == want) return {};
    return {ReplayAction{want}};
}

Task<void> replay_device_settings(framework::AppHandle& app, std::string device_id) {
    auto resolving = resolve_device(device_id);
    const auto resolved = co_await std::move(resolving);
    if (!resolved) {
        log(LogLevel::Debug, "devices: replay skipped, " + device_id + " not in the device list");
        co_return;
    }
    auto reading = store::read_devices_map(app);
    const auto config = store::entry_config(store::device_entry(co_await std::move(reading), resolved->device_path));
    if (config.empty()) co_return;
    const auto plan = plan_replay(config, resolved->live);
    if (plan.empty()) {
        log(LogLevel::Info, "devices: replay Connect for " + resolved->device_path + " - nothing due");
        co_return;
    }
    Json replayed = Json::array();
    for (const auto& action : plan) {
        auto applying = service_device::apply_home_return(device_id, action.home_return);
        const auto done = co_await std::move(applying);
        if (!done) {
            log(LogLevel::Warn, "devices: replay of " + resolved->device_path + ".config.home_return failed: " + done.error());
            continue;
        }
        log(LogLevel::Info, "devices: replayed " + resolved->device_path + ".config.home_return");
        replayed.push_back("home_return");
    }
    if (!replayed.empty()) app.emit("device-settings-replayed", Json{{"device_id", device_id}, {"fields", replayed}});
}

void spawn_calibration_replay(framework::AppHandle& app, std::string device_id) {
    {
        auto& w = waiters();
        std::lock_guard lock(w.mutex);
        if (!w.ids.insert(device_id).second) {
            log(LogLevel::Debug, "devices: calibration waiter already running for " + device_id);
            return;
        }
    }
    app.runtime().spawn(calibration_waiter(app, std::move(device_id)));
}

void cancel_calibration_replay(std::string_view device_id) {
    {
        auto& w = waiters();
        std::lock_guard lock(w.mutex);
        const auto it = w.ids.find(device_id);
        if (it == w.ids.end()) return;
        w.ids.erase(it);
    }
    log(LogLevel::Debug, "devices: cancelled calibration waiter for " + std::string(device_id));
}

void set_waiter_clock_for_test(WaiterClock clock) {
    auto& w = waiters();
    std::lock_guard lock(w.mutex);
    w.clock = std::move(clock);
}
void reset_sweep_for_test() { swept = false; }
bool calibration_waiter_running(std::string_view device_id) { return registered(device_id); }

// ---- commands -------------------------------------------------------------------------

namespace {

using framework::Answer;
using framework::Args;
using framework::Invocation;

Answer done_or_error(const framework::Done& d) { return d ? Answer(Json(nullptr)) : Answer::failure(d.error()); }

}  // namespace

void register_device_settings_commands(framework::Commands& c, framework::AppHandle& app) {
    c.add_async("get_device_settings", [&app](Args a, Invocation) -> Task<Answer> {
        auto path = a.get<std::string>("devicePath");
        if (!path) co_return Answer::failure(path.error());
        auto reading = store::read_devices_map(app);
        co_return store::entry_config(store::device_entry(co_await std::move(reading), *path));
    });
    c.add_async("get_device_defaults", [&app](Args a, Invocation) -> Task<Answer> {
        auto path = a.get<std::string>("devicePath");
        if (!path) co_return Answer::failure(path.error());
        auto reading = store::read_devices_map(app);
        const Json entry = store::device_entry(co_await std::move(reading), *path);
        co_return Json{{"values", store::entry_defaults(entry)}, {"trusted", store::entry_trusted(entry)}};
    });
    c.add_async("save_device_setting", [&app](Args a, Invocation) -> Task<Answer> {
        auto path = a.get<std::string>("devicePath");
        if (!path) co_return Answer::failure(path.error());
        auto field = a.get<std::string>("field");
        if (!field) co_return Answer::failure(field.error());
        auto value = a.get<Json>("value");
        if (!value) co_return Answer::failure(value.error());
        auto update = store::update_devices_map(app, [&](Json& devices) {
            Json entry = store::device_entry(devices, *path);
            Json config = store::entry_config(entry);
            set_nested(config, *field, std::move(*value));
            entry["config"] = std::move(config);
            devices[*path] = std::move(entry);
            return framework::Done(std::monostate{});
        });
        const auto written = co_await std::move(update);
        if (written) log(LogLevel::Info, "devices: saved " + *path + ".config." + *field);
        co_return done_or_error(written);
    });
    c.add_async("clear_device_setting", [&app](Args a, Invocation) -> Task<Answer> {
        auto path = a.get<std::string>("devicePath");
        if (!path) co_return Answer::failure(path.error());
        auto field = a.optional<std::string>("field");
        if (!field) co_return Answer::failure(field.error());
        auto update = store::update_devices_map(app, [&](Json& devices) {
            Json entry = store::device_entry(devices, *path);
            if (*field) {
                Json config = store::entry_config(entry);
                remove_nested(config, **field);
                if (config.empty()) entry.erase("config");
                else entry["config"] = std::move(config);
            } else {
                entry.erase("config");
            }
            if (entry.empty()) devices.erase(*path);
            else devices[*path] = std::move(entry);
            return framework::Done(std::monostate{});
        });
        const auto written = co_await std::move(update);
        if (written) log(LogLevel::Info, "devices: cleared " + *path + ".config." + field->value_or("*"));
        co_return done_or_error(written);
    });
}

}  // namespace device_manager::service::service_device_settings
