#include "service/service_session_settings.hpp"

#include "service/json_text.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "framework/log.hpp"
#include "service/basis.hpp"
#include "service/config_replies.hpp"
#include "service/service_management.hpp"

namespace device_manager::service::service_session_settings {

namespace {

using framework::LogLevel;
using service_management::ServicePath;

void log(LogLevel level, std::string_view message) { framework::log_write(level, log_target, message); }

framework::AsyncMutex& rotation_ack_lock() {
    static framework::AsyncMutex lock;
    return lock;
}

Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
Json vec3(const service_json::Vec3& v) { return {{"x", number(v.x)}, {"y", number(v.y)}, {"z", number(v.z)}}; }

double component(const Json& o, const char* key, double fallback) {
    const auto it = o.find(key);
    return it != o.end() && it->is_number() ? it->get<double>() : fallback;
}

double sanitized_scale(double v) { return std::isfinite(v) ? std::clamp(std::abs(v), 0.1, 10.0) : 1.0; }

}  // namespace

std::string session_config_path(std::string_view device_path, std::string_view route, std::string_view session) {
    return ServicePath(route_prefix(device_path)).literal(route).query("session", session).str();
}

Task<Expected<SessionList>> try_fetch_sessions() {
    using Out = Expected<SessionList>;
    auto call = service_management::service_call_raw("GET", "sessions");
    auto reply = co_await std::move(call);
    if (!reply) {
        log(LogLevel::Error, "[session-settings] GET /sessions transport error: " + reply.error());
        co_return Out::failure(std::string(unreachable));
    }
    if (!reply->success()) co_return Out::failure("GET /sessions → HTTP " + reply->status_line() + ": " + reply->body);
    auto rows = sessions::read_session_rows(reply->body);
    if (!rows) co_return Out::failure(rows.error());
    auto list = sessions::sort_sessions_newest_first(std::move(*rows));
    service_management::retain_live_sessions_experimental(list);
    co_return list;
}

Task<SessionList> fetch_sessions() {
    auto fetching = try_fetch_sessions();
    auto list = co_await std::move(fetching);
    co_return list ? std::move(*list) : SessionList{};
}

Task<std::vector<std::string>> find_sessions_by_profile(std::string profile) {
    auto fetching = fetch_sessions();
    const auto list = co_await std::move(fetching);
    std::vector<std::string> ids;
    for (const auto& [id, p] : list)
        if (p == profile) ids.push_back(id);
    co_return ids;
}

Task<std::vector<std::string>> navigation_targets() {
    auto fetching = fetch_sessions();
    const auto list = co_await std::move(fetching);
    co_return sessions::navigation_target_ids(list, true);
}

Task<std::vector<std::string>> navigation_client_targets() {
    auto fetching = fetch_sessions();
    const auto list = co_await std::move(fetching);
    co_return sessions::navigation_client_target_ids(list);
}

Task<std::vector<std::string>> snapshot_device_paths(std::string session) {
    auto call = service_management::service_call_raw("GET", ServicePath("devices").query("session", session).str());
    auto reply = co_await std::move(call);
    if (!reply || !reply->success()) co_return std::vector<std::string>{};
    co_return sessions::snapshot_device_paths_of(reply->body);
}

Task<std::vector<std::string>> find_active_force_sessions() {
    auto call = service_management::service_call_raw("GET", "sessions");
    auto reply = co_await std::move(call);
    if (!reply) co_return std::vector<std::string>{};
    co_return sessions::active_force_session_ids(reply->body);
}

Task<bool> claim_rotation_ack(framework::AppHandle& app, std::string key, std::string marker) {
    auto locking = rotation_ack_lock().lock();
    auto guard = co_await std::move(locking);
    auto store = app.stores().load("settings.json");
    if (!store) {
        log(LogLevel::Warn, "[session-settings] saved-rotation ack: settings store unavailable: " + store.error());
        co_return false;
    }
    const auto stored = (*store)->get(rotation_ack_key);
    Json acks = stored && stored->is_object() ? *stored : Json::object();
    if (acks.contains(key)) co_return false;
    acks[key] = marker;
    (*store)->set(std::string(rotation_ack_key), std::move(acks));
    if (auto saved = (*store)->save(); !saved)
        log(LogLevel::Warn, "[session-settings] saved-rotation ack: save failed: " + saved.error());
    co_return true;
}

bool is_identity_rotation(const std::optional<Json>& rotation) {
    if (!rotation) return true;
    const Json& q = rotation->is_object() ? *rotation : Json::object();
    const double x = component(q, "x", 0), y = component(q, "y", 0), z = component(q, "z", 0), w = component(q, "w", 1);
    const double n = x * x + y * y + z * z + w * w;
    if (n == 0) return true;
    return std::abs(w) / std::sqrt(n) >= 0.999999;
}

std::optional<Json> mount_transform_body(const MountTransform& mount) {
    if (!mount.position && !mount.rotation && !mount.scale) return std::nullopt;
    Json body = Json::object();
    if (mount.position) body["position"] = vec3(*mount.position);
    if (const auto& r = mount.rotation)
        body["rotation"] = {{"x", number(r->x)}, {"y", number(r->y)}, {"z", number(r->z)}, {"w", number(r->w)}};
    if (mount.scale) body["scale"] = vec3(*mount.scale);
    return json::key_ordered(std::move(body));  // the service's bodies carry their members in key order
}

std::string route_prefix(std::string_view device_path) {
    const auto hash = device_path.find('#');
    if (hash == std::string_view::npos) return ServicePath().value(device_path).str();
    return ServicePath().value(device_path.substr(0, hash)).value(device_path.substr(hash + 1)).str();
}

Task<Done> configure_request(std::optional<Json> body, std::string path, std::string method, std::string label,
                             std::string session) {
    auto call = service_management::service_call_raw(method, path, std::move(body));
    auto reply = co_await std::move(call);
    if (!reply) {
        log(LogLevel::Error, "[session-settings] " + label + " failed (session " + session + "): " + reply.error());
        co_return Done::failure(label + ": couldn't reach the service");
    }
    if (reply->success()) {
        log(label == "mount" ? LogLevel::Debug : LogLevel::Info,
            "[session-settings] " + label + " → " + method + " " + path + " OK");
        co_return std::monostate{};
    }
    const auto status = reply->status_line();
    log(LogLevel::Error, "[session-settings] " + label + " rejected → " + method + " " + path + " (session " + session +
                             ", HTTP " + status + "): " + reply->body);
    co_return Done::failure(label + ": HTTP " + status + " " + reply->body);
}

Task<Done> post_configure(std::optional<Json> body, std::string path, std::string label, std::string session) {
    auto request = configure_request(std::move(body), std::move(path), "POST", std::move(label), std::move(session));
    co_return co_await std::move(request);
}

Task<std::optional<Json>> read_config_data(std::string path) {
    auto call = service_management::service_call_raw("GET", std::move(path));
    auto reply = co_await std::move(call);
    if (!reply) co_return std::nullopt;
    auto data = config_replies::parse_config_envelope(static_cast<std::uint16_t>(reply->status), reply->body);
    if (!data) co_return std::nullopt;
    co_return std::move(*data);
}

Task<Done> apply_fields(std::string device_path, std::string session, SessionDeviceSettings settings) {
    struct Request {
        Json body;
        std::string route, method, label;
    };
    std::vector<Request> requests;
    if (settings.basis)
        requests.push_back({{{"permutation", basis::normalize_basis_permutation(settings.basis->permutation)}},
                            "config/basis", "POST", "basis"});
    if (settings.preset && *settings.preset != "custom")
        requests.push_back({{{"preset", *settings.preset}}, "config/preset", "POST", "preset"});
    if (settings.mount) {
        MountTransform mount = *settings.mount;
        if (mount.scale) {
            mount.scale->x = sanitized_scale(mount.scale->x);
            mount.scale->y = sanitized_scale(mount.scale->y);
            mount.scale->z = sanitized_scale(mount.scale->z);
        }
        if (auto body = mount_transform_body(mount)) {
            const bool whole = mount.position && mount.rotation && mount.scale;
            requests.push_back({{{"transform", std::move(*body)}}, "config/mount", whole ? "POST" : "PATCH", "mount"});
        }
    }
    if (settings.damping)
        requests.push_back({{{"scalar", settings.damping->scalar}}, "config/filters/damping", "POST", "damping"});
    if (settings.force_gate)
        requests.push_back({{{"gain", settings.force_gate->gain}}, "config/filters/force_gate", "POST", "force_gate"});
    if (settings.force_scale)
        requests.push_back({{{"gain", settings.force_scale->gain}}, "config/filters/force_scale", "POST", "force_scale"});

    std::string errors;
    for (auto& r : requests) {
        auto request = configure_request(std::move(r.body), session_config_path(device_path, r.route, session), r.method,
                                         r.label, session);
        auto done = co_await std::move(request);
        if (done) continue;
        if (!errors.empty()) errors += "; ";
        errors += done.error();
    }
    if (errors.empty()) co_return std::monostate{};
    co_return Done::failure(std::move(errors));
}

Task<void> note_rotation_saved(framework::AppHandle& app, std::string device_path, std::string profile,
                               SessionDeviceSettings settings) {
    if (!settings.mount || !settings.mount->rotation) co_return;
    auto claim = claim_rotation_ack(app, device_path + "|" + profile, "saved");
    (void)co_await std::move(claim);
}

}  // namespace device_manager::service::service_session_settings
