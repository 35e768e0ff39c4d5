#pragma once

// What the 3.0 configuration routes do to the arm their body names. Failures
// show only in the reply's `ok` and `error`: "device_id(<id>) not found" when
// no connected arm has the id.

#include "service/manager/http_reply.hpp"
#include "service/serialization/commands/post_requests.hpp"

namespace korva::service {

class devices_manager;

void device_save_configuration_endpoint(devices_manager& devices,
                                        const post::torvik_save_config_request& request,
                                        standard_response& reply);
void torque_scaling_endpoint(devices_manager& devices, const post::torque_scaling_request& request,
                             deprecated_response& reply);
void gravity_compensation_endpoint(devices_manager& devices,
                                   const post::gravity_compensation_request& request,
                                   deprecated_response& reply);
void device_handedness_endpoint(devices_manager& devices,
                                const post::device_handedness_request& request,
                                deprecated_response& reply);

}  // namespace korva::service
