#pragma once

// The page side of the bridge between the hub's pages and its commands,
// events and facilities.

#include <string>

namespace device_manager::framework {

// What every page of the hub's own gets before its own scripts run (top
// frame only): `window.__KORVA__`, which only a script holding `token` can
// reach the hub through.
std::string bridge_script(const std::string& token);

}  // namespace device_manager::framework
