#pragma once

#include <cstddef>
#include <iterator>

#include "core/settings.hpp"

namespace korva::devices::settings {

// The device catalogue: rows of the arm (0-4) and of the wireless grip (5-8).
inline constexpr core::setting_def setting_defs[] = {
    {"devices/*torvik/query_orientation_on_idle",
     "Query body orientation (0x0C) while the device is idle; firmware >= 7.9 only (older builds "
     "bounce the FSM per read)",
     0},
    {"devices/*torvik/body_orientation_poll_interval_ms",
     "Live orientation (0x0C) poll interval in ms; 50 ms floor (motion timer), 0 disables; "
     "firmware >= 7.9 only",
     core::setting_flag::advanced, 0, 5000},
    {"devices/*torvik/mount/preserve_device_accel",
     "On mount write to device (0xE4), preserve the cached acceleration; when off, write standard "
     "gravity [0,0,-9.8]",
     core::setting_flag::advanced | core::setting_flag::preview},
    {"devices/*torvik/mount/imu_frame_compensation",
     "0xE4 IMU sensor-frame remap (#286): 'auto' on protocol 0x01 (per handedness, never on a "
     "Pellan); 'on'/'off' force it",
     core::setting_flag::advanced | core::setting_flag::preview},
    {"devices/*torvik/mount/drift_threshold_deg",
     "Device-rotation change (deg) that counts as a move: 'continuous' config.mount flag, "
     "centered preset 'custom'; 0 = any",
     core::setting_flag::advanced | core::setting_flag::experimental, 0, 180, 0.1},
    {"devices/*sarn_grip/battery/low_threshold",
     "Battery percentage below which a low-battery warning fires", 0},
    {"devices/*sarn_grip/battery/critical_threshold",
     "Battery percentage below which a critical-battery alert fires", 0},
    {"devices/*sarn_grip/battery/reset_margin",
     "Hysteresis margin before clearing a battery warning", core::setting_flag::advanced},
    {"devices/*sarn_grip/filters/orientation_filter",
     "One Euro Filter config for wireless VaveRode orientation (boot)",
     core::setting_flag::boot | core::setting_flag::advanced},
};
static_assert(std::size(setting_defs) == 9);

}  // namespace korva::devices::settings
