#include "service/workspace_transform.hpp"

#include <algorithm>
#include <cmath>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "framework/log.hpp"
#include "service/integrations.hpp"
#include "service/recenter.hpp"
#include "service/service_device.hpp"
#include "service/service_device_config.hpp"
#include "service/service_management.hpp"
#include "service/service_session_settings.hpp"
#include "service/service_session_store.hpp"
#include "service/sessions.hpp"
#include "util/strings.hpp"

namespace device_manager::service::workspace_transform {

namespace {

using framework::LogLevel;
using mount_bake::Trs;
namespace sm = service_management;
namespace live = service_session_settings;

void log(LogLevel level, std::string_view message) { framework::log_write(level, log_target, message); }

std::string text(double v) { return Json(v).dump(); }
std::string text(const Vec& v) {
    // Appended, not "[" + ...: gcc 12 -O3 falsely warns of overlapping copies there.
    return std::string(1, '[').append(text(v[0])).append(", ").append(text(v[1])).append(", ").append(text(v[2])).append("]");
}
Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

Json uniform_scale(double s) { return {{"scale", {{"x", number(s)}, {"y", number(s)}, {"z", number(s)}}}}; }

Json pivot_member(const Vec& p) { return {{"position", {{"x", number(p[0])}, {"y", number(p[1])}, {"z", number(p[2])}}}}; }

// A 3.5.3 or newer service that is not the fair's demonstration build.
bool pivot_version(std::string_view version) {
    if (version.find("demofair") != std::string_view::npos) return false;
    const auto [major, minor, patch] = util::strings::semver_triple(version);
    return major > 3 || (major == 3 && (minor > 5 || (minor == 5 && patch >= 3)));
}

Task<bool> pivot_version_running() {
    auto reading = sm::get_service_version();
    const auto version = co_await std::move(reading);
    co_return pivot_version(version);
}

bool is_freeform_session(const sessions::SessionList& list, std::string_view id) {
    return std::any_of(list.begin(), list.end(), [&](const sessions::SessionPair& s) {
        return s.first == id && sessions::is_freeform_profile(s.second);
    });
}

}  // namespace

std::string transform_path(std::string_view device_path, std::string_view session) {
    return sm::ServicePath(live::route_prefix(device_path)).literal("state/transform").query("session", session).str();
}

Task<std::optional<Json>> read_workspace_transform(std::string device_path, std::string session) {
    auto call = sm::service_call_raw("GET", transform_path(device_path, session));
    auto reply = co_await std::move(call);
    if (!reply) co_return std::nullopt;
    const auto value = Json::parse(reply->body, nullptr, false);
    if (value.is_discarded()) co_return std::nullopt;
    for (const char* pointer : {"/data/workspace/transform", "/data/transform"}) {
        const Json::json_pointer at(pointer);
        if (value.contains(at)) co_return value.at(at);
    }
    co_return std::nullopt;
}

Task<Done> apply_workspace_transform(std::string device_path, Json transform, bool preserve_cursor) {
    Json body = {{"transform", std::move(transform)}};
    if (preserve_cursor) body["preserve_cursor"] = true;
    auto targeting = live::navigation_targets();
    const auto ids = co_await std::move(targeting);
    for (const auto& id : ids) {
        const std::string suffix = preserve_cursor ? "&preserve_cursor=true" : "";
        auto call = sm::service_call_raw("PATCH", transform_path(device_path, id) + suffix, body);
        const auto reply = co_await std::move(call);
        if (!reply) log(LogLevel::Warn, "[workspace-transform] session " + id + " failed: " + reply.error());
    }
    co_return std::monostate{};
}

Task<bool> use_navigation_pivot(std::string session) {
    auto versioning = pivot_version_running();
    if (!co_await std::move(versioning)) co_return false;
    auto api = sm::experimental_api_enabled();
    bool allowed = co_await std::move(api);
    if (!allowed) {
        auto unlock = sm::freeform_unlocked();
        allowed = co_await std::move(unlock);
    }
    if (!allowed) co_return false;
    auto opting = sm::ensure_session_experimental(std::move(session));
    co_return co_await std::move(opting);
}

Task<Done> patch_workspace_transform_about(std::string device_path, std::string session, Json transform,
                                           std::optional<Vec> pivot) {
    if (pivot) {
        auto gate = use_navigation_pivot(session);
        if (!co_await std::move(gate)) pivot.reset();
    }
    auto [body, suffix] = recenter::workspace_write_request(transform, pivot);
    auto call = sm::service_call_raw("PATCH", transform_path(device_path, session) + suffix, std::move(body));
    const auto reply = co_await std::move(call);
    Done outcome = std::monostate{};
    if (!reply) outcome = Done::failure(reply.error());
    else if (!reply->success()) outcome = Done::failure("workspace transform PATCH rejected (HTTP " + reply->status_line() + ")");
    if (!outcome && !suffix.empty()) sm::forget_session_experimental(session);
    co_return outcome;
}

Task<void> restore_workspace_transform_from_sibling(framework::AppHandle& app, std::string profile, std::string session) {
    if (profile == sessions::default_profile || sessions::is_hub_internal_profile(profile)) co_return;
    auto fetching = live::fetch_sessions();
    const auto list = co_await std::move(fetching);
    const auto sibling = sessions::newest_sibling(list, session, profile);
    if (!sibling) co_return;
    auto listing = live::snapshot_device_paths(*sibling);
    const auto paths = co_await std::move(listing);
    for (const auto& path : paths) {
        auto sharing = service_session_store::shared_workspace_transform_enabled(app, profile, path);
        if (!co_await std::move(sharing)) continue;
        auto reading = read_workspace_transform(path, *sibling);
        auto transform = co_await std::move(reading);
        if (!transform) continue;
        auto writing = patch_workspace_transform_about(path, session, std::move(*transform), std::nullopt);
        const auto done = co_await std::move(writing);
        if (done)
            log(LogLevel::Info, "[workspace-transform] " + path + ": session " + session + " caught up from sibling " + *sibling);
        else
            log(LogLevel::Warn, "[workspace-transform] " + path + ": catch-up onto " + session + " failed: " + done.error());
    }
}

// ---- scale ------------------------------------------------------------------------

Task<std::optional<Vec>> get_session_cursor(std::string session) {
    auto call = sm::service_call_raw("GET", sm::ServicePath("devices").query("session", session).str());
    const auto reply = co_await std::move(call);
    if (!reply || !reply->success()) co_return std::nullopt;
    const auto value = Json::parse(reply->body, nullptr, false);
    if (!value.is_object()) co_return std::nullopt;
    const auto arms = value.find("torvik3");
    if (arms == value.end() || !arms->is_array()) co_return std::nullopt;
    const Json::json_pointer at("/state/cursor_position");
    for (const auto& arm : *arms) {
        if (!arm.contains(at)) continue;
        const auto& cursor = arm.at(at);
        Vec p{};
        int i = 0;
        for (const char* axis : {"x", "y", "z"}) {
            const auto c = cursor.is_object() ? cursor.find(axis) : cursor.end();
            if (!cursor.is_object() || c == cursor.end() || !c->is_number()) co_return std::nullopt;
            p[i++] = c->get<double>();
        }
        co_return p;
    }
    co_return std::nullopt;
}

Task<Done> apply_workspace_scale(std::string device_path, double scale) {
    auto versioning = pivot_version_running();
    bool cursor_path = co_await std::move(versioning);
    if (cursor_path) {
        auto switching = sm::experiments_enabled();
        cursor_path = co_await std::move(switching);
    }
    if (!cursor_path) {
        auto applying = apply_workspace_transform(std::move(device_path), uniform_scale(scale), true);
        co_return co_await std::move(applying);
    }
    auto targeting = live::navigation_targets();
    const auto ids = co_await std::move(targeting);
    for (const auto& id : ids) {
        auto scaling = apply_scale_with_pivot(device_path, id, scale);
        co_await std::move(scaling);
    }
    co_return std::monostate{};
}

Task<void> apply_scale_with_pivot(std::string device_path, std::string session, double scale) {
    auto opting = sm::ensure_session_experimental(session);
    std::optional<Vec> cursor;
    if (co_await std::move(opting)) {
        auto reading = get_session_cursor(session);
        cursor = co_await std::move(reading);
    }
    Json body = {{"transform", uniform_scale(scale)}};
    if (cursor) body["pivot"] = pivot_member(*cursor);
    auto call = sm::service_call_raw("PATCH", transform_path(device_path, session), std::move(body));
    const auto reply = co_await std::move(call);
    if (reply && reply->success()) {
        log(LogLevel::Info, "[workspace-scale] session " + session + " <- scale " + text(scale) + " about the " +
                                (cursor ? "cursor" : "workspace origin"));
        co_return;
    }
    sm::forget_session_experimental(session);
    if (!reply) log(LogLevel::Warn, "[workspace-scale] session " + session + " failed: " + reply.error());
    else log(LogLevel::Warn, "[workspace-scale] session " + session + " rejected (HTTP " + reply->status_line() + ")");
}

// ---- recenter ---------------------------------------------------------------------

Task<std::optional<RecenterDevice>> read_recenter_device(std::string device_path, std::optional<std::string> handedness) {
    const auto hash = device_path.find('#');
    if (hash == std::string::npos) co_return std::nullopt;
    RecenterDevice device;
    device.device_type = device_path.substr(0, hash);
    if (!handedness) {
        log(LogLevel::Info, "[workspace-scale] no handedness for " + device_path + "; treating as right");
        handedness = "right";
    }
    device.handedness = std::move(*handedness);
    auto reading = service_device::get_device_mount(device_path.substr(hash + 1));
    const auto mount = co_await std::move(reading);
    if (mount) {
        const auto transform = mount->is_object() ? mount->find("transform") : mount->end();
        if (mount->is_object() && transform != mount->end()) device.rotation = Trs::from_wire(*transform).rotation;
    } else {
        log(LogLevel::Info, "[workspace-scale] no device-scope mount for " + device_path + " (" + mount.error() +
                                "); R_d = identity");
    }
    co_return device;
}

FreezeRelease live_freeze_release() {
    return {[]() -> Task<std::size_t> {
                auto releasing = integrations::release_once();
                co_return co_await std::move(releasing);
            },
            [](std::chrono::milliseconds d) -> Task<void> {
                boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
                co_await timer.async_wait(boost::asio::use_awaitable);
            }};
}

Task<void> release_now(const FreezeRelease& release) {
    auto first = release.release_once();
    if (co_await std::move(first) == 0) co_return;
    auto waiting = release.sleep(freeze_retry_wait);
    co_await std::move(waiting);
    auto second = release.release_once();
    if (co_await std::move(second) != 0)
        framework::log_write(LogLevel::Warn, "device_manager::service::pie_freeze",
                             "[pie-freeze] release before recenter did not land; the close retries it");
}

Task<Done> reset_workspace_scale(std::string device_path, FreezeRelease release) {
    auto releasing = release_now(release);
    co_await std::move(releasing);

    std::vector<recenter::Target> devices;
    auto listing = service_device::get_device_list();
    if (const auto list = co_await std::move(listing)) devices = recenter::recenter_devices_of(*list);
    else log(LogLevel::Warn, "[workspace-scale] device list unreadable (" + list.error() + ")");

    auto fetching = live::fetch_sessions();
    const auto list = co_await std::move(fetching);
    const auto ids = sessions::navigation_target_ids(list, true);
    const bool all_freeform =
        std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return is_freeform_session(list, id); });

    for (const auto& target : recenter::recenter_targets(device_path, devices)) {
        std::optional<RecenterDevice> device;
        if (!ids.empty() && !all_freeform) {
            auto reading = read_recenter_device(target.device_path, target.handedness);
            device = co_await std::move(reading);
        }
        for (const auto& id : ids) {
            auto reading = read_workspace_transform(target.device_path, id);
            const auto transform = co_await std::move(reading);
            double s = 1.0;
            Quaternion q{0, 0, 0, 1};
            if (transform) {
                const Json::json_pointer at("/scale/x");
                if (transform->contains(at) && transform->at(at).is_number()) s = transform->at(at).get<double>();
                q = Trs::from_wire(*transform).rotation;
            }
            std::optional<Vec> center;
            if (is_freeform_session(list, id)) {
                center = service_session_store::session_view_center(true, target.device_path);
            } else if (device) {
                auto computing = service_session_store::session_reachable_center(
                    target.device_path, id, device->device_type, device->handedness, device->rotation);
                center = co_await std::move(computing);
            }
            Vec p{0, 0, 0};
            if (!center) {
                log(LogLevel::Warn,
                    "[workspace-scale] session " + id + ": device, mount or basis unreadable; recentering about the origin");
            } else {
                const Vec c = *center;
                const Vec turned = mount_bake::rotate(q, {s * c[0], s * c[1], s * c[2]});
                p = {c[0] - turned[0], c[1] - turned[1], c[2] - turned[2]};
            }
            auto call = sm::service_call_raw("PATCH", transform_path(target.device_path, id), recenter::recenter_body(p, s));
            const auto reply = co_await std::move(call);
            if (!reply)
                log(LogLevel::Warn, "[workspace-scale] reset session " + id + " failed: " + reply.error());
            else if (!reply->success())
                log(LogLevel::Warn,
                    "[workspace-scale] recenter session " + id + " rejected (HTTP " + reply->status_line() + ")");
            else
                log(LogLevel::Info, "[workspace-scale] " + target.device_path + " session " + id + " recentered at scale " +
                                        text(s) + " position " + text(p));
        }
    }
    co_return std::monostate{};
}

}  // namespace device_manager::service::workspace_transform
