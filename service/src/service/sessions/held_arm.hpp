#pragma once

// What the hold buffer's replay finds once for an arm that a held batch names
// and uses on every tick after, until the batch's devices, the session's
// device list or the service's devices change. Kept with the buffer, read and
// written under the session mutex by the one thread that replays it.

#include <cstdint>
#include <memory>
#include <string>

#include "service/sessions/control_rate.hpp"

namespace korva::devices {
class torvik3;
}

namespace korva::service::sessions {

class session;
class torvik3;

struct held_arm {
    const session* owner = nullptr;          // the session it was found in
    const std::string* device_id = nullptr;  // the held batch's key it was found for
    std::uint64_t devices_version = 0;       // of the session's device list then
    std::shared_ptr<torvik3> view;           // null: the session holds no such arm
    control_rate_gates::record* rate = nullptr;
    // The view's device as last found, with the device look-up epoch and the
    // devices manager of that look-up; epoch 0: not looked up yet.
    std::weak_ptr<devices::torvik3> device;
    std::uint64_t device_epoch = 0;
    const void* device_manager = nullptr;
    bool device_found = false;
};

}  // namespace korva::service::sessions
