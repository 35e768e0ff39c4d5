// Mount, mount pivot and workspace transform of a session's view of a device.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/math/transform.hpp"
#include "core/lasting.hpp"
#include "devices/torvik3.hpp"
#include "net/server.hpp"
#include "protocol/capability.hpp"
#include "service/engine/engine.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/manager/http_config_frame.hpp"
#include "service/manager/http_manager.hpp"
#include "service/serialization/commands/command_data.hpp"
#include "service/serialization/commands/to_internal.hpp"
#include "service/serialization/serial_options_query.hpp"
#include "service/serialization/transform_patch.hpp"
#include "service/sessions/device_base.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/sessions_manager.hpp"
#include "service/sessions/torvik3.hpp"

namespace korva::service {

namespace {

using serialization::commands::v3_1::command_data;
using serialization::commands::v3_1::command_response;
using sessions::config_scope;
using sessions::space;
using session_ptr = std::shared_ptr<sessions::session>;
using http_config::engine_devices;
using http_config::names_session;
using http_config::parse_selectors_or_400;
using http_config::send_no_device_match;

using http_config::k_body_orientation_lane;
using http_config::k_mount_lane;

int send_transform(const http_context_ptr& ctx, const core::transform& t,
                   const serialization::serial_options& options) {
    command_response reply;
    reply.transform = serialization::commands::v3_1::to_serializable(t, options);
    return http_manager::send_ok(ctx, http_status::ok, reply);
}

int no_value(const http_context_ptr& ctx, const devices::device_selector& selector) {
    return http_manager::send_error(ctx, http_status::not_found,
                                    fmt::format("no value for selector '{}'", selector.text));
}

int missing_transform(const http_context_ptr& ctx) {
    return http_manager::send_error(ctx, http_status::bad_request, "missing field: 'transform'");
}

int invalid_position(const http_context_ptr& ctx) {
    return http_manager::send_error(ctx, http_status::bad_request, "invalid field: 'position'");
}

// `current` with each component the patch gives; Euler angles in the
// session's unit and order.
core::transform with_components(core::transform current,
                                const serialization::transform_patch& patch,
                                const serialization::euler_conversion_options& euler) {
    if (patch.position) current.position = *patch.position;
    if (patch.rotation) current.rotation = patch.rotation->as_quat(euler.degrees, euler.order);
    if (patch.scale) current.scale = *patch.scale;
    return current;
}

serialization::serial_options global_reply_options(const http_context_ptr& ctx) {
    return serial_options_from_request(ctx->request, {});
}

serialization::serial_options session_reply_options(const http_context_ptr& ctx,
                                                    const session_ptr& session) {
    return serial_options_for_session_request(*session, ctx->request);
}

// Resets what the device selector names in one session, every device for
// the all-devices selector; false when it names no device of the session.
template <class All, class One>
bool reset_devices(sessions::session& session, const devices::device_selector& device, All all,
                   One one) {
    if (!device.all) return (session.*one)(device);
    (session.*all)();
    return true;
}

// The same in every session of the request's endpoint; replies the identity
// in the global output options.
template <class All, class One>
int reset_in_every_session(const http_context_ptr& ctx, const devices::device_selector& device,
                           All all, One one) {
    if (auto* const manager = sessions_manager_from_ctx(ctx))
        for (const auto& [id, session] : manager->get_sessions())
            reset_devices(*session, device, all, one);
    return send_transform(ctx, core::transform::identity(), global_reply_options(ctx));
}

// 422 with why the device keeps no mount: the arm's own reason where it has one.
int storage_refusal(const http_context_ptr& ctx, const sessions::session& session,
                    const devices::device_selector& selector) {
    const std::string fallback = "device does not support mount storage";
    std::string message = fallback;
    if (selector.family == devices::device_family::torvik) {
        session.check_device_supported(selector, protocol::capability::imu_orientation, message);
        // Supported by now (a racing firmware report): the refusal still stands.
        if (message.empty()) message = fallback;
    }
    return http_manager::send_error(ctx, http_status::unprocessable_entity, std::move(message));
}

// A mount written to the device through `session`: the writer announces it
// itself, its peers are told here. Answers only on failure.
int device_scope_write(const http_context_ptr& ctx, const session_ptr& session,
                       const devices::device_selector& selector, const core::transform& t) {
    if (const auto storage = session->device_has_mount_storage(selector); storage && !*storage)
        return storage_refusal(ctx, *session, selector);
    const auto mode = session->get_device_trigger_mode(selector);
    if (!session->set_device_mount(selector, t, space::application, config_scope::device))
        return send_no_device_match(ctx, selector);
    http_manager::notify_peer_sessions_of_device_write(session, selector, *k_mount_lane);
    // The write put the arm in host-write mode; a client following another
    // mode learns that it changed.
    if (mode != commands::body_orientation_trigger_mode::freeze) {
        session->flag_config_updated({*k_body_orientation_lane, config_scope::device});
        http_manager::notify_peer_sessions_of_device_write(session, selector,
                                                           *k_body_orientation_lane);
    }
    return http_status::ok;
}

// 422 with the arm's reason (and the refusal published) when it lacks 0xE4.
int arm_mount_refusal(const http_context_ptr& ctx, const devices::torvik3& arm) {
    std::string reason;
    if (arm.check_supported(protocol::capability::imu_orientation, reason)) return http_status::ok;
    sessions::emit_device_protocol_unsupported(devices::device_family::torvik, arm.device_id(),
                                               protocol::capability::imu_orientation);
    return http_manager::send_error(ctx, http_status::unprocessable_entity, std::move(reason));
}

int mount_device_global_get(const http_context_ptr& ctx, const devices::device_selector& selector) {
    std::shared_ptr<devices::torvik3> arm;
    if (const int s = http_manager::get_device_or_404(ctx, engine_devices(), selector, arm);
        s != http_status::ok)
        return s;
    if (const int s = arm_mount_refusal(ctx, *arm); s != http_status::ok) return s;
    const auto rotation = arm->get_device_mount_rotation();
    if (!rotation)
        return http_manager::send_error(ctx, http_status::not_found,
                                        "no device mount orientation available yet");
    auto t = core::transform::identity();
    t.rotation = *rotation;
    return send_transform(ctx, t, global_reply_options(ctx));
}

// Writes the rotation of `t` to every matching arm in order. A refusal ends
// the loop, but the arms written before it are still announced.
int mount_device_global_write(const http_context_ptr& ctx, const devices::device_selector& selector,
                              const core::transform& t) {
    const auto arms = engine_devices().select_devices<devices::torvik3>(selector);
    if (arms.empty()) return send_no_device_match(ctx, selector);
    std::vector<std::shared_ptr<devices::torvik3>> written, mode_changed;
    const auto announce = [&] {
        http_manager::notify_sessions_of_config_change(written, *k_mount_lane);
        if (!mode_changed.empty())
            http_manager::notify_sessions_of_config_change(mode_changed, *k_body_orientation_lane);
    };
    for (const auto& arm : arms) {
        if (const int s = arm_mount_refusal(ctx, *arm); s != http_status::ok) {
            announce();
            return s;
        }
        const auto mode = arm->get_active_trigger_mode();
        if (!arm->set_body_orientation(t.rotation)) continue;
        written.push_back(arm);
        if (mode != protocol::imu_orientation_trigger_mode::freeze) mode_changed.push_back(arm);
    }
    announce();
    return send_transform(ctx, t, global_reply_options(ctx));
}

int mount_device_global_post(const http_context_ptr& ctx, const devices::device_selector& selector,
                             const command_data& body) {
    if (!body.transform) return missing_transform(ctx);
    const auto euler = serialization::serial_options::from_global_settings().euler;
    const auto t = body.transform->to_transform(euler.degrees, euler.order);
    if (const int s = http_config::validate_mount_transform_or_400(ctx, t); s != http_status::ok)
        return s;
    return mount_device_global_write(ctx, selector, t);
}

int mount_device_global_delete(const http_context_ptr& ctx,
                               const devices::device_selector& selector) {
    return mount_device_global_write(ctx, selector, core::transform::identity());
}

// The request's query "scope", read only while preview is on.
int query_scope_or_400(const http_context_ptr& ctx, bool preview,
                       std::optional<config_scope>& scope) {
    const std::string_view text = ctx->request.param("scope");
    if (!preview || text.empty()) return http_status::ok;
    if (text == "session")
        scope = config_scope::session;
    else if (text == "device")
        scope = config_scope::device;
    else
        return http_manager::send_error(ctx, http_status::bad_request,
                                        fmt::format("invalid 'scope': '{}'", text));
    return http_status::ok;
}

// One session and exactly one device of its view.
int session_device_or_404(const http_context_ptr& ctx, const sessions::session_selector& selector,
                          const devices::device_selector& device, session_ptr& session) {
    if (const int s = http_manager::get_session_or_404(ctx, selector, session);
        s != http_status::ok)
        return s;
    return http_manager::ensure_device_or_404(ctx, session, device);
}

int mount_get(const http_context_ptr& ctx, const sessions::session_selector& selector,
              const devices::device_selector& device, std::optional<config_scope> scope) {
    session_ptr session;
    if (const int s = http_manager::get_session_or_404(ctx, selector, session);
        s != http_status::ok)
        return s;
    std::optional<core::transform> mount;
    if (scope == config_scope::device) {
        const auto storage = session->device_has_mount_storage(device);
        if (!storage) return send_no_device_match(ctx, device);
        if (!*storage) return storage_refusal(ctx, *session, device);
        mount = session->get_device_mount(device, space::application, config_scope::device);
    } else {
        mount = session->get_device_mount(device, space::application, config_scope::session);
    }
    if (!mount) return scope ? no_value(ctx, device) : send_no_device_match(ctx, device);
    return send_transform(ctx, *mount, session_reply_options(ctx, session));
}

int mount_post(const http_context_ptr& ctx, const sessions::session_selector& selector,
               const devices::device_selector& device, std::optional<config_scope> scope,
               const command_data& body) {
    session_ptr session;
    if (const int s = session_device_or_404(ctx, selector, device, session); s != http_status::ok)
        return s;
    if (!body.transform) return missing_transform(ctx);
    const auto euler = session->get_serial_options().euler;
    const auto t = body.transform->to_transform(euler.degrees, euler.order);
    if (const int s = http_config::validate_mount_transform_or_400(ctx, t); s != http_status::ok)
        return s;
    if (scope == config_scope::device) {
        if (const int s = device_scope_write(ctx, session, device, t); s != http_status::ok)
            return s;
    } else if (!session->set_device_mount(device, t, space::application, config_scope::session)) {
        return send_no_device_match(ctx, device);
    }
    // As posted: a device-scope write keeps only the rotation, yet the client
    // sees what it sent.
    return send_transform(ctx, t, session_reply_options(ctx, session));
}

int mount_patch(const http_context_ptr& ctx, const sessions::session_selector& selector,
                const devices::device_selector& device, bool preview,
                std::optional<config_scope> scope) {
    session_ptr session;
    if (const int s = session_device_or_404(ctx, selector, device, session); s != http_status::ok)
        return s;
    command_data body;
    if (const int s = http_manager::read_body_json_or_400(ctx, body); s != http_status::ok)
        return s;
    if (!body.transform) return missing_transform(ctx);
    if (const int s =
            http_config::resolve_body_scope_or_400(ctx, "PATCH", preview, body.scope, scope);
        s != http_status::ok)
        return s;
    if (scope == config_scope::device)
        return http_manager::send_error(
            ctx, http_status::bad_request,
            "'scope': 'device' is not supported on PATCH - POST the full transform instead");
    const auto current =
        session->get_device_mount(device, space::application, config_scope::session);
    if (!current) return send_no_device_match(ctx, device);
    const auto t = with_components(*current, *body.transform, session->get_serial_options().euler);
    if (const int s = http_config::validate_mount_transform_or_400(ctx, t); s != http_status::ok)
        return s;
    if (!session->set_device_mount(device, t, space::application, config_scope::session))
        return send_no_device_match(ctx, device);
    return send_transform(ctx, t, session_reply_options(ctx, session));
}

int mount_delete(const http_context_ptr& ctx, const sessions::session_selector& selector,
                 const devices::device_selector& device, bool named,
                 std::optional<config_scope> scope) {
    const auto identity = core::transform::identity();
    if (scope == config_scope::device && !named) return mount_device_global_delete(ctx, device);
    if (selector.all && scope != config_scope::device)
        return reset_in_every_session(ctx, device, &sessions::session::reset_all_mount,
                                      &sessions::session::reset_device_mount);
    session_ptr session;
    if (const int s = http_manager::get_session_or_404(ctx, selector, session);
        s != http_status::ok)
        return s;
    if (scope == config_scope::device) {
        if (const int s = device_scope_write(ctx, session, device, identity); s != http_status::ok)
            return s;
    } else if (!reset_devices(*session, device, &sessions::session::reset_all_mount,
                              &sessions::session::reset_device_mount)) {
        return send_no_device_match(ctx, device);
    }
    return send_transform(ctx, identity, session_reply_options(ctx, session));
}

// The state transform's shared write: about the body's pivot while the
// session's own experimental stage is on, else the transform itself.
int apply_workspace_transform(const http_context_ptr& ctx, const session_ptr& session,
                              const devices::device_selector& device, const core::transform& t,
                              const command_data& body,
                              const serialization::serial_options& stored) {
    if (!t.is_valid())
        return http_manager::send_error(
            ctx, http_status::bad_request,
            fmt::format("invalid transform (non-finite, non-unit rotation or ~zero scale axis): {}",
                        t));
    const auto options = session_reply_options(ctx, session);
    if (stored.experimental.enabled && body.pivot && body.pivot->position) {
        if (!session->set_device_transform_around(device, t, *body.pivot->position,
                                                  space::application)) {
            // The arm is there, so the pivot left the float range on its way
            // into the session's spaces: nothing was written.
            std::shared_ptr<sessions::torvik3> arm;
            if (session->select_unique_device(device, arm)) return invalid_position(ctx);
            return send_no_device_match(ctx, device);
        }
        const auto back = session->get_device_transform(device, space::application);
        return send_transform(ctx, back.value_or(t), options);
    }
    if (!session->set_device_transform(device, t, true, space::application))
        return send_no_device_match(ctx, device);
    return send_transform(ctx, t, options);
}

}  // namespace

int http_manager::mount(const http_context_ptr& ctx) {
    const auto& request = ctx->request;
    const std::string_view method = request.method;
    const bool del = method == "DELETE";
    devices::device_selector device;
    sessions::session_selector selector;
    if (const int s = parse_selectors_or_400(ctx, device, selector, del, true, del);
        s != http_status::ok)
        return s;
    const bool preview = stage_masters_from_request(request).preview.enabled;
    const bool named = names_session(request);
    std::optional<config_scope> scope;
    if (const int s = query_scope_or_400(ctx, preview, scope); s != http_status::ok) return s;

    if (method == "GET") {
        if (scope == config_scope::device && !named) return mount_device_global_get(ctx, device);
        if (!named)
            return send_error(ctx, http_status::bad_request,
                              "missing session selector (required unless scope=device)");
        return mount_get(ctx, selector, device, scope);
    }
    if (method == "POST") {
        command_data body;
        if (const int s = read_body_json_or_400(ctx, body); s != http_status::ok) return s;
        if (const int s =
                http_config::resolve_body_scope_or_400(ctx, "POST", preview, body.scope, scope);
            s != http_status::ok)
            return s;
        if (scope == config_scope::device && !named)
            return mount_device_global_post(ctx, device, body);
        if (!named)
            return send_error(ctx, http_status::bad_request,
                              "missing session selector (required unless scope=device)");
        return mount_post(ctx, selector, device, scope, body);
    }
    if (method == "PATCH") {
        if (!named) return send_error(ctx, http_status::bad_request, "missing session selector");
        return mount_patch(ctx, selector, device, preview, scope);
    }
    return mount_delete(ctx, selector, device, named, scope);
}

int http_manager::mount_pivot(const http_context_ptr& ctx) {
    const auto& request = ctx->request;
    if (!names_session(request)) {
        if (stage_masters_from_request(request).experimental.enabled)
            return send_error(ctx, http_status::bad_request, "missing session selector");
        return send_error(ctx, http_status::not_found, "not found");
    }
    session_ptr session;
    if (const int s = http_config::get_request_session_or_error(ctx, false, session);
        s != http_status::ok)
        return s;
    if (!serial_options_for_session_request(*session, request).experimental.enabled)
        return send_error(ctx, http_status::not_found, "not found");
    std::string text;
    devices::device_selector device;
    if (const int s = parse_device_selector_or_400(ctx, text, device, false, false);
        s != http_status::ok)
        return s;
    if (device.family != devices::device_family::torvik)
        return send_error(ctx, http_status::not_found, "not found");
    if (const int s = ensure_device_or_404(ctx, session, device); s != http_status::ok) return s;

    // The arm was just found: an empty read is an arm without a pivot.
    const auto reply = [&](std::optional<glm::vec3> pivot) {
        return send_ok(ctx, http_status::ok, serialization::pivot_patch{pivot});
    };
    if (request.method == "GET")
        return reply(session->get_device_mount_pivot(device, space::application));
    if (request.method == "POST") {
        serialization::pivot_patch body;
        if (const int s = read_body_json_or_400(ctx, body); s != http_status::ok) return s;
        if (body.position) {
            if (!session->set_device_mount_pivot(device, *body.position, space::application))
                return invalid_position(ctx);
            const auto back = session->get_device_mount_pivot(device, space::application);
            return reply(back ? back : body.position);
        }
    }
    if (!session->clear_device_mount_pivot(device)) return send_no_device_match(ctx, device);
    return reply(std::nullopt);
}

int http_manager::transform(const http_context_ptr& ctx) {
    const auto& request = ctx->request;
    const std::string_view method = request.method;
    const bool del = method == "DELETE";
    devices::device_selector device;
    sessions::session_selector selector;
    if (const int s = parse_selectors_or_400(ctx, device, selector, del, del, del); s != http_status::ok)
        return s;

    if (del && selector.all)
        return reset_in_every_session(ctx, device, &sessions::session::reset_all_transform,
                                      &sessions::session::reset_device_transform);
    session_ptr session;
    if (const int s = get_session_or_404(ctx, selector, session); s != http_status::ok) return s;
    if (method == "GET") {
        const auto t = session->get_device_transform(device, space::application);
        if (!t) return send_no_device_match(ctx, device);
        return send_transform(ctx, *t, session_reply_options(ctx, session));
    }
    if (del) {
        if (!reset_devices(*session, device, &sessions::session::reset_all_transform,
                           &sessions::session::reset_device_transform))
            return send_no_device_match(ctx, device);
        return send_transform(ctx, core::transform::identity(),
                              session_reply_options(ctx, session));
    }

    // POST and PATCH
    if (const int s = ensure_device_or_404(ctx, session, device); s != http_status::ok) return s;
    command_data body;
    if (const int s = read_body_json_or_400(ctx, body); s != http_status::ok) return s;
    if (!body.transform) return missing_transform(ctx);
    const auto stored = session->get_serial_options();
    if (method == "POST")
        return apply_workspace_transform(
            ctx, session, device,
            body.transform->to_transform(stored.euler.degrees, stored.euler.order), body, stored);
    const auto current = session->get_device_transform(device, space::application);
    if (!current) return send_no_device_match(ctx, device);
    return apply_workspace_transform(ctx, session, device,
                                     with_components(*current, *body.transform, stored.euler), body,
                                     stored);
}

void http_manager::register_mount_routes() {
    auto& routes = _service.routes;
    for (const char* method : {"GET", "POST", "PATCH", "DELETE"})
        routes.add(method, "/{device_type}/{id_or_index}/config/mount", &http_manager::mount);
    for (const char* method : {"GET", "POST", "DELETE"})
        routes.add(method, "/{device_type}/{id_or_index}/config/mount/pivot",
                   &http_manager::mount_pivot);
    for (const char* method : {"GET", "POST", "PATCH", "DELETE"})
        routes.add(method, "/{device_type}/{id_or_index}/state/transform",
                   &http_manager::transform);
}

}  // namespace korva::service
