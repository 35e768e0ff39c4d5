#pragma once
// A copy of every ready device's state, taken by the device manager under its
// locks so that readers need none. Keyed by device id, byte-wise ascending.

#include <map>
#include <string>

#include "devices/sarn_grip.hpp"
#include "devices/torvik3.hpp"
#include "devices/wireless_sarn_grip.hpp"

namespace korva::devices {

struct devices_snapshot {
    std::map<std::string, torvik3::state> torvik3_states;
    std::map<std::string, sarn_grip::state> sarn_grip_states;
    std::map<std::string, wireless_sarn_grip::state> wireless_sarn_grip_states;
};

}  // namespace korva::devices
