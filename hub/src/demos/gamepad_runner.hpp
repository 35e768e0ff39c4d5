#pragma once

// The gamepad demo's runner: each frame's cursor, grip and buttons mapped to
// a virtual pad's state, handed to the thread that owns the pad, the frame
// answered with the pad's rumble as a force along x, and the state pushed to
// the pages as "gamepad-state" at most every 16 ms.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "demos/demo_link.hpp"
#include "demos/gamepad_map.hpp"
#include "demos/slot.hpp"
#include "demos/virtual_pad.hpp"
#include "framework/app_handle.hpp"

namespace device_manager::demos::gamepad_runner {

inline constexpr std::string_view configure_json =
    R"({"session":{"configure":{"profile":{"name":"co.korva.hub::demo-gamepad"}}}})";

Task<void> run(framework::AppHandle& app, std::string device_id, StopReceiver stop,
               ParamReceiver<gamepad_map::GamepadParams> params);
// With the link's services and the pad's factory given (tests).
Task<void> run(framework::AppHandle& app, std::string device_id, StopReceiver stop,
               ParamReceiver<gamepad_map::GamepadParams> params, demo_link::Services services,
               virtual_pad::PadFactory pads);

// The force that plays the pad's rumble, `t` seconds after the pad was ready.
double rumble_force(const gamepad_map::GamepadParams& params, std::uint8_t large, std::uint8_t small, double t) noexcept;

}  // namespace device_manager::demos::gamepad_runner
