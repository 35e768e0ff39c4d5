#pragma once

// The records the devices, sessions and status routes answer with, built in
// either wire version.

#include <variant>

#include <boost/describe/class.hpp>

#include "core/json/value.hpp"
#include "service/serialization/devices/all.hpp"
#include "service/serialization/serial_options.hpp"
#include "service/serialization/sessions/records.hpp"
#include "service/serialization/version.hpp"

namespace korva::service {

class engine;
class devices_manager;

// Written as the alternative it holds, with no tag.
using devices_listing =
    std::variant<serialization::devices::v3_0::all, serialization::devices::v3_1::all>;
using sessions_listing =
    std::variant<serialization::sessions::v3_0::all, serialization::sessions::v3_1::all>;

// Every ready device, live arm states; the session members keep their defaults.
devices_listing get_devices_snapshot(serialization::version version, const devices_manager& devices,
                                     const serialization::serial_options& options);

// The sessions of the engine's manager of that wire version.
sessions_listing get_sessions_snapshot(serialization::version version, const engine& engine);

struct status_global {
    float force_scale = 1.0f;  // "devices/*torvik/filters/force_scale/gain"
    bool serial_enable = true;  // "communication/serial/enabled"
};
BOOST_DESCRIBE_STRUCT(status_global, (), (force_scale, serial_enable))

struct status_response {
    core::json::value detection;
    devices_listing devices;
    sessions_listing sessions;
    status_global global;
};
BOOST_DESCRIBE_STRUCT(status_response, (), (detection, devices, sessions, global))

}  // namespace korva::service
