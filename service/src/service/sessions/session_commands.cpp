#include <string>

#include "core/lasting.hpp"
#include "core/log.hpp"
#include "service/events/config_events.hpp"
#include "service/events/event_gates.hpp"
#include "service/events/event_system.hpp"
#include "service/serialization/overlay.hpp"
#include "service/sessions/sarn_grip.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/torvik3.hpp"

namespace korva::service::sessions {

namespace {

constexpr std::uint64_t k_inert_knob_window_ms = 10'000;

const core::lasting<session::config_flag> k_serialization_flag{
    session::config_flag{"config.serialization", config_scope::session}};

}  // namespace

// ---- output options ----

void session::set_serial_options(const serialization::serial_options& options) {
    std::lock_guard lock(_mutex);
    _serial_options = options;
    flag_config_updated_no_lock(*k_serialization_flag);
}

void session::apply_serialization_configure(const serialization::serial_options_patch& patch) {
    if (!serialization::patch_has_value(patch)) return;
    KORVA_INFO("[session #{}] serialization settings updated via configure", _id);
    serialization::serial_options options;
    {
        // One hold: two patches racing are applied one after the other.
        std::lock_guard lock(_mutex);
        options = _serial_options;
        serialization::overlay(patch, options);
        _serial_options = options;
        flag_config_updated_no_lock(*k_serialization_flag);
    }
    const auto inert = serialization::inert_knobs(patch, options);
    if (inert.empty()) return;
    const auto now = events::gate_now_ms();
    std::lock_guard lock(_mutex);
    for (const auto& knob : inert) {
        auto [it, created] = _inert_knob_gates.try_emplace(knob.knob);
        if (created) it->second.interval_ms = k_inert_knob_window_ms;
        if (!it->second.pass(now)) continue;
        KORVA_PUBLISH_EVENT(events::option_inert_event(
            std::to_string(_id), knob.knob, std::string(serialization::api_stage_name(knob.stage))));
    }
}

// ---- session commands ----

void session::process_command(const commands::session_command& command) {
    using type = commands::session_command_type;
    if (!is_alive()) {
        KORVA_WARNING("[session #{}] session is not running: skipping command", _id);
        return;
    }
    if ((command.flags & commands::no_execute) != 0) return;
    switch (command.type) {
    case type::unknown: return;
    case type::force_render_full_state: {
        if (command.refresh) refresh_all_mount_references();
        std::lock_guard lock(_mutex);
        flag_config_updated_no_lock({"", config_scope::session});
        return;
    }
    case type::configure_basis:
    case type::set_basis:
        if (command.basis) set_all_basis(*command.basis);
        return;
    case type::set_transform: {
        if (!command.transform && !command.position && !command.rotation && !command.scale) return;
        auto t = command.transform.value_or(core::transform::identity());
        if (command.position) t.position = *command.position;
        if (command.rotation) t.rotation = *command.rotation;
        if (command.scale) t.scale = *command.scale;
        set_all_transform(t, true, space::application);
        return;
    }
    case type::configure_profile:
        // The profile first: the version events then carry the new one.
        if (command.name) set_profile(*command.name);
        if (command.required_version) check_version(*command.required_version);
        return;
    case type::configure_serialization:
        if (command.serialization) apply_serialization_configure(*command.serialization);
        return;
    case type::set_config_preset:
        if (command.preset) apply_preset(*command.preset);
        return;
    }
    // Any other value: nothing, and no log, since the client chose it.
}

void session::_warn_unknown_command_type(bool wireless_grip) {
    const auto now = events::gate_now_ms();
    bool pass = false;
    {
        std::lock_guard lock(_unknown_type_mutex);
        pass = (wireless_grip ? _unknown_wireless_type_gate : _unknown_type_gate).pass(now).has_value();
    }
    if (!pass) return;
    if (wireless_grip)
        KORVA_WARNING("[session #{}] unknown command type.", _id);
    else
        KORVA_WARNING("Session received unknown command type.");
}

// ---- capabilities and trigger mode ----

namespace {

// The one view a selector of the arm or grip family picks; both empty when
// none does.
struct picked_view {
    std::shared_ptr<torvik3> arm;
    std::shared_ptr<sarn_grip> grip;

    device_base* view() const noexcept {
        return arm ? static_cast<device_base*>(arm.get()) : grip.get();
    }
};

picked_view pick(const session& s, const devices::device_selector& selector) {
    picked_view p;
    if (selector.family == devices::device_family::torvik)
        s.select_unique_device(selector, p.arm);
    else if (selector.family == devices::device_family::sarn_grip)
        s.select_unique_device(selector, p.grip);
    return p;
}

}  // namespace

std::optional<bool> session::check_device_supported(const devices::device_selector& selector,
                                                    protocol::capability capability,
                                                    std::string& reason) const {
    std::lock_guard lock(_mutex);
    const auto p = pick(*this, selector);
    if (!p.view()) {
        reason = fmt::format("no device matches selector '{}'", selector.text);
        return std::nullopt;
    }
    return p.view()->check_supported(capability, reason);
}

std::optional<bool> session::device_supports_imu_orientation(
    const devices::device_selector& selector) const {
    std::lock_guard lock(_mutex);
    const auto p = pick(*this, selector);
    if (!p.arm) return std::nullopt;
    return p.arm->has_device_mount_storage();
}

std::optional<commands::body_orientation_trigger_mode> session::get_device_trigger_mode(
    const devices::device_selector& selector) const {
    std::lock_guard lock(_mutex);
    const auto p = pick(*this, selector);
    if (!p.arm) return std::nullopt;
    return p.arm->get_active_trigger_mode();
}

std::optional<bool> session::set_device_trigger_mode(const devices::device_selector& selector,
                                                     commands::body_orientation_trigger_mode mode) {
    std::lock_guard lock(_mutex);
    const auto p = pick(*this, selector);
    if (!p.view()) return std::nullopt;
    if (p.arm && !p.arm->set_imu_orientation_trigger_mode(mode)) return false;
    flag_config_updated_no_lock({"config.body_orientation", config_scope::device});
    return true;
}

}  // namespace korva::service::sessions
