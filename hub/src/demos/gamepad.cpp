#include "demos/gamepad.hpp"

namespace device_manager::demos::gamepad {

DemoSlot<gamepad_map::GamepadParams>& slot() {
    // Never destroyed: a runner may still be ending when the program exits.
    static auto* gamepad = new DemoSlot<gamepad_map::GamepadParams>("gamepad");
    return *gamepad;
}

Task<void> gamepad_stop() { return slot().stop(); }

void register_gamepad_commands(framework::Commands& c, framework::AppHandle&) {
    c.add_async("gamepad_stop", [](framework::Args, framework::Invocation) -> Task<framework::Answer> {
        auto stopping = gamepad_stop();
        co_await std::move(stopping);
        co_return framework::Json(nullptr);
    });
}

}  // namespace device_manager::demos::gamepad
