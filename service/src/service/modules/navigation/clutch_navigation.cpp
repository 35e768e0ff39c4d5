#include "service/modules/navigation/clutch_navigation.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "core/json_serializer.hpp"
#include "core/log.hpp"
#include "service/modules/navigation/navigation_module.hpp"
#include "service/sessions/sarn_grip.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/torvik3.hpp"

namespace korva::modules::navigation {

namespace {

using service::sessions::space;

std::int64_t steady_now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<clutch_clock> g_clock{nullptr};

std::int64_t clutch_now_ns() noexcept {
    const auto clock = g_clock.load(std::memory_order_acquire);
    return clock ? clock() : steady_now_ns();
}

float clamp_scale(float scale, float max) noexcept { return std::min(std::max(scale, 0.f), max); }

bool same_inputs(const std::optional<std::vector<navigation_input>>& a,
                 const std::optional<std::vector<navigation_input>>& b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
}

}  // namespace

void set_clutch_clock(clutch_clock clock) noexcept { g_clock.store(clock, std::memory_order_release); }

navigation_action_result clutch_navigation::descriptor_start(
    navigation_module& module, const std::shared_ptr<service::sessions::session>& session,
    const std::shared_ptr<service::sessions::torvik3>& arm, const navigation_configure_cmd& cmd) {
    if (!clutch_feature_enabled())
        return refuse_start(404, fmt::format("[session #{}][device #{}] clutch navigation is "
                                             "disabled (features/navigation/clutch/enabled)",
                                             session->id(), arm->device_id()));
    const auto settings = cmd.clutch ? *cmd.clutch : clutch_navigation_defaults();
    KORVA_INFO("[session #{}][{} #{}] Starting clutch navigation", session->id(),
               arm->device_type(), arm->device_id());
    KORVA_DEBUG("{}", settings);
    if (service::events::invalid_value_event_data report; !settings.is_valid(report))
        return refuse_invalid(report);
    if (settings.inputs && !settings.inputs->empty())
        KORVA_WARNING(
            "[session #{}][device #{}][clutch] button inputs may collide with grip_hook consumers "
            "(scale popup / gesture / mode toggle) — see the navigation docs",
            session->id(), arm->device_id());
    return module.install<clutch_navigation>(session, arm, navigation_mode::clutch, settings);
}

clutch_navigation::clutch_navigation(std::shared_ptr<service::sessions::session> session,
                                     std::shared_ptr<service::sessions::torvik3> arm,
                                     const clutch_navigation_settings& settings,
                                     service::devices_manager* devices)
    : _session(std::move(session)),
      _arm(std::move(arm)),
      _settings(settings),
      _bindings(_session, _arm->device_id(), devices) {
    if (_settings.inputs) _bindings.configure(*_settings.inputs);
}

clutch_navigation::~clutch_navigation() { disengage(); }

std::string clutch_navigation::tag() const {
    return fmt::format("[session #{}][{} #{}][clutch]", _session->id(), _arm->device_type(),
                       _arm->device_id());
}

bool clutch_navigation::desired_engagement() {
    _bindings.sync();
    _pending_patch.reset();
    if (_settings.engaged) return true;
    if (_bindings.inputs.empty()) return false;
    if (_engaged && _bindings.paired_grip_id != _engaged_grip_id) return false;
    const auto held = _bindings.held_index();
    if (!held) return false;
    _pending_patch = _bindings.inputs[*held].settings;
    return true;
}

void clutch_navigation::tick() {
    if (!clutch_feature_enabled()) {
        disengage();
        _bindings.clear();
        return;
    }
    const bool desired = desired_engagement();
    if (desired && !_engaged)
        engage();
    else if (desired && _engaged_settings.live) {
        _arm->live_motion();
        if (_locked_grip) _locked_grip->live_motion();
    } else if (!desired && _engaged) {
        disengage();
    }
}

bool clutch_navigation::engage() {
    const auto effective = effective_settings(_pending_patch);
    const float motion_scale = clamp_scale(effective.motion_scale, clutch_max_motion_scale());
    std::shared_ptr<service::sessions::sarn_grip> grip;
    if (effective.components != clutch_components::position) {
        std::string grip_id = _bindings.paired_grip_id;
        if (grip_id.empty()) grip_id = paired_grip_of(_arm->device_id());
        if (!grip_id.empty()) grip = _session->devices.get<service::sessions::sarn_grip>(grip_id);
        if (!grip) {
            if (std::uint32_t suppressed = 0; _no_grip_report.pass(clutch_now_ns(), suppressed)) {
                if (suppressed == 0)
                    KORVA_WARNING(
                        "{} rotation lock requested but no paired grip wrapper is available; "
                        "engage aborted",
                        tag());
                else
                    KORVA_WARNING(
                        "{} rotation lock requested but no paired grip wrapper is available; "
                        "engage aborted ({} more since the last report)",
                        tag(), suppressed);
            }
            if (effective.components == clutch_components::rotation) return false;
        }
    }
    if (effective.components != clutch_components::rotation) {
        const auto anchor = _arm->get_cursor_position(space::device);
        _arm->set_motion_lock(anchor, glm::quat(1.f, 0.f, 0.f, 0.f), motion_scale, true, false);
    }
    if (grip) {
        const auto rotation = grip->get_cursor_orientation(space::device);
        grip->set_motion_lock(glm::vec3(0.f), rotation, motion_scale, false, true);
        _locked_grip = grip;
    }
    const float force_scale = clamp_scale(effective.force_scale, clutch_max_force_scale());
    _arm->set_force_scale_overlay(force_scale);
    _applied_patch = _pending_patch;
    _engaged_settings = effective;
    _engaged_grip_id = _bindings.paired_grip_id;
    _engaged = true;
    KORVA_INFO("{} engaged (motion_scale {}, components {}, force_scale {})", tag(), motion_scale,
               static_cast<std::uint32_t>(effective.components), force_scale);
    return true;
}

void clutch_navigation::disengage() {
    if (!_engaged) return;
    _arm->disengage_motion_lock();
    if (_locked_grip) {
        if (_engaged_settings.sarn_grip.transform_workspace)
            _locked_grip->disengage_motion_lock();
        else
            _locked_grip->clear_motion_lock();
        _locked_grip.reset();
    }
    _arm->set_force_scale_overlay(1.f);
    _engaged = false;
    _applied_patch.reset();
    _engaged_grip_id.clear();
    KORVA_INFO("{} disengaged", tag());
}

void clutch_navigation::update(const clutch_navigation_settings& settings) {
    if (_engaged && (!(settings.motion_scale == _settings.motion_scale) ||
                     settings.components != _settings.components ||
                     !same_inputs(settings.inputs, _settings.inputs)))
        disengage();
    _settings = settings;
    _bindings.configure(_settings.inputs ? *_settings.inputs : std::vector<navigation_input>{});
    if (_engaged) {
        _engaged_settings = effective_settings(_applied_patch);
        _arm->set_force_scale_overlay(
            clamp_scale(_engaged_settings.force_scale, clutch_max_force_scale()));
    }
}

clutch_navigation_settings clutch_navigation::effective_settings(
    const std::optional<core::json::raw_json>& patch) const {
    if (!patch) return _settings;
    clutch_navigation_settings out;
    if (apply_input_settings(_settings, patch->str, out)) return out;
    KORVA_WARNING("{} input settings patch failed to apply; engaging with the mode defaults", tag());
    return _settings;
}

std::string clutch_navigation::serialize_config() const {
    navigation_config_output out;
    out.clutch = _settings;
    std::string text;
    serialization::serializer<serialization::format::json>::serialize(out, text);
    return text;
}

}  // namespace korva::modules::navigation
