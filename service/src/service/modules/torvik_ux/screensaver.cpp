#include "service/modules/torvik_ux/screensaver.hpp"

#include <algorithm>
#include <chrono>

#include <glm/geometric.hpp>

#include "core/lasting.hpp"
#include "core/log.hpp"
#include "core/math/euler.hpp"
#include "core/setting_binding.hpp"
#include "service/events/event_gates.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/settings/setting_defs.hpp"

using namespace korva;
using service::path;

namespace {

core::setting_value<bool> s_enabled{false};
core::setting_value<float> s_speed{0.05f};
core::setting_value<float> s_distracted_speed{0.01f};

const bool s_registered = [] {
    using service::settings::setting_def_of;
    core::bind_setting(setting_def_of("features/screensaver/enabled"), s_enabled);
    core::bind_setting(setting_def_of("features/screensaver/speed"), s_speed);
    core::bind_setting(setting_def_of("features/screensaver/distracted_speed"), s_distracted_speed);
    return true;
}();

const std::vector<glm::vec3>& left_handed_points() {
    static const core::lasting<std::vector<glm::vec3>> p{std::vector<glm::vec3>{
        {-0.025f, -0.2f, 0.15f}, {-0.025f, -0.1f, 0.1f}, {-0.025f, -0.05f, 0.15f},
        {-0.025f, -0.1f, 0.25f}}};
    return *p;
}
const std::vector<glm::vec3>& right_handed_points() {
    static const core::lasting<std::vector<glm::vec3>> p{std::vector<glm::vec3>{
        {0.15f, -0.15f, 0.2f}, {0.04f, -0.15f, 0.28f}, {-0.05f, -0.18f, 0.2f},
        {0.03f, -0.15f, 0.15f}}};
    return *p;
}
const std::vector<glm::vec3>& pellan_points() {
    static const core::lasting<std::vector<glm::vec3>> p{std::vector<glm::vec3>{
        {0.04f, -0.1f, 0.06f}, {0.17f, -0.1f, 0.06f}, {0.17f, -0.11f, -0.03f},
        {0.04f, -0.11f, -0.03f}}};
    return *p;
}

constexpr std::uint8_t k_pellan_model = 6;

path::time_point at_ms(std::uint64_t ms) {
    return path::time_point(std::chrono::milliseconds(ms));
}

path make_loop(const std::vector<glm::vec3>& points) {
    return path{points, s_speed.load(), s_distracted_speed.load(), true,
                screensaver_extension::k_loop_threshold_m};
}

}  // namespace

screensaver_extension::screensaver_extension(service::devices_manager& devices)
    : _devices(devices),
      _left_handed_path(make_loop(left_handed_points())),
      _right_handed_path(make_loop(right_handed_points())),
      _pellan_path(make_loop(pellan_points())) {}

const screensaver_extension::arm_entry* screensaver_extension::entry(const std::string& id) const {
    const auto it = _arms.find(id);
    return it == _arms.end() ? nullptr : &it->second;
}

path& screensaver_extension::loop_for(const devices::torvik3::motion_summary& arm) {
    if (arm.model == k_pellan_model) return _pellan_path;
    if (arm.handedness == devices::torvik_handedness::left) return _left_handed_path;
    return _right_handed_path;
}

void screensaver_extension::follow_devices() {
    // No list has changed and no id was learnt since the last follow, which
    // knew every id: nothing to follow. Read before the list: a device moving
    // meanwhile leaves a stale epoch.
    const auto epoch = devices::device_base::s_lookup_epoch.load(std::memory_order_acquire);
    if (_ids_known && epoch == _followed_epoch) return;
    _followed_epoch = epoch;
    _devices.torvik3s(false, _listed);
    _listed_ids.resize(_listed.size());
    for (std::size_t i = 0; i < _listed.size(); ++i) _listed_ids[i] = _listed[i]->device_id();
    std::erase_if(_arms, [&](const auto& kv) {
        return std::find(_listed_ids.begin(), _listed_ids.end(), kv.first) == _listed_ids.end();
    });
    for (std::size_t i = 0; i < _listed.size(); ++i) {
        const auto& arm = _listed[i];
        const auto it = _arms.find(_listed_ids[i]);
        if (it != _arms.end() &&
            (it->second.arm == arm || it->second.serial > arm->instance_serial()))
            continue;
        // New, or a reconnect: the old object is dead and gets nothing more.
        arm_entry fresh;
        fresh.arm = arm;
        fresh.serial = arm->instance_serial();
        _arms.insert_or_assign(_listed_ids[i], std::move(fresh));
    }
    _ids_known = std::none_of(_listed_ids.begin(), _listed_ids.end(),
                              [](const std::string& id) { return id.empty(); });
}

void screensaver_extension::update() {
    if (!_left_handed_path.initialize()) {
        KORVA_WARNING("unable to initialize left handed path: skipping...");
        return;
    }
    if (!_right_handed_path.initialize()) {
        KORVA_WARNING("unable to initialize right handed path: skipping...");
        return;
    }
    if (!_pellan_path.initialize()) KORVA_WARNING("unable to initialize pellan path");
    follow_devices();
    const std::uint64_t now = service::events::gate_now_ms();
    const bool enabled = s_enabled.load();
    for (auto& [id, e] : _arms) {
        if (!enabled) {
            switch (e.status) {
            case screensaver_status::starting:
            case screensaver_status::planning:
            case screensaver_status::onboarding:
            case screensaver_status::on_path: stop_screensaving(id, e); break;
            case screensaver_status::offboarding:
                if (now - e.offboarding_start_ms > k_offboarding_ms) stop_offboarding(id, e);
                break;
            default: break;
            }
            continue;
        }
        handle(id, e, now);
    }
}

