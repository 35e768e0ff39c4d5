#pragma once

#include <mutex>
#include <set>
#include <string>

namespace korva::service {

// Ports a running service operation (radio pairing) holds; detection and
// device removal leave them alone.
struct port_claims {
    std::mutex mutex;
    std::set<std::string> ports;
};

}  // namespace korva::service
