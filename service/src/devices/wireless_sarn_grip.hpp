#pragma once

#include <boost/describe/class.hpp>

namespace korva::devices::settings {

// The wireless grip's orientation-filter configuration: the value of the
// boot setting "devices/*sarn_grip/filters/orientation_filter".
struct filter {
    // One-euro filter parameters.
    struct _oef {
        float min_cutoff = 0.5f;  // Hz
        float beta = 1.8f;        // cutoff increase per unit of speed
        float d_cutoff = 1.0f;    // Hz, cutoff of the derivative filter

        friend bool operator==(const _oef&, const _oef&) = default;
    };

    bool enabled = false;  // apply the one-euro stage
    _oef oef;

    friend bool operator==(const filter&, const filter&) = default;
};
BOOST_DESCRIBE_STRUCT(filter::_oef, (), (min_cutoff, beta, d_cutoff))
BOOST_DESCRIBE_STRUCT(filter, (), (enabled, oef))

}  // namespace korva::devices::settings
