#pragma once

// Bodies of the 3.0 configuration routes, which name the arm by its id in the
// body. Absent keys keep the defaults below; unknown keys are skipped.

#include <string>

#include <boost/describe/class.hpp>

#include "devices/imu_frame.hpp"
#include "service/serialization/devices/common.hpp"

namespace korva::service::post {

struct force_scale_request {
    float force_scale = 0.f;
};
BOOST_DESCRIBE_STRUCT(force_scale_request, (), (force_scale))

struct gravity_compensation_request {
    std::string device_id;
    bool enable = false;
    float gravity_scaling_factor = 0.f;
};
BOOST_DESCRIBE_STRUCT(gravity_compensation_request, (), (device_id, enable, gravity_scaling_factor))

struct torque_scaling_request {
    std::string device_id;
    bool enable = false;
};
BOOST_DESCRIBE_STRUCT(torque_scaling_request, (), (device_id, enable))

struct device_handedness_request {
    std::string device_id;
    devices::torvik_handedness handedness = devices::torvik_handedness::unknown;
};
BOOST_DESCRIBE_STRUCT(device_handedness_request, (), (device_id, handedness))

struct torvik_save_config_request {
    std::string device_id;
};
BOOST_DESCRIBE_STRUCT(torvik_save_config_request, (), (device_id))

}  // namespace korva::service::post
