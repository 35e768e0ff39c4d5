// The paired_with route: the path's device, arm or grip, and its pair.

#include <fmt/format.h>

#include "devices/sarn_grip.hpp"
#include "devices/torvik3.hpp"
#include "devices/wireless_sarn_grip.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/manager/http_manager.hpp"
#include "service/modules/torvik_ux/pairing_status.hpp"
#include "service/modules/torvik_ux/torvik_ux_module.hpp"
#include "service/serialization/serial_options.hpp"

namespace {

using namespace korva;
using service::http_manager;
using service::http_status;

// The one grip the selector names, wired first: its id, or "".
std::string selected_grip_id(const service::devices_manager& devices,
                             const devices::device_selector& selector) {
    if (const auto wired = devices.select_devices<devices::sarn_grip>(selector); wired.size() == 1)
        return wired.front()->device_id();
    if (const auto radio = devices.select_devices<devices::wireless_sarn_grip>(selector);
        radio.size() == 1)
        return radio.front()->device_id();
    return {};
}

}  // namespace

int torvik_ux_module::grip_pairing(const service::http_context_ptr& ctx) {
    std::string text;
    devices::device_selector selector;
    if (const int s = http_manager::parse_device_selector_or_400(ctx, text, selector, false, false);
        s != http_status::ok)
        return s;
    const bool is_arm = selector.family == devices::device_family::torvik;
    if (!is_arm && selector.family != devices::device_family::sarn_grip)
        return http_manager::send_error(ctx, http_status::bad_request,
                                        "Device must be an torvik or sarn_grip family");
    std::string path_id;
    if (is_arm) {
        std::shared_ptr<devices::torvik3> arm;
        if (const int s = http_manager::get_device_or_404(ctx, _devices, selector, arm);
            s != http_status::ok)
            return s;
        path_id = arm->device_id();
    } else {
        path_id = selected_grip_id(_devices, selector);
        if (path_id.empty())
            return http_manager::send_error(
                ctx, http_status::not_found,
                fmt::format("no grip matches selector '{}'", selector.text));
    }
    const bool preview = serialization::serial_options::from_global_settings().preview.enabled;
    const auto reply = [&](const std::optional<service::pairing::entry>& pair) {
        service::pairing_status status;
        if (pair) {
            status.torvik_id = pair->torvik_id;
            status.sarn_grip_id = pair->grip_id;
            status.attached = _attach_tracking.is_attached(pair->torvik_id);
            status.force_attached = pair->force_attached;
            if (preview) status.automatic = pair->automatic;
        }
        return http_manager::send_ok(ctx, http_status::ok, status);
    };
    const auto& method = ctx->request.method;
    if (method == "GET")
        return reply(is_arm ? pairing_table.get_for_torvik(path_id)
                            : pairing_table.get_for_grip(path_id));
    if (method == "POST") {
        service::pairing_post_body body;
        if (const int s = http_manager::read_body_json_or_400(ctx, body); s != http_status::ok)
            return s;
        const auto& other = is_arm ? body.sarn_grip_id : body.torvik_id;
        if (other.empty())
            return http_manager::send_error(
                ctx, http_status::bad_request,
                is_arm ? "'sarn_grip_id' is required" : "'torvik_id' is required");
        const auto& arm = is_arm ? path_id : other;
        const auto& grip = is_arm ? other : path_id;
        if (!pairing_table.set(arm, grip, body.force_attached))
            return http_manager::send_error(ctx, http_status::not_found,
                                            fmt::format("device '{}' not found", other));
        KORVA_INFO("paired torvik '{}' with grip '{}' {}", arm, grip,
                   body.force_attached ? "(force attached)" : "");
        return reply(pairing_table.get_for_torvik(arm));
    }
    if (method == "DELETE") {
        if (!(is_arm ? pairing_table.clear_for_torvik(path_id)
                     : pairing_table.clear_for_grip(path_id)))
            return http_manager::send_error(ctx, http_status::not_found,
                                            fmt::format("no pairing for device '{}'", path_id));
        KORVA_INFO("pairing cleared for device '{}'", path_id);
        return reply(std::nullopt);
    }
    return http_manager::send_error(ctx, 405, "Method not allowed");
}
