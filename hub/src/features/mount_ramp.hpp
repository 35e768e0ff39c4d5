#pragma once

// The arm's forces while a mount is edited: the gain is kept and set to 0 when
// editing begins, and eased back over 3 s when it ends. A change and its undo
// never interleave: begin, end and every ease step hold one lock.

#include <chrono>
#include <cstdint>
#include <optional>

#include "framework/commands.hpp"
#include "features/undo.hpp"
#include "framework/runtime.hpp"

namespace device_manager::features::mount_ramp {

inline constexpr std::chrono::milliseconds ease_length{3000};
inline constexpr std::chrono::milliseconds ease_step{50};

// Neither ever fails.
framework::Task<void> mount_ramp_begin();
framework::Task<void> mount_ramp_end();

// "mount_ramp_begin" and "mount_ramp_end"; both answer null.
void register_mount_ramp_commands(framework::Commands& c);

// The exit step's part: a kept gain is written back at once.
framework::Task<void> undo_at_exit(undo::ExitBudget budget);

// Tests.
struct Snapshot {
    std::optional<double> saved_gain;
    std::uint64_t generation = 0;
    bool active = false;
};
Snapshot snapshot_for_test();
void reset_for_test();

}  // namespace device_manager::features::mount_ramp
