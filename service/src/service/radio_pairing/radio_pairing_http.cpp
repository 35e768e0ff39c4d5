#include <fmt/format.h>

#include "core/log.hpp"
#include "net/server.hpp"
#include "service/manager/http_reply.hpp"
#include "service/radio_pairing/radio_pairing_manager.hpp"
#include "service/serialization/serial_options_query.hpp"

namespace korva::service::radio_pairing {

namespace {

constexpr std::string_view k_route = "/radio/pairing";
constexpr int k_accepted = 202;

using replies = http_replies;

bool experimental_on(const http_context_ptr& ctx) {
    return stage_masters_from_request(ctx->request).experimental.enabled;
}

}  // namespace

void radio_pairing_manager::register_http_routes(net::http_service& service) {
    KORVA_INFO("[radio_pairing] adding http route: {} [GET, POST]", k_route);
    service.routes.add("GET", k_route, [this](const http_context_ptr& ctx) { return handle_get(ctx); });
    service.routes.add("POST", k_route,
                       [this](const http_context_ptr& ctx) { return handle_post(ctx); });
}

int radio_pairing_manager::handle_get(const http_context_ptr& ctx) const {
    if (!experimental_on(ctx)) return replies::send_error(ctx, http_status::not_found, "not found");
    return replies::send_ok(ctx, http_status::ok, status());
}

// A running job is answered before the body is looked at.
int radio_pairing_manager::handle_post(const http_context_ptr& ctx) {
    if (!experimental_on(ctx)) return replies::send_error(ctx, http_status::not_found, "not found");
    if (const auto running = running_job())
        return replies::send_error(ctx, http_status::conflict,
                                   fmt::format("pairing #{} is already running", *running));
    post_body body;
    if (!ctx->request.body.empty())
        if (const int s = replies::read_body_json_or_400<core::json::strict>(ctx, body);
            s != http_status::ok)
            return s;
    auto result = start(body);
    if (result.status == k_accepted && result.data)
        return replies::send_ok(ctx, static_cast<http_status>(k_accepted), *result.data);
    return replies::send_error(ctx, result.status, std::move(result.error));
}

}  // namespace korva::service::radio_pairing
