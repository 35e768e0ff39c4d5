#pragma once

// The one entry through which every action runs, whatever fired it: records
// the invocation, keeps the two process-wide holds from engaging twice and
// starts the action's work as a task nobody waits for.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "actions/action_model.hpp"
#include "framework/app_handle.hpp"
#include "framework/runtime.hpp"

namespace device_manager::actions {

enum class ActionOrigin : std::uint8_t { GlobalShortcut = 0, VaveRode = 1, Gesture = 2, PieWedge = 3 };
// "globalShortcut", "vaveRode", "gesture", "pieWedge".
std::string_view origin_word(ActionOrigin origin) noexcept;

// Any thread; never blocks, never fails.
void dispatch(framework::AppHandle& app, const ActionSpec& action, bool released, ActionOrigin origin);

// What the routing starts; the features' own tasks unless a test replaces them.
struct DispatchTargets {
    std::function<framework::Task<void>()> slow_motion_engage;
    std::function<framework::Task<void>()> slow_motion_disengage;
    std::function<framework::Task<void>(bool clutch_navigation, std::uint8_t owner)> hold_pressed;
    std::function<framework::Task<void>(bool clutch_navigation)> hold_disengage;
    std::function<framework::Task<void>(framework::AppHandle&)> recenter;
    std::function<framework::Task<void>(framework::AppHandle&)> save_to_mount;
    std::function<framework::Task<void>(framework::AppHandle&, std::string accelerator, bool immediate)> keystroke;
};
DispatchTargets default_dispatch_targets();
// Tests: targets of their own (the defaults again after `reset`).
void set_dispatch_targets_for_test(DispatchTargets targets);
void reset_dispatch_targets_for_test();

}  // namespace device_manager::actions
