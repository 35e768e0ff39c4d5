// Handedness, torque scaling, gravity compensation and home return of an arm.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "devices/torvik3.hpp"
#include "net/server.hpp"
#include "protocol/capability.hpp"
#include "service/engine/engine.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/manager/http_config_frame.hpp"
#include "service/manager/http_manager.hpp"
#include "service/serialization/commands/command_data.hpp"
#include "service/serialization/commands/rest_bodies.hpp"
#include "service/serialization/devices/common.hpp"
#include "service/sessions/device_base.hpp"

namespace korva::service {

namespace {

using devices::torvik3;
using devices::torvik_handedness;
using http_config::engine_devices;
namespace v3_0 = serialization::torvik3::v3_0;

// What differs between the three device-global settings: the record on the
// wire, the lane sessions are flagged on, how the arm's state shows it, what
// DELETE puts back and the arm's setter.
struct handedness_setting {
    using record = torvik_handedness;
    static constexpr std::string_view lane = "handedness";
    static record current(const torvik3::state& s) { return s.handedness; }
    static record stored(const torvik3::stored_config& c) {
        return c.handedness_known && c.handedness == torvik_handedness::left
                   ? torvik_handedness::left
                   : torvik_handedness::right;
    }
    static void write(torvik3& arm, record value) {
        if (value == torvik_handedness::left)
            arm.set_left_handed();
        else
            arm.set_right_handed();
    }
    static int read_body_or_400(const http_context_ptr& ctx, record& out) {
        if (const int s = http_manager::read_body_json_or_400(ctx, out); s != http_status::ok)
            return s;
        if (out == torvik_handedness::unknown)
            return http_manager::send_error(ctx, http_status::bad_request,
                                            "invalid handedness value");
        return http_status::ok;
    }
};

// A body reader that also refuses a body leaving a member out, so no member
// is written with a value nobody sent.
template <class Record>
int read_complete_body_or_400(const http_context_ptr& ctx, Record& out) {
    auto error = v3_0::read_body(out, ctx->request.body);
    if (error.empty()) return http_status::ok;
    return http_manager::send_error(ctx, http_status::bad_request, std::move(error));
}

struct torque_scaling_setting {
    using record = v3_0::torque_scaling;
    static constexpr std::string_view lane = "torque_scaling";
    static record current(const torvik3::state& s) { return {s.torque_scaling_enabled}; }
    static record stored(const torvik3::stored_config& c) {
        return {c.torque_scaling_known && c.torque_scaling};
    }
    static void write(torvik3& arm, const record& value) { arm.set_torque_scaling(value.enabled); }
    static int read_body_or_400(const http_context_ptr& ctx, record& out) {
        return read_complete_body_or_400(ctx, out);
    }
};

struct gravity_compensation_setting {
    using record = v3_0::gravity_comp;
    static constexpr std::string_view lane = "gravity_compensation";
    static record current(const torvik3::state& s) {
        return {s.gravity_compensation_enabled, s.gravity_compensation_scaling_factor};
    }
    static record stored(const torvik3::stored_config& c) {
        if (!c.gravity_compensation_known) return {true, 0.f};
        return {c.gravity_compensation, c.gravity_scaling_factor};
    }
    static void write(torvik3& arm, const record& value) {
        arm.set_gravity_compensation({value.enabled, value.scaling_factor});
    }
    static int read_body_or_400(const http_context_ptr& ctx, record& out) {
        return read_complete_body_or_400(ctx, out);
    }
};

serialization::commands::v3_1::command_response enabled_reply(bool enabled) {
    serialization::commands::v3_1::command_response reply;
    reply.enabled = enabled;
    return reply;
}

// GET reads one arm; POST writes the body's value to every arm the selector
// matches, DELETE each arm's stored value; a write then flags the 3.1
// sessions holding a written arm, once each.
template <class Setting>
int device_setting(const http_context_ptr& ctx) {
    std::string text;
    devices::device_selector selector;
    if (const int s = http_manager::parse_device_selector_or_400(ctx, text, selector, true, true);
        s != http_status::ok)
        return s;
    if (selector.family != devices::device_family::torvik)
        return http_manager::send_error(ctx, http_status::bad_request, "device must be an torvik");
    auto& devices = engine_devices();
    const auto& method = ctx->request.method;
    if (method == "GET") {
        if (selector.ambiguous)
            return http_manager::send_error(ctx, http_status::bad_request,
                                            "ambiguous selector not allowed for GET");
        std::shared_ptr<torvik3> arm;
        if (const int s = http_manager::get_device_or_404(ctx, devices, selector, arm);
            s != http_status::ok)
            return s;
        return http_manager::send_ok(ctx, http_status::ok, Setting::current(arm->get_state(false)));
    }
    const bool restore = method == "DELETE";
    typename Setting::record value{};
    if (!restore) {
        if (const int s = Setting::read_body_or_400(ctx, value); s != http_status::ok) return s;
    }
    const auto arms = devices.select_devices<torvik3>(selector);
    // A write that reaches no arm must not look like one that did.
    if (arms.empty())
        return http_config::send_no_device_match(ctx, selector);
    for (std::size_t i = 0; i < arms.size(); ++i) {
        const auto written = restore ? Setting::stored(arms[i]->get_stored_config()) : value;
        Setting::write(*arms[i], written);
        if (i == 0) value = written;
    }
    http_manager::notify_sessions_of_config_change(arms, std::string(Setting::lane));
    return http_manager::send_ok(ctx, http_status::ok, value);
}

}  // namespace

int http_manager::device_handedness(const http_context_ptr& ctx) {
    return device_setting<handedness_setting>(ctx);
}

int http_manager::torque_scaling(const http_context_ptr& ctx) {
    return device_setting<torque_scaling_setting>(ctx);
}

int http_manager::gravity_compensation(const http_context_ptr& ctx) {
    return device_setting<gravity_compensation_setting>(ctx);
}

// One arm, every method; flags no session: the new value reaches them when the
// arm reports it.
int http_manager::home_return(const http_context_ptr& ctx) {
    using serialization::commands::v3_1::command_data;
    std::shared_ptr<torvik3> arm;
    if (const int s = http_config::get_single_arm_or_error(ctx, arm); s != http_status::ok)
        return s;
    const auto& method = ctx->request.method;
    if (method == "GET")
        return send_ok(ctx, http_status::ok,
                       enabled_reply(arm->get_state(false).home_return_enabled));

    bool enabled = true;
    if (method == "POST") {
        command_data body;
        if (const int s = read_body_json_or_400(ctx, body); s != http_status::ok) return s;
        if (const int s = extract_enabled(ctx, body, enabled); s != http_status::ok) return s;
    }
    std::string reason;
    if (!arm->check_supported(protocol::capability::home_return, reason)) {
        sessions::emit_device_protocol_unsupported(devices::device_family::torvik, arm->device_id(),
                                                   protocol::capability::home_return);
        return send_error(ctx, http_status::unprocessable_entity, std::move(reason));
    }
    if (!arm->set_home_return(enabled))
        return send_error(ctx, http_status::unprocessable_entity, "home_return rejected");
    return send_ok(ctx, http_status::ok, enabled_reply(enabled));
}

void http_manager::register_arm_config_routes() {
    const struct {
        std::string_view setting;
        int (*handler)(const http_context_ptr&);
    } rows[] = {
        {"handedness", &http_manager::device_handedness},
        {"torque_scaling", &http_manager::torque_scaling},
        {"gravity_compensation", &http_manager::gravity_compensation},
        {"home_return", &http_manager::home_return},
    };
    for (const auto& row : rows) {
        const auto path = fmt::format("/{{device_type}}/{{id_or_index}}/config/{}", row.setting);
        for (const char* method : {"GET", "POST", "DELETE"})
            _service.routes.add(method, path, row.handler);
    }
}

}  // namespace korva::service
