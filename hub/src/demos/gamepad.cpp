#include "demos/gamepad.hpp"

#include <mutex>

#include "demos/gamepad_runner.hpp"

namespace device_manager::demos::gamepad {

namespace {

using framework::Answer;
using framework::Args;
using framework::Invocation;
using framework::Json;
using gamepad_map::GamepadParams;

std::mutex pads_mutex;
virtual_pad::PadFactory test_pads;

virtual_pad::PadFactory pads() {
    std::lock_guard l(pads_mutex);
    return test_pads ? test_pads : virtual_pad::platform_factory();
}

}  // namespace

DemoSlot<GamepadParams>& slot() {
    // Never destroyed: a runner may still be ending when the program exits.
    static auto* gamepad = new DemoSlot<GamepadParams>("gamepad");
    return *gamepad;
}

Task<void> gamepad_stop() { return slot().stop(); }

void set_pads_for_test(virtual_pad::PadFactory p) {
    std::lock_guard l(pads_mutex);
    test_pads = std::move(p);
}

void register_gamepad_commands(framework::Commands& c, framework::AppHandle& app) {
    c.add_async("gamepad_start", [&app](Args a, Invocation) -> Task<Answer> {
        auto id = a.get<std::string>("deviceId");
        if (!id) co_return Answer::failure(id.error());
        auto params = a.get<GamepadParams>("params");
        if (!params) co_return Answer::failure(params.error());
        auto factory = [&app, id = *id, services = demo_link::Services::for_app(app), pads = pads()](
                           StopReceiver stop, ParamReceiver<GamepadParams> p) {
            return gamepad_runner::run(app, id, std::move(stop), std::move(p), services, pads);
        };
        auto starting = slot().start(app.runtime(), *id, *params, std::move(factory));
        co_await std::move(starting);
        co_return Json(nullptr);
    });
    c.add_async("gamepad_stop", [](Args, Invocation) -> Task<Answer> {
        auto stopping = gamepad_stop();
        co_await std::move(stopping);
        co_return Json(nullptr);
    });
    c.add_async("gamepad_set_params", [](Args a, Invocation) -> Task<Answer> {
        auto params = a.get<GamepadParams>("params");
        if (!params) co_return Answer::failure(params.error());
        slot().set_params(*params);
        co_return Json(nullptr);
    });
}

}  // namespace device_manager::demos::gamepad
