// An arm's serial I/O log, and the deprecated switches of serial access and two features.

#include "service/manager/http_expert.hpp"

#include <any>
#include <limits>
#include <string>

#include "core/json/reader.hpp"
#include "core/settings.hpp"
#include "devices/torvik3.hpp"
#include "net/server.hpp"
#include "protocol/serial_io_log.hpp"
#include "service/engine/engine.hpp"
#include "service/events/config_events.hpp"
#include "service/events/event_system.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/manager/http_config_frame.hpp"
#include "service/manager/http_manager.hpp"
#include "service/serialization/devices/expert.hpp"

namespace korva::service {

namespace {

namespace expert = serialization::expert::v3_1;

constexpr bool is_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Publishes the route's deprecation before its body is looked at, reads the
// body, and lets `write` apply it when it read; always a 200 with the
// deprecation reply, a refused body or write showing only in "ok".
template <class Body, class Write>
int answer_deprecated_switch(const http_context_ptr& ctx, const events::deprecated_route& row,
                             Write write) {
    deprecated_response reply{
        .ok = true, .deprecation_warning = std::string(row.message), .error = {}};
    events::event_bus::instance().enqueue(events::route_deprecated_event(row));
    Body body;
    if (const auto e = core::json::read(ctx->request.body, body, core::json::lenient); !e.ok()) {
        reply.ok = false;
        reply.error = std::string(core::json::error_name(e.code));
    } else {
        reply.ok = write(body);
    }
    ctx->response.status = http_status::ok;
    return http_manager::send(ctx, reply);
}

// The grip hook's threshold as its unsigned setting takes it: a negative
// count is none at all, which the setting's range lifts to its minimum.
constexpr std::uint32_t hall_threshold_of(std::int32_t hall) noexcept {
    return hall < 0 ? 0u : static_cast<std::uint32_t>(hall);
}

// Catalogue rows; a handler name without one fails to compile.
constexpr const events::deprecated_route& k_serial_enable_row =
    *events::find_deprecated_route("serial_enable");
constexpr const events::deprecated_route& k_grip_stopper_row =
    *events::find_deprecated_route("sarn_grip_stopper_enable");
constexpr const events::deprecated_route& k_screensaver_row =
    *events::find_deprecated_route("screensaver_enable");

}  // namespace

std::optional<std::uint64_t> parse_since(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t first_digit = i;
    std::uint64_t value = 0;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (i == first_digit) return std::nullopt;
    return negative ? 0 - value : value;
}

void http_manager::register_expert_routes() {
    auto& routes = _service.routes;
    for (const char* method : {"GET", "POST", "DELETE"})
        routes.add(method, "/{device_type}/{id_or_index}/expert/serial_io",
                   &http_manager::expert_serial_io);
    for (const char* path : {"/serial_enable", "/{endpoint}/serial_enable"})
        routes.add("POST", path, &http_manager::serial_enable);
    routes.add("POST", "/experimental/features/grip_dropped_simulation_stopper",
               &http_manager::sarn_grip_stopper_enable);
    routes.add("POST", "/experimental/features/screensaver_enable",
               &http_manager::screensaver_enable);
}

// POST arms the log (and restarts its 30 s window), GET reads what it holds
// from "since" on, DELETE disarms and empties it. Its numbering never restarts.
int http_manager::expert_serial_io(const http_context_ptr& ctx) {
    std::shared_ptr<devices::torvik3> arm;
    if (const int s = http_config::get_single_arm_or_error(ctx, arm); s != http_status::ok)
        return s;
    auto& log = arm->client().io_log();

    const auto& method = ctx->request.method;
    if (method == "GET") {
        std::uint64_t since = 0;
        if (const std::string_view query = ctx->request.param("since"); !query.empty()) {
            const auto parsed = parse_since(query);
            if (!parsed)
                return send_error(ctx, http_status::bad_request,
                                  "invalid 'since' query (uint64 expected)");
            since = *parsed;
        }
        const auto copy = log.copy_since(since);
        return send_ok(ctx, http_status::ok,
                       expert::to_serial_io_response(copy, since, log.is_armed()));
    }
    if (method == "POST") {
        log.arm();
    } else if (method == "DELETE") {
        log.disarm();
    } else {
        return send_error(ctx, http_status::not_implemented, "Method not implemented");
    }
    return send_ok(ctx, http_status::ok,
                   expert::to_serial_io_arm_response(log.next_seq(), log.is_armed()));
}

// The setting's change callback switches the engine's serial access before
// the reply goes.
int http_manager::serial_enable(const http_context_ptr& ctx) {
    return answer_deprecated_switch<post::serial_enable_request>(
        ctx, k_serial_enable_row, [](const post::serial_enable_request& body) {
            return core::settings::apply("communication/serial/enabled", body.enable);
        });
}

int http_manager::sarn_grip_stopper_enable(const http_context_ptr& ctx) {
    return answer_deprecated_switch<post::sarn_grip_stopper_enable_request>(
        ctx, k_grip_stopper_row, [](const post::sarn_grip_stopper_enable_request& body) {
            // A refused switch does not keep the threshold from being written.
            const bool enabled = core::settings::apply("features/grip_hook/enabled", body.enable);
            const bool hall =
                core::settings::apply("features/grip_hook/hall", hall_threshold_of(body.hall));
            return enabled && hall;
        });
}

int http_manager::screensaver_enable(const http_context_ptr& ctx) {
    return answer_deprecated_switch<post::screensaver_enable_request>(
        ctx, k_screensaver_row, [](const post::screensaver_enable_request& body) {
            return core::settings::apply("features/screensaver/enabled", body.enable);
        });
}

}  // namespace korva::service
