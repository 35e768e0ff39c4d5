#pragma once

// Clutch navigation: while engaged (by configuration or a held grip button)
// the application sees the arm's motion, and the paired grip's rotation,
// scaled by motion_scale, and the session's forces scaled by force_scale; at
// release the workspace transform absorbs the motion the application did not
// see.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/json/raw_json.hpp"
#include "core/report_gate.hpp"
#include "service/modules/navigation/clutch_navigation_settings.hpp"
#include "service/modules/navigation/grip_inputs.hpp"
#include "service/modules/navigation/navigation_types.hpp"

namespace korva::service {
class devices_manager;
namespace sessions {
class session;
class torvik3;
class device_base;
}  // namespace sessions
}  // namespace korva::service

namespace korva::modules::navigation {

class navigation_module;

// Steady nanoseconds of the clutch's report gates; tests install their own
// (nullptr puts the steady clock back).
using clutch_clock = std::int64_t (*)() noexcept;
void set_clutch_clock(clutch_clock clock) noexcept;

class clutch_navigation final : public base_navigation_behaviour {
public:
    static navigation_action_result descriptor_start(
        navigation_module& module, const std::shared_ptr<service::sessions::session>& session,
        const std::shared_ptr<service::sessions::torvik3>& arm,
        const navigation_configure_cmd& cmd);

    clutch_navigation(std::shared_ptr<service::sessions::session> session,
                      std::shared_ptr<service::sessions::torvik3> arm,
                      const clutch_navigation_settings& settings,
                      service::devices_manager* devices);
    ~clutch_navigation() override;

    navigation_mode mode() const override { return navigation_mode::clutch; }
    void tick() override;
    bool engage() override;
    void disengage() override;
    bool is_engaged() const override { return _engaged; }
    std::string serialize_state() const override { return {}; }
    std::string serialize_config() const override;

    bool desired_engagement();
    void update(const clutch_navigation_settings& settings);
    clutch_navigation_settings effective_settings(
        const std::optional<core::json::raw_json>& patch) const;

private:
    std::string tag() const;

    std::shared_ptr<service::sessions::session> _session;
    std::shared_ptr<service::sessions::torvik3> _arm;
    std::shared_ptr<service::sessions::device_base> _locked_grip;
    clutch_navigation_settings _settings;
    grip_inputs _bindings;
    bool _engaged = false;
    std::string _engaged_grip_id;
    std::optional<core::json::raw_json> _pending_patch;
    std::optional<core::json::raw_json> _applied_patch;
    clutch_navigation_settings _engaged_settings;
    // The missing-grip warning, at most once a second.
    core::report_gate _no_grip_report{1'000'000'000};
};

}  // namespace korva::modules::navigation
