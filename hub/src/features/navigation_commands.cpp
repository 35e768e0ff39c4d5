#include "features/navigation_commands.hpp"

#include "features/clutch_arm.hpp"
#include "features/position_hold.hpp"
#include "service/mount_bake.hpp"

namespace device_manager::features::navigation_commands {

namespace {

using framework::Answer;
using framework::Args;
using framework::Invocation;
using framework::Task;
using Json = device_manager::ordered_json;
namespace mount_bake = service::mount_bake;

Answer null_or_error(const clutch_arm::Done& done) {
    if (!done) return Answer::failure(done.error());
    return Json(nullptr);
}

}  // namespace

void register_navigation_commands(framework::Commands& c, framework::AppHandle& app) {
    c.add_sync("clutch_inputs", [](const Args&, const Invocation&) -> Answer {
        return clutch_arm::to_json(clutch_arm::clutch_inputs());
    });
    c.add_sync("is_clutch_engaged",
               [](const Args&, const Invocation&) -> Answer { return Json(clutch_arm::ENGAGED_ANNOUNCED.load()); });
    c.add_sync("is_navigation_armed",
               [](const Args&, const Invocation&) -> Answer { return Json(clutch_arm::ANNOUNCED.load()); });
    c.add_async("clutch_record_start", [](Args, Invocation) -> Task<Answer> {
        co_return null_or_error(co_await clutch_arm::record_start());
    });
    c.add_async("clutch_record_stop", [](Args, Invocation) -> Task<Answer> {
        co_await clutch_arm::release_panel();
        co_return Json(nullptr);
    });
    c.add_async("clutch_record_active",
                [](Args, Invocation) -> Task<Answer> { co_return Json(clutch_arm::PANEL_HELD.load()); });
    c.add_async("clutch_record_save", [&app](Args a, Invocation) -> Task<Answer> {
        auto profile = a.get<std::string>("profile");
        if (!profile) co_return Answer::failure(profile.error());
        auto device_path = a.get<std::string>("devicePath");
        if (!device_path) co_return Answer::failure(device_path.error());
        // The bake refuses while navigation is armed: the panel lets go first.
        co_await clutch_arm::release_panel();
        auto baking = mount_bake::run_bake_live_for(app, std::move(*profile), std::move(*device_path), true);
        const auto result = co_await std::move(baking);
        mount_bake::notify_bake_result_with(app, result, true);
        co_return mount_bake::to_wire(result);
    });
    c.add_async("position_hold_toggle", [](Args, Invocation) -> Task<Answer> {
        auto toggled = co_await position_hold::toggle();
        if (!toggled) co_return Answer::failure(toggled.error());
        co_return Json(*toggled);
    });
}

}  // namespace device_manager::features::navigation_commands
