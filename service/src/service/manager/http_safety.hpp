#pragma once
// What the safety configuration and motor driver routes share. Two sources:
// the configuration body and the motor driver records come from headers that
// do not go together.

#include <string>
#include <string_view>
#include <utility>

#include "devices/types.hpp"
#include "protocol/capability.hpp"
#include "service/manager/http_manager.hpp"
#include "service/serialization/serial_options_query.hpp"
#include "service/sessions/device_base.hpp"

namespace korva::service::http_safety {

// Every method of these routes is hidden behind the request's experimental master.
inline bool experimental_on(const http_context_ptr& ctx) {
    return stage_masters_from_request(ctx->request).experimental.enabled;
}

// 422 with the capability's reason text; with `emit`, reported as a
// device-protocol-unsupported event first.
inline int refuse_capability(const http_context_ptr& ctx, std::string_view device_id,
                             protocol::capability c, std::string reason, bool emit) {
    if (emit)
        sessions::emit_device_protocol_unsupported(devices::device_family::torvik, device_id, c);
    return http_manager::send_error(ctx, http_status::unprocessable_entity, std::move(reason));
}

}  // namespace korva::service::http_safety
