#include "main/managed_state.hpp"

#include <memory>

#include "pie/arm_tasks.hpp"
#include "service/activity.hpp"
#include "views/views_overlay.hpp"
#include "views/views_pie.hpp"

namespace device_manager::shell {

void register_managed_state(framework::ManagedState& state, firmware::firmware_releases::FirmwareState firmware) {
    state.manage(std::make_shared<firmware::firmware_releases::FirmwareState>(std::move(firmware)));
    state.manage(std::make_shared<views::views_overlay::OverlayPayload>());
    state.manage(std::make_shared<views::views_overlay::SafetyNavigationPending>());
    state.manage(std::make_shared<views::views_pie::PieState>());
    state.manage(std::make_shared<service::activity_queue::ActivityQueue>());
}

void register_pie_tasks(framework::AppHandle& app) {
    app.state().manage<pie::PieTasks>(std::make_shared<pie::ArmTasks>(app.runtime()));
}

}  // namespace device_manager::shell
