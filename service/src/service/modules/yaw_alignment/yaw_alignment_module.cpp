#include "service/modules/yaw_alignment/yaw_alignment_module.hpp"

#include <algorithm>
#include <chrono>
#include <span>

#include "core/log.hpp"
#include "core/setting_binding.hpp"
#include "core/setting_codec_json.hpp"
#include "core/settings.hpp"
#include "devices/torvik3.hpp"
#include "devices/wireless_sarn_grip.hpp"
#include "service/engine/engine.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/manager/http_manager.hpp"
#include "service/modules/torvik_ux/pairing.hpp"
#include "service/modules/torvik_ux/torvik_ux_module.hpp"
#include "service/sessions/sessions_manager.hpp"
#include "service/settings/setting_defs.hpp"

namespace korva::modules::yaw_alignment {

namespace {

yaw_alignment_settings s_defaults;

void on_family_switch() {
    if (s_defaults.enabled.load()) return;
    if (auto* const m = core::modules::get_by_type<yaw_alignment_module>()) m->disable_all();
}

const bool s_registered = [] {
    using core::bind_setting;
    using service::settings::setting_def_of;
    auto& d = s_defaults;
    bind_setting(setting_def_of("devices/*sarn_grip/yaw_alignment/enabled"), d.enabled);
    bind_setting(setting_def_of("devices/*sarn_grip/yaw_alignment/deadband_deg"), d.deadband_deg);
    bind_setting(setting_def_of("devices/*sarn_grip/yaw_alignment/obs_min"), d.obs_min);
    bind_setting(setting_def_of("devices/*sarn_grip/yaw_alignment/excitation_min"),
                 d.excitation_min);
    bind_setting(setting_def_of("devices/*sarn_grip/yaw_alignment/excitation_ref"),
                 d.excitation_ref);
    bind_setting(setting_def_of("devices/*sarn_grip/yaw_alignment/confidence_min"),
                 d.confidence_min);
    bind_setting(setting_def_of("devices/*sarn_grip/yaw_alignment/win_seconds"), d.win_seconds);
    bind_setting(setting_def_of("devices/*sarn_grip/yaw_alignment/persist_seconds"),
                 d.persist_seconds);
    bind_setting(setting_def_of("devices/*sarn_grip/yaw_alignment/cooldown_seconds"),
                 d.cooldown_seconds);
    bind_setting(setting_def_of("devices/*sarn_grip/yaw_alignment/still_gyro_dps_max"),
                 d.still_gyro_dps_max);
    bind_setting(setting_def_of("devices/*sarn_grip/yaw_alignment/button_release_hold_s"),
                 d.button_release_hold_s);
    bind_setting(setting_def_of("devices/*sarn_grip/yaw_alignment/transition_dps"),
                 d.transition_dps);
    bind_setting(setting_def_of("devices/*sarn_grip/yaw_alignment/correction_gain"),
                 d.correction_gain);
    bind_setting(setting_def_of("devices/*sarn_grip/yaw_alignment/feed_hz"), d.feed_hz);
    bind_setting(setting_def_of("devices/*sarn_grip/yaw_alignment/seed/pellan/baseline_deg"),
                 d.seed_pellan_baseline_deg);
    bind_setting(setting_def_of("devices/*sarn_grip/yaw_alignment/seed/pellan/device_yaw_deg"),
                 d.seed_pellan_device_yaw_deg);
    bind_setting(setting_def_of("devices/*sarn_grip/yaw_alignment/seed/torvik3/baseline_deg"),
                 d.seed_torvik3_baseline_deg);
    bind_setting(setting_def_of("devices/*sarn_grip/yaw_alignment/seed/torvik3/device_yaw_deg"),
                 d.seed_torvik3_device_yaw_deg);
    core::settings::register_setting_callback("devices/*sarn_grip/yaw_alignment/enabled",
                                              [] { on_family_switch(); });
    return true;
}();

struct seed_pair {
    float baseline_deg;
    float device_yaw_deg;
};

// "torvik3x" and any other arm take the torvik3 pair.
seed_pair seed_for(std::string_view ground_truth, const settings_snapshot& s) {
    if (ground_truth == "pellan") return {s.seed_pellan_baseline_deg, s.seed_pellan_device_yaw_deg};
    return {s.seed_torvik3_baseline_deg, s.seed_torvik3_device_yaw_deg};
}

}  // namespace

settings_snapshot settings_snapshot::take() {
    const auto& d = s_defaults;
    return {d.enabled.load(),
            d.deadband_deg.load(),
            d.obs_min.load(),
            d.excitation_min.load(),
            d.excitation_ref.load(),
            d.confidence_min.load(),
            d.win_seconds.load(),
            d.persist_seconds.load(),
            d.cooldown_seconds.load(),
            d.still_gyro_dps_max.load(),
            d.button_release_hold_s.load(),
            d.transition_dps.load(),
            d.correction_gain.load(),
            d.feed_hz.load(),
            d.seed_pellan_baseline_deg.load(),
            d.seed_pellan_device_yaw_deg.load(),
            d.seed_torvik3_baseline_deg.load(),
            d.seed_torvik3_device_yaw_deg.load()};
}

std::string_view ground_truth_name(devices::device_type type) noexcept {
    switch (type) {
        case devices::device_type::torvik3: return "torvik3";
        case devices::device_type::torvik3x: return "torvik3x";
        case devices::device_type::pellan: return "pellan";
        default: return {};
    }
}

std::int64_t yaw_alignment_module::steady_now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

yaw_alignment_module::yaw_alignment_module()
    : yaw_alignment_module(service::engine::get_instance()->devices(), options{}) {}

yaw_alignment_module::yaw_alignment_module(service::devices_manager& devices, options o)
    : _devices(devices), _now(o.now), _pairing(o.pairing) {
    service::command_processor::add_command_handler_plugin(this);
    service::command_processor::add_serialization_plugin(this);
    if (auto* const engine = service::engine::get_instance()) {
        if (auto* const http = engine->get_http_manager()) init_http_routes(http->service());
        for (auto* const manager : {engine->sessions_v3_0(), engine->sessions_v3_1()})
            if (manager) manager->add_listener(_reports);
    }
}

const service::pairing* yaw_alignment_module::pairing_table() const {
    if (_pairing != nullptr) return _pairing;
    auto* const ux = core::modules::get_by_type<torvik_ux_module>();
    return ux != nullptr ? &ux->pairing_table : nullptr;
}

void yaw_alignment_module::seed(device_entry& e, std::string_view ground_truth,
                                const settings_snapshot& s, bool take_family_switch) {
    const seed_pair pair = seed_for(ground_truth, s);
    if (take_family_switch) e.config.enabled = s.enabled;
    e.config.calibration.baseline_deg = pair.baseline_deg;
    e.config.calibration.device_yaw_deg = pair.device_yaw_deg;
    e.config.calibration.source.assign(ground_truth);
    e.ground_truth = ground_truth;
    auto c = e.estimator.get_config();
    c.win_seconds = s.win_seconds;
    c.excitation_ref = s.excitation_ref;
    c.device_yaw_deg = pair.device_yaw_deg;
    e.estimator.configure(c);
    e.estimator.set_baseline(pair.baseline_deg);
    e.seeded = true;
    e.status_dirty = true;
}

void yaw_alignment_module::clear_fit(device_entry& e) {
    e.estimator.clear_window();
    e.persist_count = 0;
    e.measurement = {};
    e.ready = false;
    e.ready_drift_deg = 0.0f;
    e.pending_seq = 0;
    e.pending_drift_deg = 0.0f;
    e.ready_s = -1.0;
    e.sent_s = -1.0;
    e.first_attempt_s = -1.0;
}

std::optional<yaw_alignment_config> yaw_alignment_module::get_config(
    std::string_view grip_id) const {
    std::lock_guard lock(_mutex);
    const auto it = _entries.find(grip_id);
    if (it == _entries.end()) return std::nullopt;
    return it->second.config;
}

std::optional<yaw_alignment_config> yaw_alignment_module::apply_config(
    std::string_view grip_id, const yaw_alignment_config_patch& patch) {
    std::lock_guard lock(_mutex);
    const auto it = _entries.find(grip_id);
    if (it == _entries.end()) return std::nullopt;
    device_entry& e = it->second;
    if (patch.enabled) e.config.enabled = *patch.enabled;
    if (patch.baseline_deg) {
        e.config.calibration.baseline_deg = *patch.baseline_deg;
        e.estimator.set_baseline(*patch.baseline_deg);
        clear_fit(e);
    }
    if (patch.device_yaw_deg) {
        e.config.calibration.device_yaw_deg = *patch.device_yaw_deg;
        auto c = e.estimator.get_config();
        c.device_yaw_deg = *patch.device_yaw_deg;
        e.estimator.configure(c);
        clear_fit(e);
    }
    e.status_dirty = true;
    return e.config;
}

bool yaw_alignment_module::reset_config(std::string_view grip_id) {
    const auto s = settings_snapshot::take();
    std::lock_guard lock(_mutex);
    const auto it = _entries.find(grip_id);
    if (it == _entries.end()) return false;
    device_entry& e = it->second;
    // The switch is left at the family default, as a seeding leaves it.
    seed(e, e.ground_truth, s, true);
    clear_fit(e);
    e.last_correction.reset();
    return true;
}

void yaw_alignment_module::disable_all() {
    std::lock_guard lock(_mutex);
    for (auto& [id, e] : _entries) {
        if (!e.config.enabled) continue;
        e.config.enabled = false;
        e.status_dirty = true;
        KORVA_INFO("[yaw_alignment][{}] disabled: the family default was turned off", id);
    }
}

std::vector<std::string> yaw_alignment_module::tracked_grips() const {
    std::lock_guard lock(_mutex);
    std::vector<std::string> ids;
    for (const auto& [id, e] : _entries) ids.push_back(id);
    return ids;
}

}  // namespace korva::modules::yaw_alignment
