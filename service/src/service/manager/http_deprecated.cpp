// The 3.0 configuration routes, which name the arm in the body, and save configuration.

#include "service/manager/http_deprecated.hpp"

#include <any>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/json/reader.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "devices/torvik3.hpp"
#include "net/server.hpp"
#include "service/events/config_events.hpp"
#include "service/events/event_system.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/manager/http_manager.hpp"

namespace korva::service {

namespace {

constexpr std::string_view k_force_scale_gain = "devices/*torvik/filters/force_scale/gain";

// Every call announces the deprecation before the body is looked at, so a
// client with a bad body still learns of the successor.
deprecated_response announce_deprecation(std::string_view handler) {
    const auto& route = *events::find_deprecated_route(handler);
    events::event_bus::instance().enqueue(events::route_deprecated_event(route));
    return {true, std::string(route.message), {}};
}

// False with the reader's error name in the reply when the body is unusable.
template <class T, class Reply>
bool read_request(const http_context_ptr& ctx, T& out, Reply& reply) {
    const auto read = core::json::read(ctx->request.body, out);
    if (read.ok()) return true;
    reply.ok = false;
    reply.error = std::string(core::json::error_name(read.code));
    return false;
}

template <class Reply>
std::shared_ptr<devices::torvik3> find_arm(const devices_manager& devices, const std::string& id,
                                           Reply& reply) {
    std::shared_ptr<devices::torvik3> arm;
    if (devices.get_by_id(id, arm)) return arm;
    reply.ok = false;
    reply.error = fmt::format("device_id({}) not found", id);
    return nullptr;
}

// Failures show in the reply's `ok` and `error`; the status stays 200.
template <class Request, class Action>
int deprecated_route(const http_context_ptr& ctx, std::string_view handler, Action&& action) {
    auto reply = announce_deprecation(handler);
    Request request;
    if (read_request(ctx, request, reply)) action(request, reply);
    return http_replies::send(ctx, reply);
}

}  // namespace

void device_save_configuration_endpoint(devices_manager& devices,
                                        const post::torvik_save_config_request& request,
                                        standard_response& reply) {
    if (const auto arm = find_arm(devices, request.device_id, reply)) arm->save_current_config();
}

void torque_scaling_endpoint(devices_manager& devices, const post::torque_scaling_request& request,
                             deprecated_response& reply) {
    if (const auto arm = find_arm(devices, request.device_id, reply))
        arm->set_torque_scaling(request.enable);
}

void gravity_compensation_endpoint(devices_manager& devices,
                                   const post::gravity_compensation_request& request,
                                   deprecated_response& reply) {
    if (const auto arm = find_arm(devices, request.device_id, reply))
        arm->set_gravity_compensation({request.enable, request.gravity_scaling_factor});
}

void device_handedness_endpoint(devices_manager& devices,
                                const post::device_handedness_request& request,
                                deprecated_response& reply) {
    const auto arm = find_arm(devices, request.device_id, reply);
    if (!arm) return;
    switch (request.handedness) {
    case devices::torvik_handedness::left: arm->set_left_handed(); break;
    case devices::torvik_handedness::right: arm->set_right_handed(); break;
    default:
        reply.ok = false;
        reply.error = "unknown torvik_handedness.";
    }
}

int http_manager::force_scale_deprecated(const http_context_ptr& ctx) {
    return deprecated_route<post::force_scale_request>(
        ctx, "force_scale_deprecated",
        [](const post::force_scale_request& request, deprecated_response& reply) {
            // The registry clamps into the setting's range and logs a refusal itself.
            reply.ok = core::settings::apply(k_force_scale_gain, std::any(request.force_scale));
            if (reply.ok && core::log::is_enabled(core::log::severity::INFO))
                core::log::log_fmt(core::log::severity::INFO, __FILE__, "force_scale_deprecated",
                                   __LINE__, "[http] POST /force_scale -> force_scale={:.3f}",
                                   request.force_scale);
        });
}

int http_manager::gravity_compensation_deprecated(const http_context_ptr& ctx) const {
    return deprecated_route<post::gravity_compensation_request>(
        ctx, "gravity_compensation_deprecated",
        [this](const auto& request, auto& reply) {
            gravity_compensation_endpoint(_devices, request, reply);
        });
}

int http_manager::torque_scaling_deprecated(const http_context_ptr& ctx) const {
    return deprecated_route<post::torque_scaling_request>(
        ctx, "torque_scaling_deprecated",
        [this](const auto& request, auto& reply) {
            torque_scaling_endpoint(_devices, request, reply);
        });
}

int http_manager::device_handedness_deprecated(const http_context_ptr& ctx) const {
    return deprecated_route<post::device_handedness_request>(
        ctx, "device_handedness_deprecated", [this](const auto& request, auto& reply) {
            device_handedness_endpoint(_devices, request, reply);
        });
}

// Not deprecated: it has no successor, and announces nothing.
int http_manager::save_configuration(const http_context_ptr& ctx) const {
    standard_response reply{true, {}};
    post::torvik_save_config_request request;
    if (read_request(ctx, request, reply))
        device_save_configuration_endpoint(_devices, request, reply);
    return send(ctx, reply);
}

void http_manager::register_deprecated_routes() {
    auto& routes = _service.routes;
    const auto bind = [this](int (http_manager::*handler)(const http_context_ptr&) const) {
        return [this, handler](const http_context_ptr& ctx) { return (this->*handler)(ctx); };
    };
    const struct {
        std::string_view name;
        net::http_handler handler;
    } rows[] = {
        {"force_scale", &http_manager::force_scale_deprecated},
        {"gravity_compensation", bind(&http_manager::gravity_compensation_deprecated)},
        {"torque_scaling", bind(&http_manager::torque_scaling_deprecated)},
        {"device_handedness", bind(&http_manager::device_handedness_deprecated)},
        {"save_configuration", bind(&http_manager::save_configuration)},
    };
    // The "{endpoint}" form is never read: both paths do the same.
    for (const auto& row : rows) {
        routes.add("POST", fmt::format("/{}", row.name), row.handler);
        routes.add("POST", fmt::format("/{{endpoint}}/{}", row.name), row.handler);
    }
}

}  // namespace korva::service
