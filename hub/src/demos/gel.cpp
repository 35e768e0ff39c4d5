#include "demos/gel.hpp"

namespace device_manager::demos::gel {

namespace {

using framework::Answer;
using framework::Args;
using framework::Invocation;
using framework::Json;
using gel_runner::GelParams;


}  // namespace

DemoSlot<GelParams>& slot() {
    // Never destroyed: a runner may still be ending when the program exits.
    static auto* gel = new DemoSlot<GelParams>("gel");
    return *gel;
}

Task<void> gel_stop() { return slot().stop(); }

void set_services_for_test(std::function<demo_link::Services(framework::AppHandle&)> services) {
    demo_link::Services::set_for_test(std::move(services));
}

void register_gel_commands(framework::Commands& c, framework::AppHandle& app) {
    c.add_async("gel_start", [&app](Args a, Invocation) -> Task<Answer> {
        auto id = a.get<std::string>("deviceId");
        if (!id) co_return Answer::failure(id.error());
        auto preset = a.optional<std::string>("presetOverride");
        if (!preset) co_return Answer::failure(preset.error());
        auto factory = [&app, id = *id, preset = *preset, services = demo_link::Services::for_app(app)](
                           StopReceiver stop, ParamReceiver<GelParams> params) {
            return gel_runner::run(app, id, preset, std::move(stop), std::move(params), services);
        };
        auto starting = slot().start(app.runtime(), *id, GelParams{}, std::move(factory));
        co_await std::move(starting);
        co_return Json(nullptr);
    });
    c.add_async("gel_stop", [](Args, Invocation) -> Task<Answer> {
        auto stopping = gel_stop();
        co_await std::move(stopping);
        co_return Json(nullptr);
    });
    c.add_async("gel_set_params", [](Args a, Invocation) -> Task<Answer> {
        const auto stiffness = a.get<double>("stiffness");
        if (!stiffness) co_return Answer::failure(stiffness.error());
        const auto damping = a.get<double>("damping");
        if (!damping) co_return Answer::failure(damping.error());
        slot().set_params(GelParams{*stiffness, *damping});
        co_return Json(nullptr);
    });
}

}  // namespace device_manager::demos::gel
