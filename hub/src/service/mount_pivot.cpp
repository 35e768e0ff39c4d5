#include "service/mount_pivot.hpp"

#include <cmath>

#include "framework/log.hpp"
#include "service/config_replies.hpp"
#include "service/service_management.hpp"
#include "service/service_session_settings.hpp"

namespace device_manager::service::mount_pivot {

namespace {

using framework::LogLevel;
namespace sm = service_management;

void log(LogLevel level, std::string_view message) { framework::log_write(level, log_target, message); }

Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

std::string pivot_path(std::string_view device_path, std::string_view session_id) {
    return sm::ServicePath(service_session_settings::route_prefix(device_path))
        .literal("config/mount/pivot")
        .query("session", session_id)
        .query("experimental", "true")
        .str();
}

}  // namespace

Request mount_pivot_request(const std::optional<PointArg>& pivot) {
    if (!pivot) return {"DELETE", std::nullopt};
    const auto& [x, y, z] = pivot->xyz;
    Json position = Json::object();
    position["x"] = number(x);
    position["y"] = number(y);
    position["z"] = number(z);
    Json body = Json::object();
    body["position"] = std::move(position);
    return {"POST", std::move(body)};
}

Task<Done> set_session_mount_pivot(std::string device_path, std::string session_id, std::optional<PointArg> position) {
    auto reading = sm::get_service_version();
    const auto version = co_await std::move(reading);
    bool open = sm::mount_pivot_supported(version);
    if (open && position) {
        auto switching = sm::experimental_api_enabled();
        open = co_await std::move(switching);
    }
    if (!open)
        co_return Done::failure("the mount pivot needs service " + std::string(minimum_version) +
                                " or newer and the experimental API");
    auto opting = sm::ensure_session_experimental(session_id);
    if (!co_await std::move(opting)) co_return Done::failure("couldn't opt the session into the experimental API");

    auto request = mount_pivot_request(position);
    auto call = sm::service_call_raw(request.method, pivot_path(device_path, session_id), std::move(request.body));
    auto reply = co_await std::move(call);
    if (!reply) {
        sm::forget_session_experimental(session_id);
        log(LogLevel::Error,
            "[mount-pivot] " + request.method + " failed (session " + session_id + "): " + reply.error());
        co_return Done::failure("mount pivot: couldn't reach the service");
    }
    if (reply->success()) co_return std::monostate{};
    sm::forget_session_experimental(session_id);
    const auto judged = config_replies::parse_config_envelope(static_cast<std::uint16_t>(reply->status), reply->body);
    const std::string message = judged ? reply->body : judged.error();
    log(LogLevel::Error, "[mount-pivot] " + request.method + " rejected (session " + session_id + "): " + message);
    if (reply->status == 404)
        co_return Done::failure("this service has no mount pivot (HTTP " + reply->status_line() +
                                "): it predates the mount pivot or its experimental stage is off (" + message + ")");
    co_return Done::failure("mount pivot " + request.method + " rejected: " + message);
}

}  // namespace device_manager::service::mount_pivot
