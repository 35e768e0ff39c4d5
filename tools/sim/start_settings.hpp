#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korva::sim {

// The start settings of a service that is to find simulated devices: the
// user's own settings (a JSON object of slash keys; empty text for none) with
// `ports` added to the additional ports they list, under that key or its
// alias, and, unless they set the port name filter themselves, no port of the
// machine enumerated.
struct start_settings {
    std::string text;   // compact JSON, when `error` is empty
    std::string error;  // what is wrong with the user's settings
};
start_settings with_simulated_ports(std::string_view user, const std::vector<std::string>& ports);

}  // namespace korva::sim
