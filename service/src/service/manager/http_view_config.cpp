// Basis, body orientation and preset of a session's view of a device.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/json/meta.hpp"
#include "core/lasting.hpp"
#include "core/math/basis.hpp"
#include "devices/torvik3.hpp"
#include "net/server.hpp"
#include "protocol/capability.hpp"
#include "protocol/firmware/torvik3/protocol.hpp"
#include "service/engine/engine.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/manager/http_config_frame.hpp"
#include "service/manager/http_manager.hpp"
#include "service/serialization/commands/command_data.hpp"
#include "service/serialization/commands/rest_bodies.hpp"
#include "service/serialization/commands/to_internal.hpp"
#include "service/serialization/serial_options_query.hpp"
#include "service/serialization/sessions/session_records.hpp"
#include "service/sessions/device_base.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/sessions_manager.hpp"

namespace korva::service {

namespace {

using serialization::commands::v3_1::body_orientation_patch;
using serialization::commands::v3_1::command_data;
using serialization::commands::v3_1::command_response;
using wire_mode = serialization::commands::v3_1::body_orientation_trigger_mode;
using wire_preset = serialization::sessions::v3_1::preset_name;
using protocol::capability;
using http_config::parse_selectors_or_400;
using http_config::send_no_device_match;

using http_config::k_body_orientation_lane;
using http_config::k_mount_lane;
constexpr std::string_view k_not_initialized =
    "body orientation not available - device not fully initialized";

// DELETE of a session-side setting. The wildcard session selector resets it in
// every session of the request's manager, skipping those where the device
// selector names no single device; one session must have a matching device.
// 200 when done and nothing sent.
template <class AllDevices, class OneDevice>
int reset_in_sessions_or_404(const http_context_ptr& ctx, const devices::device_selector& device,
                             const sessions::session_selector& selector, AllDevices all_devices,
                             OneDevice one_device) {
    if (selector.all) {
        if (auto* const manager = sessions_manager_from_ctx(ctx))
            for (const auto& [id, session] : manager->get_sessions()) {
                if (device.all)
                    all_devices(*session);
                else
                    one_device(*session);
            }
        return http_status::ok;
    }
    std::shared_ptr<sessions::session> session;
    if (const int s = http_manager::get_session_or_404(ctx, selector, session);
        s != http_status::ok)
        return s;
    if (device.all) {
        all_devices(*session);
        return http_status::ok;
    }
    return one_device(*session) ? http_status::ok : send_no_device_match(ctx, device);
}

// The frame of the basis and preset routes: both selectors, DELETE handed to
// `reset` (every session without one), GET to `read` for the one session, POST
// to `write` once the session's device is found and the body read. Each
// returns the status it sent.
template <class Reset, class Read, class Write>
int session_view_route(const http_context_ptr& ctx, Reset reset, Read read, Write write) {
    const std::string_view method = ctx->request.method;
    const bool is_delete = method == "DELETE";
    devices::device_selector device;
    sessions::session_selector selector;
    if (const int s = parse_selectors_or_400(ctx, device, selector, is_delete, is_delete);
        s != http_status::ok)
        return s;
    if (is_delete) return reset(device, selector);
    std::shared_ptr<sessions::session> session;
    if (const int s = http_manager::get_session_or_404(ctx, selector, session);
        s != http_status::ok)
        return s;
    if (method == "GET") return read(*session, device);
    if (const int s = http_manager::ensure_device_or_404(ctx, session, device);
        s != http_status::ok)
        return s;
    command_data body;
    if (const int s = http_manager::read_body_json_or_400(ctx, body); s != http_status::ok)
        return s;
    return write(*session, device, body);
}

// {"preset": name}
command_response preset_reply(wire_preset name) {
    command_response reply;
    reply.preset = name;
    return reply;
}

// ---- body orientation ----

// What a requested wire mode means for a session, for the arm and for the
// firmware.
struct trigger_mode {
    wire_mode wire;
    commands::body_orientation_trigger_mode session;
    protocol::imu_orientation_trigger_mode arm;
    capability needs;

