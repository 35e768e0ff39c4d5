#pragma once
// The arm's torque scaling and gravity compensation records of wire version
// 3.0: state members of the 3.0 arm record and bodies of the configuration
// routes alike.

#include <boost/describe/class.hpp>

namespace korva::serialization::torvik3::v3_0 {

struct gravity_comp {
    bool enabled = false;
    float scaling_factor = 0.f;  // passed on unchanged
};
BOOST_DESCRIBE_STRUCT(gravity_comp, (), (enabled, scaling_factor))

struct torque_scaling {
    bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(torque_scaling, (), (enabled))

}  // namespace korva::serialization::torvik3::v3_0
