#include "service/service_device_settings.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "framework/log.hpp"
#include "service/service_session_store.hpp"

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

void set_nested(Json& object, std::string_view path, Json value) {
    Json* node = &object;
    for (;;) {
        const auto dot = path.find('.');
        if (dot == std::string_view::npos) {
            (*node)[std::string(path)] = std::move(value);
            return;
        }
        Json& child = (*node)[std::string(path.substr(0, dot))];
        if (!child.is_object()) child = Json::object();
        node = &child;
        path.remove_prefix(dot + 1);
    }
}

void remove_nested(Json& object, std::string_view path) {
    // The objects on the way, so that those a removal empties go too.
    std::vector<std::pair<Json*, std::string>> chain;
    Json* node = &object;
    for (auto dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.')) {
        std::string head(path.substr(0, dot));
        const auto it = node->find(head);
        // Nothing stored along the path: nothing to remove.
        if (it == node->end() || !it->is_object()) return;
        chain.emplace_back(node, std::move(head));
        node = &*it;
        path.remove_prefix(dot + 1);
    }
    node->erase(std::string(path));
    for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
        auto& child = (*link->first)[link->second];
        if (!child.empty()) break;
        link->first->erase(link->second);
    }
}

}  // namespace device_manager::service::service_device_settings