void screensaver_extension::handle(const std::string& id, arm_entry& e, std::uint64_t now) {
    auto& arm = *e.arm;
    switch (e.status) {
    case screensaver_status::monitoring: {
        const glm::vec3 p = arm.get_cursor_position_output();
        if (!e.has_reference || glm::length(p - e.reference) > k_rest_radius_m) {
            e.reference = p;
            e.has_reference = true;
            e.last_motion_ms = now;
        } else if (now - e.last_motion_ms > k_rest_ms) {
            KORVA_INFO("detecting device({}) is idle at the same position: starting screensaver",
                       id);
            start_screensaving(id, e);
        }
        break;
    }
    case screensaver_status::starting:
        arm.add_end_effector_force(glm::vec3(0.f));
        e.status = screensaver_status::planning;
        break;
    case screensaver_status::planning: {
        const auto motion = arm.get_motion_summary();
        const auto& loop = loop_for(motion);
        const glm::vec3 target = loop.initialized() ? loop.points().front() : glm::vec3(0.f);
        if (core::math::is_almost_equal(motion.cursor_position, target, k_rest_radius_m)) {
            e.status = screensaver_status::on_path;
            e.path_start_ms = now;
            break;
        }
        e.onboarding = path{{motion.cursor_position, target}, s_speed.load(),
                            s_distracted_speed.load(), false, k_approach_threshold_m};
        if (!e.onboarding.initialize()) {
            KORVA_INFO("unable to initialize the onboard path for device({})", id);
            stop_screensaving(id, e);
            break;
        }
        e.status = screensaver_status::onboarding;
        e.onboarding_start_ms = now;
        break;
    }
    case screensaver_status::onboarding: {
        const glm::vec3 current = arm.get_cursor_position_output();
        if (!e.onboarding.initialized()) {
            KORVA_INFO("device({}) onboarding path is not initialized: stopping.", id);
            stop_screensaving(id, e);
            break;
        }
        glm::vec3 out;
        bool distracted = false, finished = false;
        if (!e.onboarding.get_current_position(at_ms(e.onboarding_start_ms), at_ms(now), current,
                                               out, distracted, finished)) {
            KORVA_WARNING("unable get to current position");
            stop_screensaving(id, e);
            break;
        }
        arm.send_end_effector_position(out);
        if (distracted) {
            KORVA_INFO("device({}) has been distracted while onboarding: stopping.", id);
            stop_screensaving(id, e);
        } else if (finished) {
            e.status = screensaver_status::on_path;
            e.path_start_ms = now;
        }
        break;
    }
    case screensaver_status::on_path: {
        const auto motion = arm.get_motion_summary();
        // An arm of unknown handedness follows the loop planning led it to.
        if (motion.model != k_pellan_model &&
            motion.handedness == devices::torvik_handedness::unknown && !e.handedness_warned) {
            e.handedness_warned = true;
            KORVA_WARNING("unknown torvik3 handedness");
        }
        glm::vec3 out;
        bool distracted = false, finished = false;
        if (!loop_for(motion).get_current_position(at_ms(e.path_start_ms), at_ms(now),
                                                   motion.cursor_position, out, distracted,
                                                   finished)) {
            stop_screensaving(id, e);
            break;
        }
        if (distracted) {
            KORVA_INFO("device({}) has been distracted while on the path: stopping.", id);
            stop_screensaving(id, e);
            break;
        }
        arm.send_end_effector_position(out);
        break;
    }
    case screensaver_status::offboarding:
        if (now - e.offboarding_start_ms > k_offboarding_ms) stop_offboarding(id, e);
        break;
    default: KORVA_INFO("unknown screensaver status for device({}): skipping...", id); break;
    }
}

void screensaver_extension::start_screensaving(std::string_view, arm_entry& e) {
    e.status = screensaver_status::starting;
    e.arm->set_spoofing(true);
}

void screensaver_extension::stop_screensaving(std::string_view, arm_entry& e) {
    e.status = screensaver_status::offboarding;
    e.offboarding_start_ms = service::events::gate_now_ms();
    e.has_reference = false;
    e.reference = glm::vec3(0.f);
    e.last_motion_ms = 0;
    e.onboarding = path{};
    e.onboarding_start_ms = 0;
    e.path_start_ms = 0;
    e.arm->set_force_scale(0.f);
    e.arm->add_end_effector_force(glm::vec3(0.f));
    e.arm->set_spoofing(false);
    KORVA_TRACE("offboarding started");
}

void screensaver_extension::stop_offboarding(std::string_view, arm_entry& e) {
    e.offboarding_start_ms = 0;
    e.status = screensaver_status::monitoring;
    e.arm->set_force_scale(1.f);
    KORVA_TRACE("offboarding stopped");
}
