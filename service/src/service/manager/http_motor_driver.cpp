// The arm's motor driver: a release, and the state it reports.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "devices/torvik3.hpp"
#include "net/server.hpp"
#include "service/engine/engine.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/manager/http_safety.hpp"
#include "service/serialization/devices/torvik3.hpp"

namespace korva::service {

namespace {

using protocol::capability;
using http_safety::refuse_capability;
namespace wire = serialization::torvik3::v3_1;

constexpr std::int64_t k_motor_driver_timeout_ms = 1000;

// The shared front of the motor driver routes: 200 with `arm` set, or the
// status of the answer sent.
int resolve_motor_driver_device(const http_context_ptr& ctx, std::string_view operation,
                                std::shared_ptr<devices::torvik3>& arm, bool emit) {
    if (!http_safety::experimental_on(ctx))
        return http_manager::send_error(ctx, http_status::not_found, "not found");
    std::string text;
    devices::device_selector selector;
    if (const int s = http_manager::parse_device_selector_or_400(ctx, text, selector, true, false);
        s != http_status::ok)
        return s;
    if (selector.family != devices::device_family::torvik)
        return http_manager::send_error(ctx, http_status::bad_request, "device must be an torvik");
    if (selector.ambiguous)
        return http_manager::send_error(
            ctx, http_status::bad_request,
            fmt::format("ambiguous selector not allowed for motor_driver {}", operation));
    if (const int s =
            http_manager::get_device_or_404(ctx, engine::get_instance()->devices(), selector, arm);
        s != http_status::ok)
        return s;
    std::string reason;
    if (!arm->check_supported(capability::motor_driver, reason))
        return refuse_capability(ctx, arm->device_id(), capability::motor_driver,
                                 std::move(reason), emit);
    return http_status::ok;
}

int send_status(const http_context_ptr& ctx, const devices::motor_driver_state& state) {
    wire::motor_driver_status record;
    record.ports = wire::to_motor_driver_ports(state);
    return http_manager::send_ok(ctx, http_status::ok, record);
}

// Asks the arm and ends the reply from the arm's I/O thread when it answers
// or the deadline passes, so the port's other requests need not wait. A
// client gone meanwhile has its reply dropped by the server.
int request_motor_driver_deferred(const http_context_ptr& ctx,
                                  const std::shared_ptr<devices::torvik3>& arm, bool release) {
    // Weak: the arm holds its waiters, and with them this completion.
    std::weak_ptr<devices::torvik3> weak = arm;
    auto done = [ctx, weak, id = arm->device_id(), release](
                    int result, const devices::motor_driver_state& state) {
        if (result == 1) {
            std::string reason;
            if (const auto a = weak.lock()) a->check_supported(capability::motor_driver, reason);
            // Refused by the arm at run time, after the check above passed.
            if (reason.empty())
                reason = protocol::runtime_unsupported_message(
                    *protocol::find_capability(capability::motor_driver));
            refuse_capability(ctx, id, capability::motor_driver, std::move(reason), release);
        } else if (result == 2) {
            http_manager::send_error(ctx, http_status::gateway_timeout,
                                     fmt::format("motor-driver {}: no answer from device '{}'",
                                                 release ? "release" : "read", id));
        } else if (release) {
            wire::motor_driver_release record;
            record.status = state.status;
            record.ports = wire::to_motor_driver_ports(state);
            http_manager::send_ok(ctx, http_status::ok, record);
        } else {
            send_status(ctx, state);
        }
    };
    arm->request_motor_driver(release, k_motor_driver_timeout_ms, std::move(done));
    return net::deferred_reply;
}

}  // namespace

int http_manager::motor_driver_release(const http_context_ptr& ctx) {
    std::shared_ptr<devices::torvik3> arm;
    if (const int s = resolve_motor_driver_device(ctx, "release", arm, true); s != http_status::ok)
        return s;
    return request_motor_driver_deferred(ctx, arm, true);
}

int http_manager::motor_driver_status(const http_context_ptr& ctx) {
    std::shared_ptr<devices::torvik3> arm;
    if (const int s = resolve_motor_driver_device(ctx, "status", arm, false); s != http_status::ok)
        return s;
    // Polling costs no serial exchange once the arm has reported a state.
    if (devices::motor_driver_state state; arm->get_motor_driver_state(state))
        return send_status(ctx, state);
    return request_motor_driver_deferred(ctx, arm, false);
}

}  // namespace korva::service
