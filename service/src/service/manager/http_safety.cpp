// The arm's safety configuration, device-global or one session's override;
// the routes of both safety sources are registered here.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "devices/safety_config.hpp"
#include "core/lasting.hpp"
#include "devices/torvik3.hpp"
#include "net/server.hpp"
#include "service/engine/engine.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/manager/http_config_frame.hpp"
#include "service/manager/http_safety.hpp"
#include "service/serialization/commands/rest_bodies.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/torvik3.hpp"

namespace korva::service {

namespace {

using arm_list = std::vector<std::shared_ptr<devices::torvik3>>;
using protocol::capability;
namespace wire = serialization::torvik3::v3_1;
using http_safety::refuse_capability;
using http_config::engine_devices;
using http_config::send_no_device_match;

const core::lasting<std::string> k_safety_lane{std::string("safety")};

// The patch over `config`, then the first rule the result breaks: 200, or
// the status of the 400 sent.
int patched_or_400(const http_context_ptr& ctx, const wire::safety_config_patch& patch,
                   devices::safety_config_writable& config) {
    wire::overlay(patch, config);
    if (auto error = devices::validate_safety_config(config); !error.empty())
        return http_manager::send_error(ctx, http_status::bad_request, std::move(error));
    return http_status::ok;
}

// Device-global writes go arm by arm; when one fails, the sessions holding
// the arms already written still learn of them before the error goes out.
struct written_arms {
    arm_list arms;

