#include "demos/cube.hpp"

namespace device_manager::demos::cube {

DemoSlot<cube_sim::CubeParams>& slot() {
    // Never destroyed: a runner may still be ending when the program exits.
    static auto* cube = new DemoSlot<cube_sim::CubeParams>("cube");
    return *cube;
}

Task<void> cube_stop() { return slot().stop(); }

void register_cube_commands(framework::Commands& c, framework::AppHandle&) {
    c.add_async("cube_stop", [](framework::Args, framework::Invocation) -> Task<framework::Answer> {
        auto stopping = cube_stop();
        co_await std::move(stopping);
        co_return framework::Json(nullptr);
    });
}

}  // namespace device_manager::demos::cube
