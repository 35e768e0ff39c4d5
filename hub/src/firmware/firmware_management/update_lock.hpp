#pragma once

// Arm updates run one at a time: the lock is the right to run one, and
// requests take it in the order they asked.

#include "framework/async.hpp"

namespace device_manager::firmware::firmware_management {

inline framework::AsyncMutex& update_lock() {
    static framework::AsyncMutex lock;
    return lock;
}

}  // namespace device_manager::firmware::firmware_management
