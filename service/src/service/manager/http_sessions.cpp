// The sessions routes, and what the devices route shows of one session.

#include <string>

#include "devices/devices_snapshot.hpp"
#include "service/engine/engine.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/manager/http_manager.hpp"
#include "service/manager/http_snapshots.hpp"
#include "service/serialization/serial_options.hpp"
#include "service/serialization/serial_options_query.hpp"
#include "service/serialization/serialization.hpp"
#include "service/serialization/sessions/session_records.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/session_serialization.hpp"
#include "service/sessions/sessions_manager.hpp"

namespace korva::service {

sessions::sessions_manager* sessions_manager_from_ctx(const http_context_ptr& ctx) {
    auto* const e = engine::get_instance();
    if (e == nullptr) return nullptr;
    return ctx->request.param("endpoint") == "3.0" ? e->sessions_v3_0() : e->sessions_v3_1();
}

int http_manager::sessions(const http_context_ptr& ctx) const {
    if (ctx->request.param("endpoint") == "3.0")
        return send_ok(ctx, http_status::ok,
                       get_sessions_snapshot(serialization::version::v3_0, _engine), "plain");
    sessions::session_selector selector;
    if (const int s =
            parse_session_selector_or_400(ctx, selector, ctx->request.method == "GET", false);
        s != http_status::ok)
        return s;
    if (selector.all)
        return send_ok(ctx, http_status::ok,
                       get_sessions_snapshot(serialization::version::v3_1, _engine));
    auto* const manager = sessions_manager_from_ctx(ctx);
    const auto found = manager ? manager->select_sessions(selector)
                               : std::vector<std::shared_ptr<sessions::session>>{};
    if (found.empty()) return send_error(ctx, http_status::not_found, "session not found");
    serialization::sessions::v3_1::all record;
    // Every session the manager holds, not only the matches.
    record.session_count = static_cast<std::uint32_t>(manager->get_sessions().size());
    const auto options = serialization::serial_options::from_global_settings();
    record.sessions.resize(found.size());
    for (std::size_t i = 0; i < found.size(); ++i)
        serialization::sessions::to_serializable(*found[i], record.sessions[i], options);
    return send_ok(ctx, http_status::ok, record);
}

int http_manager::devices(const http_context_ptr& ctx, serialization::version version) const {
    sessions::session_selector selector;
    if (const int s = parse_session_selector_or_400(ctx, selector, true, false); s != http_status::ok)
        return s;
    const auto options = serial_options_from_request(ctx->request, {});
    if (selector.all)
        return send_ok(ctx, http_status::ok, get_devices_snapshot(version, _devices, options),
                       "plain");
    std::shared_ptr<sessions::session> session;
    if (const int s = get_session_or_404(ctx, selector, session); s != http_status::ok) return s;
    // The session's own snapshot, raw whatever the format: the request's
    // knobs stand in for the session's options.
    std::string text;
    serialization::sessions::serialize_full_snapshot(
        version, _devices.get_ready_devices_snapshot(false), *session, text, std::nullopt, options);
    auto& response = ctx->response;
    response.status = http_status::ok;
    response.content_type = "application/json";
    response.body = std::move(text);
    ctx->end();
    return response.status;
}

sessions_listing get_sessions_snapshot(serialization::version version, const engine& engine) {
    if (version == serialization::version::v3_0) {
        serialization::sessions::v3_0::all record;
        if (const auto* m = engine.sessions_v3_0())
            serialization::sessions::to_serializable(m->get_sessions(), record);
        return record;
    }
    serialization::sessions::v3_1::all record;
    if (const auto* m = engine.sessions_v3_1())
        serialization::sessions::to_serializable(m->get_sessions(), record);
    return record;
}

}  // namespace korva::service