    int fail(int status) const {
        http_manager::notify_sessions_of_config_change(arms, *k_safety_lane);
        return status;
    }
};

int device_safety_get(const http_context_ptr& ctx, const devices::device_selector& selector) {
    if (selector.ambiguous)
        return http_manager::send_error(ctx, http_status::bad_request,
                                        "ambiguous selector not allowed for GET");
    std::shared_ptr<devices::torvik3> arm;
    if (const int s = http_manager::get_device_or_404(ctx, engine_devices(), selector, arm);
        s != http_status::ok)
        return s;
    return http_manager::send_ok(ctx, http_status::ok, arm->get_safety_config());
}

int device_safety_post(const http_context_ptr& ctx, const devices::device_selector& selector) {
    wire::safety_config_patch patch;
    if (const int s = http_manager::read_body_json_or_400(ctx, patch); s != http_status::ok)
        return s;
    const auto arms = engine_devices().select_devices<devices::torvik3>(selector);
    if (arms.empty()) return send_no_device_match(ctx, selector);
    auto answer = devices::default_safety_config();
    written_arms written;
    for (const auto& arm : arms) {
        auto config = arm->get_safety_config();
        if (const int s = patched_or_400(ctx, patch, config); s != http_status::ok)
            return written.fail(s);
        if (!arm->get_state(false).calibrated)
            return written.fail(http_manager::send_error(ctx, http_status::unprocessable_entity,
                                                         "device is not calibrated"));
        std::string reason;
        if (!arm->check_supported(capability::safety_configuration, reason))
            return written.fail(refuse_capability(
                ctx, arm->device_id(), capability::safety_configuration, std::move(reason), true));
        if (!arm->set_safety_config(config))
            return written.fail(http_manager::send_error(ctx, http_status::unprocessable_entity,
                                                         "safety configuration rejected"));
        arm->set_safety_baseline(config);
        answer = std::move(config);
        written.arms.push_back(arm);
    }
    http_manager::notify_sessions_of_config_change(written.arms, *k_safety_lane);
    return http_manager::send_ok(ctx, http_status::ok, answer);
}

int device_safety_delete(const http_context_ptr& ctx, const devices::device_selector& selector) {
    const auto arms = engine_devices().select_devices<devices::torvik3>(selector);
    if (arms.empty()) return send_no_device_match(ctx, selector);
    written_arms written;
    for (const auto& arm : arms) {
        std::string reason;
        if (!arm->check_supported(capability::safety_reset, reason))
            return written.fail(refuse_capability(ctx, arm->device_id(), capability::safety_reset,
                                                  std::move(reason), true));
        if (!arm->reset_safety_config())
            return written.fail(http_manager::send_error(ctx, http_status::unprocessable_entity,
                                                         "safety reset rejected"));
        written.arms.push_back(arm);
    }
    http_manager::notify_sessions_of_config_change(written.arms, *k_safety_lane);
    return http_manager::send_ok(ctx, http_status::ok, devices::default_safety_config());
}

// One session's override of the arm's configuration; the baseline stays.
int safety_config_session_scoped(const http_context_ptr& ctx,
                                 const devices::device_selector& selector) {
    sessions::session_selector named;
    if (const int s = http_manager::parse_session_selector_or_400(ctx, named, false, false);
        s != http_status::ok)
        return s;
    std::shared_ptr<sessions::session> session;
    if (const int s = http_manager::get_session_or_404(ctx, named, session); s != http_status::ok)
        return s;
    std::shared_ptr<sessions::torvik3> view;
    if (const int s = http_manager::get_device_or_404(ctx, session, selector, view);
        s != http_status::ok)
        return s;
    // The arm behind the view: the path may name it only within the session.
    std::vector<std::shared_ptr<devices::torvik3>> arms(1);
    if (!engine_devices().get_by_id(view->device_id(), arms.front())) arms.clear();

    const std::string_view method = ctx->request.method;
    devices::safety_config_writable config;
    if (method == "GET") {
        if (!view->get_safety_config(config)) return send_no_device_match(ctx, selector);
        return http_manager::send_ok(ctx, http_status::ok, config);
    }
    if (method == "POST") {
        wire::safety_config_patch patch;
        if (const int s = http_manager::read_body_json_or_400(ctx, patch); s != http_status::ok)
            return s;
        if (!view->get_safety_config(config)) return send_no_device_match(ctx, selector);
        if (const int s = patched_or_400(ctx, patch, config); s != http_status::ok) return s;
        if (view->is_calibrated() == false)
            return http_manager::send_error(ctx, http_status::unprocessable_entity,
                                            "device is not calibrated");
        // The view reports a refusal itself.
        std::string reason;
        if (!view->check_supported(capability::safety_configuration, reason))
            return http_manager::send_error(ctx, http_status::unprocessable_entity,
                                            std::move(reason));
        {
            // The session's close gives the arm back its baseline.
            const auto hold = session->hold_writes();
            if (!hold) return http_manager::send_no_session(ctx, named);
            if (!view->set_safety_config(config)) return send_no_device_match(ctx, selector);
        }
        http_manager::notify_sessions_of_config_change(arms, *k_safety_lane);
        return http_manager::send_ok(ctx, http_status::ok, config);
    }
    if (!view->restore_safety_baseline() || !view->get_safety_config(config))
        return send_no_device_match(ctx, selector);
    http_manager::notify_sessions_of_config_change(arms, *k_safety_lane);
    return http_manager::send_ok(ctx, http_status::ok, config);
}

}  // namespace

int http_manager::safety_config(const http_context_ptr& ctx) {
    if (!http_safety::experimental_on(ctx))
        return send_error(ctx, http_status::not_found, "not found");
    std::string text;
    devices::device_selector selector;
    if (const int s = parse_device_selector_or_400(ctx, text, selector, true, false);
        s != http_status::ok)
        return s;
    if (selector.family != devices::device_family::torvik)
        return send_error(ctx, http_status::bad_request, "device must be an torvik");
    const auto& request = ctx->request;
    if (http_config::names_session(request))
        return safety_config_session_scoped(ctx, selector);
    if (request.method == "GET") return device_safety_get(ctx, selector);
    if (request.method == "POST") return device_safety_post(ctx, selector);
    return device_safety_delete(ctx, selector);
}

void http_manager::register_safety_routes() {
    constexpr const char* config_path = "/{device_type}/{id_or_index}/config/safety";
    for (const char* method : {"GET", "POST", "DELETE"})
        _service.routes.add(method, config_path, &http_manager::safety_config);
    _service.routes.add("POST", "/{device_type}/{id_or_index}/commands/safety/motor_driver:release",
                        &http_manager::motor_driver_release);
    _service.routes.add("GET", "/{device_type}/{id_or_index}/status/safety/motor_driver",
                        &http_manager::motor_driver_status);
}

}  // namespace korva::service
