#include "demos/cube.hpp"

#include "demos/cube_runner.hpp"

namespace device_manager::demos::cube {

namespace {

using cube_sim::CubeParams;
using framework::Answer;
using framework::Args;
using framework::Invocation;
using framework::Json;


}  // namespace

DemoSlot<CubeParams>& slot() {
    // Never destroyed: a runner may still be ending when the program exits.
    static auto* cube = new DemoSlot<CubeParams>("cube");
    return *cube;
}

Task<void> cube_stop() { return slot().stop(); }

void set_services_for_test(std::function<demo_link::Services(framework::AppHandle&)> services) {
    demo_link::Services::set_for_test(std::move(services));
}

void register_cube_commands(framework::Commands& c, framework::AppHandle& app) {
    c.add_async("cube_start", [&app](Args a, Invocation) -> Task<Answer> {
        auto id = a.get<std::string>("deviceId");
        if (!id) co_return Answer::failure(id.error());
        auto params = a.get<CubeParams>("params");
        if (!params) co_return Answer::failure(params.error());
        auto preset = a.optional<std::string>("presetOverride");
        if (!preset) co_return Answer::failure(preset.error());
        auto factory = [&app, id = *id, preset = *preset, services = demo_link::Services::for_app(app)](
                           StopReceiver stop, ParamReceiver<CubeParams> p) {
            return cube_runner::run(app, id, preset, std::move(stop), std::move(p), services,
                                    cube_runner::wall_clock_seed());
        };
        auto starting = slot().start(app.runtime(), *id, *params, std::move(factory));
        co_await std::move(starting);
        co_return Json(nullptr);
    });
    c.add_async("cube_stop", [](Args, Invocation) -> Task<Answer> {
        auto stopping = cube_stop();
        co_await std::move(stopping);
        co_return Json(nullptr);
    });
    c.add_async("cube_set_params", [](Args a, Invocation) -> Task<Answer> {
        auto params = a.get<CubeParams>("params");
        if (!params) co_return Answer::failure(params.error());
        slot().set_params(*params);
        co_return Json(nullptr);
    });
}

}  // namespace device_manager::demos::cube
