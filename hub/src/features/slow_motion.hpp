#pragma once

// Slow motion: while the action is held the arm moves the applications'
// workspaces finely and their forces are scaled to match. Current services
// arm the workspace clutch with its full body; older ones (or a clutch that
// cannot be taken) get the legacy method: every session's workspace rescaled
// to an effective 0.15 and the family's gain lowered in proportion, both
// undone on release, retried when the undo fails and undone at exit.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "framework/app_handle.hpp"
#include "features/undo.hpp"
#include "framework/runtime.hpp"

namespace device_manager::features::slow_motion {

inline constexpr double engaged_effective = 0.15;
inline constexpr double gain_factor = 1.4;
inline constexpr double gain_min = 0.05;
inline constexpr double gain_max = 2.0;
inline constexpr double mount_fallback = 1.5;
inline constexpr double ws_fallback = 1.0;
inline constexpr double divisor_min = 1e-6;

enum Mode : std::uint8_t { Idle = 0, Legacy = 1, Clutch = 2 };

extern std::atomic<bool> ENGAGED;
extern std::atomic<std::uint8_t> MODE;
extern std::atomic<std::uint64_t> SAVED_FORCE_SCALE_BITS;
extern std::atomic<std::uint64_t> ENGAGED_FORCE_SCALE_BITS;

// Each session's workspace scale x before a legacy engage. The lock is never
// held across a service request.
struct SavedWsScale {
    std::mutex mutex;
    std::map<std::string, double> scales;
};
SavedWsScale& SAVED_WS_SCALE();

// Keeps the first handle for good (APP); events go out through it.
void set_app(framework::AppHandle& app);
// "slow-motion-changed" {"engaged": ...}; nothing before a handle is set.
void emit_state(bool engaged);

framework::Task<void> engage();
framework::Task<void> disengage();

// "/data/transform/scale/x" of one GET, when above 0.
framework::Task<std::optional<double>> get_scale_x(std::string path);

// The exit step's part: what is still changed is put back at once.
framework::Task<void> undo_at_exit(undo::ExitBudget budget);

// Tests: every module value back to its start, the handle forgotten.
void reset_for_test();
// Restores still waiting for a retry.
std::map<std::string, double> pending_restores_for_test();

}  // namespace device_manager::features::slow_motion
