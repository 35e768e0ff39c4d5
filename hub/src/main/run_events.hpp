#pragma once

// The window loop's run events: the hub stays in the tray when its last
// window closes, closing main stops the demos and the clutch panel, and the
// exit runs the shutdown sequence.

#include <functional>
#include <string_view>
#include <vector>

#include "framework/app_handle.hpp"
#include "framework/application.hpp"
#include "main/hooks.hpp"

namespace device_manager::shell {

struct ExitStep {
    std::string_view name;
    std::function<void(framework::AppHandle&)> run;
};

// Overlay stop, position freeze, HID shutdown, telemetry flush, service
// shutdown: those whose hooks are filled, in that order, each run to its end
// on the calling (main) thread.
std::vector<ExitStep> exit_steps(const Hooks& hooks);

void handle_run_event(framework::AppHandle& app, framework::RunEvent& event, const Hooks& hooks,
                      const std::vector<ExitStep>& steps);

}  // namespace device_manager::shell
