#pragma once

#include <string>
#include <vector>

#include "service/modules/torvik_ux/pairing.hpp"

namespace korva::service {

class devices_manager;

// Pairs the one ready arm with the one ready grip, and drops its own pairs as
// soon as a second arm or grip is ready. Client pairs are never touched.
class auto_pair {
public:
    auto_pair(const devices_manager& devices, pairing& table);
    // Main-loop thread, once per tick; logs only what it changed.
    void update();

private:
    const devices_manager& _devices;
    pairing& _pairing;
    // Refilled every tick.
    std::vector<std::string> _arms, _wireless, _wired;
    std::vector<pairing::entry> _entries;
};

}  // namespace korva::service
