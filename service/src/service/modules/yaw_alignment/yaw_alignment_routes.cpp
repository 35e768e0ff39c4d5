// The yaw alignment module's HTTP face: a grip's configuration route and the
// bench routes (status, calibrate, dashboard page). Every route is preview
// functionality behind the request's stage switches; the bench routes also
// need the experimental one.

#include <string>

#include "core/log.hpp"
#include "devices/wireless_sarn_grip.hpp"
#include "net/server.hpp"
#include "protocol/capability.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/manager/http_manager.hpp"
#include "service/modules/yaw_alignment/yaw_alignment_dashboard.hpp"
#include "service/modules/yaw_alignment/yaw_alignment_module.hpp"
#include "service/serialization/serial_options_query.hpp"
#include "service/sessions/device_base.hpp"

namespace korva::modules::yaw_alignment {

namespace {

using service::http_context_ptr;
using service::http_manager;
using service::http_status;

constexpr std::string_view k_config_route = "/{device_type}/{id_or_index}/config/yaw_alignment";
constexpr std::string_view k_status_route =
    "/internal/{device_type}/{id_or_index}/yaw_alignment/status";
constexpr std::string_view k_calibrate_route =
    "/internal/{device_type}/{id_or_index}/yaw_alignment/calibrate";
constexpr std::string_view k_dashboard_route = "/internal/yaw_alignment/dashboard";

constexpr std::string_view k_no_state = "no yaw alignment state for this grip";

int stage_gate_or_404(const http_context_ptr& ctx, bool bench) {
    const auto stages = service::stage_masters_from_request(ctx->request);
    if (!stages.preview.enabled)
        return http_manager::send_error(ctx, http_status::not_found,
                                        "yaw_alignment is not enabled for this request");
    if (bench && !stages.experimental.enabled)
        return http_manager::send_error(
            ctx, http_status::not_found,
            "the yaw_alignment bench surface is not enabled for this request");
    return http_status::ok;
}

int no_state(const http_context_ptr& ctx) {
    return http_manager::send_error(ctx, http_status::not_found, std::string(k_no_state));
}

}  // namespace

void yaw_alignment_module::init_http_routes(net::http_service& http) {
    KORVA_INFO("[yaw_alignment] adding http route: {} [GET, POST, DELETE]", k_config_route);
    KORVA_INFO(
        "[yaw_alignment] adding INTERNAL bench routes (KORVA_INTERNAL_FEATURES): {} [GET], {} "
        "[POST], {} [GET]",
        k_status_route, k_calibrate_route, k_dashboard_route);
    const auto bound = [this](int (yaw_alignment_module::*handler)(const http_context_ptr&)) {
        return [this, handler](const http_context_ptr& ctx) { return (this->*handler)(ctx); };
    };
    for (const char* method : {"GET", "POST", "DELETE"})
        http.routes.add(method, k_config_route, bound(&yaw_alignment_module::handle_http_request));
    http.routes.add("GET", k_status_route, bound(&yaw_alignment_module::handle_internal_status));
    http.routes.add("POST", k_calibrate_route,
                    bound(&yaw_alignment_module::handle_internal_calibrate));
    http.routes.add("GET", k_dashboard_route,
                    bound(&yaw_alignment_module::handle_internal_dashboard));
}

int yaw_alignment_module::resolve_grip_or_error(const http_context_ptr& ctx,
                                                std::shared_ptr<devices::wireless_sarn_grip>& out,
                                                bool bench) const {
    if (const int s = stage_gate_or_404(ctx, bench); s != http_status::ok) return s;
    std::string text;
    devices::device_selector selector;
    if (const int s = http_manager::parse_device_selector_or_400(
            ctx, text, selector, ctx->request.method == "DELETE", false);
        s != http_status::ok)
        return s;
    if (selector.family != devices::device_family::sarn_grip)
        return http_manager::send_error(ctx, http_status::bad_request, "Device must be a sarn grip");
    return http_manager::get_device_or_404(ctx, _devices, selector, out);
}

int yaw_alignment_module::handle_http_request(const http_context_ptr& ctx) {
    std::shared_ptr<devices::wireless_sarn_grip> grip;
    if (const int s = resolve_grip_or_error(ctx, grip, false); s != http_status::ok) return s;
    const std::string& id = grip->device_id();
    const std::string_view method = ctx->request.method;
    if (method == "GET") {
        const auto config = get_config(id);
        if (!config) return no_state(ctx);
        return http_manager::send_ok(ctx, http_status::ok, *config);
    }
    if (method == "POST") {
        yaw_alignment_config_patch patch;
        if (const int s = http_manager::read_body_json_or_400(ctx, patch); s != http_status::ok)
            return s;
        std::string reason;
        if (patch.enabled.value_or(false) &&
            !grip->check_supported(protocol::capability::grip_heading_set, reason)) {
            service::sessions::emit_device_protocol_unsupported(
                devices::device_family::sarn_grip, id, protocol::capability::grip_heading_set);
            return http_manager::send_error(ctx, http_status::unprocessable_entity, reason);
        }
        const auto config = apply_config(id, patch);
        if (!config) return no_state(ctx);
        return http_manager::send_ok(ctx, http_status::ok, *config);
    }
    if (method == "DELETE") {
        if (!reset_config(id)) return no_state(ctx);
        // The grip may have gone between the two calls.
        const auto config = get_config(id);
        if (!config) return http_manager::send_ok(ctx);
        return http_manager::send_ok(ctx, http_status::ok, *config);
    }
    return http_manager::send_error(ctx, http_status::not_implemented, "Method not implemented");
}

int yaw_alignment_module::handle_internal_status(const http_context_ptr& ctx) {
    std::shared_ptr<devices::wireless_sarn_grip> grip;
    if (const int s = resolve_grip_or_error(ctx, grip, true); s != http_status::ok) return s;
    const auto status = get_status(grip->device_id());
    if (!status) return no_state(ctx);
    return http_manager::send_ok(ctx, http_status::ok, *status);
}

int yaw_alignment_module::handle_internal_calibrate(const http_context_ptr& ctx) {
    std::shared_ptr<devices::wireless_sarn_grip> grip;
    if (const int s = resolve_grip_or_error(ctx, grip, true); s != http_status::ok) return s;
    if (!calibrate(grip->device_id()))
        return http_manager::send_error(
            ctx, http_status::conflict,
            "no finite estimate to calibrate against yet — excite the pen first");
    const auto status = get_status(grip->device_id());
    if (!status) return no_state(ctx);
    return http_manager::send_ok(ctx, http_status::ok, *status);
}

int yaw_alignment_module::handle_internal_dashboard(const http_context_ptr& ctx) {
    if (const int s = stage_gate_or_404(ctx, true); s != http_status::ok) return s;
    ctx->response.status = http_status::ok;
    ctx->response.content_type = "text/html";
    ctx->response.body.assign(k_dashboard_html);
    return http_status::ok;
}

}  // namespace korva::modules::yaw_alignment
