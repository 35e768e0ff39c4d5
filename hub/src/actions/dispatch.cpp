#include "actions/dispatch.hpp"

#include <memory>
#include <mutex>

#include "actions/keystroke.hpp"
#include "features/position_hold.hpp"
#include "features/slow_motion.hpp"
#include "framework/log.hpp"
#include "hid/manager/overloaded.hpp"
#include "service/mount_bake.hpp"
#include "service/workspace_transform.hpp"
#include "telemetry/mod.hpp"
#include "triggers/manager.hpp"

namespace device_manager::actions {

namespace {

using framework::Task;

constexpr std::string_view log_target = "device_manager::actions";
constexpr std::string_view origin_words[] = {"globalShortcut", "vaveRode", "gesture", "pieWedge"};

Task<void> recenter_body(framework::AppHandle&) {
    auto resetting = service::workspace_transform::reset_workspace_scale("*torvik/0");
    co_await std::move(resetting);
}

Task<void> save_to_mount_body(framework::AppHandle& app) {
    auto baking = service::mount_bake::run_bake_live(app);
    const auto result = co_await std::move(baking);
    service::mount_bake::notify_bake_result_with(app, result, true);
}

Task<void> log_failure(Task<framework::Done> sending, std::string accelerator) {
    if (const auto sent = co_await std::move(sending); !sent)
        framework::log_write(framework::LogLevel::Error, log_target,
                             "[actions] sendKeystroke '" + accelerator + "' failed: " + sent.error());
}

// Not a coroutine: an immediate keystroke joins the queue here, in the order
// the triggers fired, not whenever the runtime gets to its task.
Task<void> keystroke_body(framework::AppHandle& app, std::string accelerator, bool immediate) {
    auto sending = immediate ? keystroke::queue_keystroke(app, accelerator) : keystroke::send(app, accelerator, false);
    return log_failure(std::move(sending), std::move(accelerator));
}

std::mutex targets_mutex;
std::shared_ptr<const DispatchTargets> current_targets = std::make_shared<const DispatchTargets>(default_dispatch_targets());

std::shared_ptr<const DispatchTargets> targets() {
    std::lock_guard l(targets_mutex);
    return current_targets;
}

void hold_edge(framework::AppHandle& app, const DispatchTargets& t, bool released, std::uint8_t owner) {
    using features::position_hold::KEY_OWNER;
    const bool clutch_navigation = owner == 2;
    if (!released) {
        std::uint8_t free = 0;
        if (KEY_OWNER.compare_exchange_strong(free, owner)) app.runtime().spawn(t.hold_pressed(clutch_navigation, owner));
        return;
    }
    std::uint8_t mine = owner;
    if (KEY_OWNER.compare_exchange_strong(mine, 0)) app.runtime().spawn(t.hold_disengage(clutch_navigation));
}

}  // namespace

std::string_view origin_word(ActionOrigin origin) noexcept { return origin_words[static_cast<std::size_t>(origin) & 3]; }

DispatchTargets default_dispatch_targets() {
    return {
        [] { return features::slow_motion::engage(); },
        [] { return features::slow_motion::disengage(); },
        [](bool clutch_navigation, std::uint8_t owner) {
            return features::position_hold::on_pressed(clutch_navigation, owner);
        },
        [](bool clutch_navigation) { return features::position_hold::disengage(clutch_navigation); },
        recenter_body,
        save_to_mount_body,
        keystroke_body,
    };
}

void set_dispatch_targets_for_test(DispatchTargets t) {
    std::lock_guard l(targets_mutex);
    current_targets = std::make_shared<const DispatchTargets>(std::move(t));
}

void reset_dispatch_targets_for_test() { set_dispatch_targets_for_test(default_dispatch_targets()); }

void dispatch(framework::AppHandle& app, const ActionSpec& action, bool released, ActionOrigin origin) {
    if (!released) {
        // A collector that is off or refuses the event does not stop the action.
        (void)telemetry::record("action_invoked", {{"action_id", std::string(type_word(action))},
                                                   {"origin", std::string(origin_word(origin))},
                                                   {"freeform_live", triggers::freeform_session_live()}});
    }
    const auto t = targets();
    std::visit(hid::manager::Overloaded{
                   [&](const SlowMotion&) {
                       namespace sm = features::slow_motion;
                       if (!released) {
                           sm::set_app(app);
                           if (!sm::ENGAGED.exchange(true)) app.runtime().spawn(t->slow_motion_engage());
                       } else if (sm::ENGAGED.exchange(false)) {
                           app.runtime().spawn(t->slow_motion_disengage());
                       }
                   },
                   [&](const WorkspaceClutch&) { hold_edge(app, *t, released, 1); },
                   [&](const ClutchNavigation&) { hold_edge(app, *t, released, 2); },
                   [&](const Recenter&) {
                       if (!released) app.runtime().spawn(t->recenter(app));
                   },
                   [&](const SaveWorkspaceToMount&) {
                       if (!released) app.runtime().spawn(t->save_to_mount(app));
                   },
                   [&](const SendKeystroke& k) {
                       if (!released)
                           app.runtime().spawn(t->keystroke(app, k.accelerator, origin != ActionOrigin::PieWedge));
                   },
               },
               action);
}

}  // namespace device_manager::actions
