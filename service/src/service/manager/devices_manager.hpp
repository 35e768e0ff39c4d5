#pragma once

#include "core/setting_value.hpp"

namespace korva::service::settings {

// Hold a device back from readiness when its port is found looping.
inline core::setting_value<bool> block_device_ready_on_loop_detection{false};

}  // namespace korva::service::settings