    bool freeze() const noexcept { return arm == protocol::imu_orientation_trigger_mode::freeze; }
};

// `wire` is not "unknown" (the body reader refuses it).
trigger_mode trigger_mode_of(wire_mode wire) {
    const std::uint8_t m = serialization::commands::v3_1::arm_trigger_mode(wire).value_or(1);
    return {wire, static_cast<commands::body_orientation_trigger_mode>(m),
            static_cast<protocol::imu_orientation_trigger_mode>(m),
            m == 2 ? capability::imu_orientation_continuous : capability::imu_orientation};
}

int send_trigger_mode(const http_context_ptr& ctx, wire_mode mode) {
    return http_manager::send_ok(ctx, http_status::ok, body_orientation_patch{mode});
}

// Freeze, inkwell and continuous carry the same numbers in the session and on the arm.
template <class Mode>
int send_trigger_mode_read(const http_context_ptr& ctx, const std::optional<Mode>& mode) {
    if (!mode)
        return http_manager::send_error(ctx, http_status::conflict, std::string(k_not_initialized));
    return send_trigger_mode(ctx, serialization::commands::v3_1::from_arm_trigger_mode(
                                      static_cast<std::uint8_t>(*mode)));
}

// 200 when the arm's firmware has the capability; else reported and answered 422.
int arm_supports_or_422(const http_context_ptr& ctx, const devices::torvik3& arm, capability c) {
    std::string reason;
    if (arm.check_supported(c, reason)) return http_status::ok;
    sessions::emit_device_protocol_unsupported(devices::device_family::torvik, arm.device_id(), c);
    return http_manager::send_error(ctx, http_status::unprocessable_entity, std::move(reason));
}

// 200 when the session's one arm for the selector is connected and has the
// IMU orientation command; else the 404 or 422 sent.
int session_arm_supports_imu_or_4xx(const http_context_ptr& ctx, const sessions::session& session,
                                    const devices::device_selector& device) {
    const auto supported = session.device_supports_imu_orientation(device);
    if (!supported) return send_no_device_match(ctx, device);
    if (*supported) return http_status::ok;
    const std::string fallback = "device firmware does not support the IMU-orientation command";
    std::string reason = fallback;
    session.check_device_supported(device, capability::imu_orientation, reason);
    // The arm may have answered between the two questions.
    if (reason.empty()) reason = fallback;
    return http_manager::send_error(ctx, http_status::unprocessable_entity, std::move(reason));
}

std::vector<std::shared_ptr<devices::torvik3>> selected_arms(
    const devices::device_selector& device) {
    auto* const e = engine::get_instance();
    if (e == nullptr) return {};
    return e->devices().select_devices<devices::torvik3>(device);
}

int device_trigger_mode(const http_context_ptr& ctx, const devices::device_selector& device) {
    auto* const e = engine::get_instance();
    if (e == nullptr) return send_no_device_match(ctx, device);
    std::shared_ptr<devices::torvik3> arm;
    if (const int s = http_manager::get_device_or_404(ctx, e->devices(), device, arm);
        s != http_status::ok)
        return s;
    if (const int s = arm_supports_or_422(ctx, *arm, capability::imu_orientation);
        s != http_status::ok)
        return s;
    return send_trigger_mode_read(ctx, arm->get_active_trigger_mode());
}

// Every arm is checked before any is written: a refusal changes none.
int set_device_trigger_mode(const http_context_ptr& ctx, const devices::device_selector& device,
                            const trigger_mode& mode) {
    const auto arms = selected_arms(device);
    if (arms.empty()) return send_no_device_match(ctx, device);
    for (const auto& arm : arms) {
        if (const int s = arm_supports_or_422(ctx, *arm, mode.needs); s != http_status::ok)
            return s;
        if (mode.freeze() && !arm->get_live_orientation())
            return http_manager::send_error(ctx, http_status::conflict,
                                            std::string(k_not_initialized));
    }
    std::vector<std::shared_ptr<devices::torvik3>> frozen;
    for (const auto& arm : arms)
        if (arm->set_imu_orientation_trigger_mode(mode.arm) && mode.freeze()) frozen.push_back(arm);
    http_manager::notify_sessions_of_config_change(arms, *k_body_orientation_lane);
    // A frozen arm's live orientation became its mount.
    http_manager::notify_sessions_of_config_change(frozen, *k_mount_lane);
    return send_trigger_mode(ctx, mode.wire);
}

// Arm by arm: a refusal at one leaves the arms before it in inkwell, and their
// sessions are told so before the refusal is answered.
int reset_device_trigger_modes(const http_context_ptr& ctx,
                               const devices::device_selector& device) {
    const auto arms = selected_arms(device);
    if (arms.empty()) return send_no_device_match(ctx, device);
    std::vector<std::shared_ptr<devices::torvik3>> written;
    for (const auto& arm : arms) {
        std::string reason;
        if (!arm->check_supported(capability::imu_orientation, reason)) {
            sessions::emit_device_protocol_unsupported(
                devices::device_family::torvik, arm->device_id(), capability::imu_orientation);
            http_manager::notify_sessions_of_config_change(written, *k_body_orientation_lane);
            return http_manager::send_error(ctx, http_status::unprocessable_entity,
                                            std::move(reason));
        }
        arm->set_imu_orientation_trigger_mode(protocol::imu_orientation_trigger_mode::inkwell);
        written.push_back(arm);
    }
    http_manager::notify_sessions_of_config_change(written, *k_body_orientation_lane);
    return send_trigger_mode(ctx, wire_mode::inkwell);
}

int session_trigger_mode(const http_context_ptr& ctx, const devices::device_selector& device,
                         const sessions::session_selector& selector) {
    std::shared_ptr<sessions::session> session;
    if (const int s = http_manager::get_session_or_404(ctx, selector, session);
        s != http_status::ok)
        return s;
    if (const int s = session_arm_supports_imu_or_4xx(ctx, *session, device); s != http_status::ok)
        return s;
    return send_trigger_mode_read(ctx, session->get_device_trigger_mode(device));
}

int set_session_trigger_mode(const http_context_ptr& ctx, const devices::device_selector& device,
                             const sessions::session_selector& selector, const trigger_mode& mode) {
    std::shared_ptr<sessions::session> session;
    if (const int s = http_manager::get_session_or_404(ctx, selector, session);
        s != http_status::ok)
        return s;
    if (const int s = session_arm_supports_imu_or_4xx(ctx, *session, device); s != http_status::ok)
        return s;
    if (mode.needs != capability::imu_orientation) {
        std::string reason;
        const auto supported = session->check_device_supported(device, mode.needs, reason);
        if (!supported) return send_no_device_match(ctx, device);
        if (!*supported)
            return http_manager::send_error(ctx, http_status::unprocessable_entity,
                                            std::move(reason));
    }
    const auto written = session->set_device_trigger_mode(device, mode.session);
    if (!written) return send_no_device_match(ctx, device);
    if (!*written) {
        // Answered as the device-global write answers: the arm went or lost
        // the command meanwhile, or has no live orientation to freeze.
        if (const int s = session_arm_supports_imu_or_4xx(ctx, *session, device);
            s != http_status::ok)
            return s;
        return http_manager::send_error(ctx, http_status::conflict, std::string(k_not_initialized));
    }
    http_manager::notify_peer_sessions_of_device_write(session, device, *k_body_orientation_lane);
    if (mode.freeze()) {
        session->flag_config_updated({*k_mount_lane, sessions::config_scope::device});
        http_manager::notify_peer_sessions_of_device_write(session, device, *k_mount_lane);
    }
    return send_trigger_mode(ctx, mode.wire);
}

}  // namespace

void http_manager::register_view_config_routes() {
    const struct {
        const char* path;
        int (*handler)(const http_context_ptr&);
    } rows[] = {
        {"/{device_type}/{id_or_index}/config/basis", &http_manager::basis},
        {"/{device_type}/{id_or_index}/config/body_orientation", &http_manager::body_orientation},
        {"/{device_type}/{id_or_index}/config/preset", &http_manager::preset},
    };
    for (const auto& row : rows)
        for (const char* method : {"GET", "POST", "DELETE"})
            _service.routes.add(method, row.path, row.handler);
}

int http_manager::basis(const http_context_ptr& ctx) {
    const core::basis_converter identity;
    return session_view_route(
        ctx,
        [&](const devices::device_selector& device, const sessions::session_selector& selector) {
            const int s = reset_in_sessions_or_404(
                ctx, device, selector,
                [&](sessions::session& target) { target.set_all_basis(identity); },
                [&](sessions::session& target) {
                    return target.set_device_basis(device, identity);
                });
            return s == http_status::ok ? send_ok(ctx, http_status::ok, identity) : s;
        },
        [&](sessions::session& session, const devices::device_selector& device) {
            const auto basis = session.get_device_basis(device);
            if (!basis) return send_no_device_match(ctx, device);
            return send_ok(ctx, http_status::ok, *basis);
        },
        [&](sessions::session& session, const devices::device_selector& device,
            const command_data& body) {
            core::axes permutation;
            if (const int s = extract_permutation(ctx, body, permutation); s != http_status::ok)
                return s;
            // The reader stands in XYZ for text off the grammar and keeps repeated axes.
            if (body.permutation_invalid ||
                !core::basis_converter::is_valid_permutation(permutation))
                return send_error(ctx, http_status::bad_request, "invalid field: 'permutation'");
            const core::basis_converter converter(permutation, false);
            if (!session.set_device_basis(device, converter)) return send_no_device_match(ctx, device);
            return send_ok(ctx, http_status::ok, converter);
        });
}

int http_manager::preset(const http_context_ptr& ctx) {
    const auto defaults = sessions::device_config_preset_name::device_defaults;
    return session_view_route(
        ctx,
        [&](const devices::device_selector& device, const sessions::session_selector& selector) {
            const int s = reset_in_sessions_or_404(
                ctx, device, selector,
                [&](sessions::session& target) { target.apply_preset(defaults); },
                [&](sessions::session& target) { return target.apply_preset(device, defaults); });
            return s == http_status::ok
                       ? send_ok(ctx, http_status::ok, preset_reply(wire_preset::defaults))
                       : s;
        },
        [&](sessions::session& session, const devices::device_selector& device) {
            const auto current = session.get_preset(device);
            if (!current) return send_no_device_match(ctx, device);
            return send_ok(ctx, http_status::ok,
                           preset_reply(serialization::sessions::map_preset_name(*current)));
        },
        [&](sessions::session& session, const devices::device_selector& device,
            const command_data& body) {
            wire_preset wanted{};
            if (const int s = extract_preset(ctx, body, wanted); s != http_status::ok) return s;
            // The device was found: a refusal is the preset's, not the selector's.
            if (!session.apply_preset(device, serialization::commands::map_preset_name(wanted)))
                return send_error(ctx, http_status::unprocessable_entity,
                                  fmt::format("preset '{}' is not available for device '{}'",
                                              core::json::enum_name(wanted), device.text));
            // Several wire names land on one preset ("arm_front" is the
            // defaults): the answer is the one a read now gives.
            const auto now = session.get_preset(device);
            if (!now) return send_no_device_match(ctx, device);
            return send_ok(ctx, http_status::ok,
                           preset_reply(serialization::sessions::map_preset_name(*now)));
        });
}

int http_manager::body_orientation(const http_context_ptr& ctx) {
    const auto& request = ctx->request;
    const std::string_view method = request.method;
    const bool reset = method == "DELETE";
    devices::device_selector device;
    sessions::session_selector selector;
    // The session selector always admits none: without one the route is device-global.
    if (const int s = parse_selectors_or_400(ctx, device, selector, reset, true);
        s != http_status::ok)
        return s;
    if (!stage_masters_from_request(request).preview.enabled)
        return send_error(ctx, http_status::not_found, "not found");
    const bool scoped = http_config::names_session(request);
    if (method == "GET")
        return scoped ? session_trigger_mode(ctx, device, selector)
                      : device_trigger_mode(ctx, device);
    if (reset)
        return scoped ? set_session_trigger_mode(ctx, device, selector,
                                                 trigger_mode_of(wire_mode::inkwell))
                      : reset_device_trigger_modes(ctx, device);
    body_orientation_patch body;
    if (auto error = serialization::commands::v3_1::read_body(body, request.body); !error.empty())
        return send_error(ctx, http_status::bad_request, std::move(error));
    const auto mode = trigger_mode_of(*body.trigger_mode);
    return scoped ? set_session_trigger_mode(ctx, device, selector, mode)
                  : set_device_trigger_mode(ctx, device, mode);
}

}  // namespace korva::service
