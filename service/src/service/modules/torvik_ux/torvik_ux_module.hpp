#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/modules.hpp"
#include "core/time_gate.hpp"
#include "service/manager/http_reply.hpp"
#include "service/modules/torvik_ux/auto_pair.hpp"
#include "service/modules/torvik_ux/calibration_notifier.hpp"
#include "service/modules/torvik_ux/device_event_router.hpp"
#include "service/modules/torvik_ux/grip_hook.hpp"
#include "service/modules/torvik_ux/pairing.hpp"
#include "service/modules/torvik_ux/safe_trajectory.hpp"
#include "service/modules/torvik_ux/sarn_grip_notifier.hpp"
#include "service/modules/torvik_ux/screensaver.hpp"
#include "service/sessions/commands_processor.hpp"

namespace korva::net {
struct http_service;
}

// The arm's user experience: the arm-grip pairing table and the components
// that act on it, ticked in a fixed order on the main loop, the paired_with
// route and the arms' "safety" command. Other modules reach `pairing_table`
// through `core::modules::get_by_type<torvik_ux_module>()`, null while no
// engine runs one.
class torvik_ux_module : public korva::core::module,
                         public korva::service::command_handler_plugin {
public:
    static constexpr std::string_view k_name = "Torvik_UX";
    static constexpr std::string_view k_pairing_route =
        "/{device_type}/{id_or_index}/config/paired_with";
    static constexpr std::uint64_t k_safety_warning_interval_ms = 5000;

    torvik_ux_module();
    ~torvik_ux_module() override;
    torvik_ux_module(const torvik_ux_module&) = delete;
    torvik_ux_module& operator=(const torvik_ux_module&) = delete;

    void tick() override;
    std::string_view name() const override { return k_name; }

    // "safety" for arms only.
    bool can_handle_command(korva::devices::device_family family, std::string_view name,
                            int& tag) override;
    void handle_command(const std::shared_ptr<korva::service::sessions::session>& session,
                        korva::devices::device_family family, std::string_view device_id,
                        int tag, std::string_view payload) override;

    void init_http_routes(korva::net::http_service& service);
    // GET, POST and DELETE of the paired_with route.
    int grip_pairing(const korva::service::http_context_ptr& ctx);

    const korva::service::sarn_grip_notifier& attach_tracking() const noexcept {
        return _attach_tracking;
    }
    const safe_trajectory& speed_limiter() const noexcept { return _safe_trajectory; }
    const grip_hook& hook() const noexcept { return _grip_hook; }
    const screensaver_extension& idle_animation() const noexcept { return _idle_animation; }

    korva::service::pairing pairing_table;

private:
    void warn_safety(std::uint32_t session_id, std::string_view device_id,
                     std::string_view reason);

    korva::service::devices_manager& _devices;
    korva::service::auto_pair _auto_pair;
    screensaver_extension _idle_animation;
    korva::service::sarn_grip_notifier _attach_tracking;
    grip_hook _grip_hook;
    safe_trajectory _safe_trajectory;
    std::shared_ptr<korva::service::device_event_router> _notification_routing;
    std::shared_ptr<korva::service::calibration_notifier> _calibration_notifier;
    // One limiter for every session, arm and reason.
    std::mutex _safety_warning_mutex;
    korva::core::time_gate _safety_warning_gate{k_safety_warning_interval_ms};
};
