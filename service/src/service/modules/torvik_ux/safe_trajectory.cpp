#include "service/modules/torvik_ux/safe_trajectory.hpp"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include "core/log.hpp"
#include "core/setting_binding.hpp"
#include "core/time.hpp"
#include "service/engine/engine.hpp"
#include "service/events/event_gates.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/torvik3.hpp"
#include "service/settings/setting_defs.hpp"

using namespace korva;
using service::commands::torvik_command;
using service::commands::torvik_command_type;

namespace {

namespace settings {
core::setting_value<bool> enabled{false};
core::setting_value<float> max_vel{0.2f};
}  // namespace settings

const bool s_registered = [] {
    using service::settings::setting_def_of;
    core::bind_setting(setting_def_of("features/safe_trajectory/enabled"), settings::enabled);
    core::bind_setting(setting_def_of("features/safe_trajectory/max_vel"), settings::max_vel);
    return true;
}();

bool finite(const glm::vec3& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Exact, and a NaN component counts as a change.
bool same(const glm::vec3& a, const glm::vec3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// Whether both name the same session object, expired or not.
bool same_owner(const std::weak_ptr<service::sessions::session>& a,
                const std::shared_ptr<service::sessions::session>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

// What a tick reads and writes of an entry: all of it but the session.
void copy_motion(const safe_trajectory::tracked_device& from,
                 safe_trajectory::tracked_device& to) {
    to.reset = from.reset;
    to.lead_limit = from.lead_limit;
    to.target = from.target;
    to.last_target = from.last_target;
    to.commanded = from.commanded;
    to.offset = from.offset;
}

}  // namespace

safe_trajectory::safe_trajectory(service::devices_manager& devices,
                                 const service::service_context& context)
    : _devices(devices), _context(context) {}

safe_trajectory::tracked_device* safe_trajectory::find_locked(std::string_view arm_id) {
    for (auto& [id, entry] : _tracks)
        if (id == arm_id) return &entry;
    return nullptr;
}

std::optional<safe_trajectory::tracked_device> safe_trajectory::tracked(
    std::string_view arm_id) const {
    std::lock_guard lock(_mutex);
    for (const auto& [id, entry] : _tracks)
        if (id == arm_id) return entry;
    return std::nullopt;
}

void safe_trajectory::warn_rate_limited(core::time_gate& gate, std::string_view text) {
    bool pass = false;
    {
        std::lock_guard lock(_mutex);
        pass = gate.pass(service::events::gate_now_ms()).has_value();
    }
    if (pass) KORVA_WARNING("{}", text);
}

void safe_trajectory::preprocess_commands(
    const std::shared_ptr<service::sessions::session>& session,
    service::commands::system_commands& batch) {
    if (!settings::enabled.load()) return;
    for (auto& arm_commands : batch.torvik_commands) {
        const std::string& arm_id = arm_commands.first;
        for (auto& command : arm_commands.second) {
            if (command.type == torvik_command_type::set_cursor_force) {
                std::lock_guard lock(_mutex);
                if (std::erase_if(_tracks, [&](const auto& t) { return t.first == arm_id; }))
                    ++_revision;
            } else if (command.type == torvik_command_type::set_cursor_position) {
                take_over(session, arm_id, command);
            }
        }
    }
}

void safe_trajectory::take_over(const std::shared_ptr<service::sessions::session>& session,
                                const std::string& arm_id, torvik_command& command) {
    if (!command.position) {
        command.flags |= service::commands::no_execute;
        return warn_rate_limited(_missing_position_gate,
                                 "safe_trajectory: expected `position` parameter");
    }
    // The target is where the session's own position path would send the arm;
    // a session that holds no view of it, or may not drive it now, keeps the
    // command and answers it as it always does.
    const auto view = session ? session->devices.get<service::sessions::torvik3>(arm_id) : nullptr;
    if (!view || view->is_driven()) return;
    const glm::vec3 target =
        view->convert_point(*command.position, service::sessions::space::application,
                            service::sessions::space::device,
                            service::sessions::conversion_scope::full);
    command.flags |= service::commands::no_execute;
    if (!finite(target))
        return warn_rate_limited(_non_finite_gate, "safe_trajectory: non-finite `position` ignored");
    std::lock_guard lock(_mutex);
    auto* entry = find_locked(arm_id);
    if (!entry) {
        entry = &_tracks.emplace_back(arm_id, tracked_device{}).second;
        ++_revision;
    }
    entry->target = target;
    if (!same_owner(entry->session, session)) {
        entry->session = session;
        ++_revision;
    }
}

void safe_trajectory::step(work_item& item, const glm::vec3& p) const {
    auto& e = item.entry;
    const float max_vel = settings::max_vel.load();
    e.lead_limit = static_cast<float>(std::max(0.015, 0.09 * static_cast<double>(max_vel)));
    if (e.reset || !same(e.target, e.last_target)) {
        e.reset = false;
        e.commanded = p;
        e.last_target = e.target;
    }
    const glm::vec3 c = e.commanded;
    e.offset = e.target - p;
    const float lag = glm::length(e.offset);
    const glm::vec3 d = e.target - c;
    const float dist = glm::length(d);
    const glm::vec3 u = dist > 0.f ? d / dist : glm::vec3(0.f);
    const auto s = static_cast<float>(static_cast<double>(max_vel) * core::time::delta_time);
    glm::vec3 next = s > dist ? e.target : c + s * u;
    if (glm::length(next - p) > e.lead_limit)
        next = lag > 0.f ? p + e.lead_limit * e.offset / lag : p;
    e.commanded = next;
    e.last_target = e.target;
}

bool safe_trajectory::find_arm(work_item& item, std::shared_ptr<devices::torvik3>& out) const {
    // Read before the look-up: a device moving meanwhile leaves a stale epoch.
    const auto epoch = devices::device_base::s_lookup_epoch.load(std::memory_order_acquire);
    if (epoch == item.arm_epoch && (out = item.arm.lock())) return true;
    if (!_devices.get_by_id(item.id, out)) {
        item.arm.reset();
        item.arm_epoch = 0;
        return false;
    }
    item.arm = out;
    item.arm_epoch = epoch;
    return true;
}

void safe_trajectory::update() {
    if (!settings::enabled.load()) return;
    std::uint64_t revision = 0;
    {
        std::lock_guard lock(_mutex);
        if (_tracks.empty()) return;
        revision = _revision;
        if (_work_revision != revision || _work.size() != _tracks.size()) {
            _work.resize(_tracks.size());
            for (std::size_t i = 0; i < _tracks.size(); ++i) {
                if (_work[i].id != _tracks[i].first) {
                    _work[i].id = _tracks[i].first;
                    _work[i].arm_epoch = 0;
                }
                _work[i].entry.session = _tracks[i].second.session;
            }
            _work_revision = revision;
        }
        for (std::size_t i = 0; i < _tracks.size(); ++i) {
            copy_motion(_tracks[i].second, _work[i].entry);
            _work[i].drop = false;
        }
    }
    // While the grip hook holds the arms nothing but the hold may move them.
    const bool commands_on = _context.client_commands_enabled.load();
    for (auto& item : _work) {
        const auto owner = item.entry.session.lock();
        std::shared_ptr<devices::torvik3> arm;
        if (!owner || !owner->is_alive() || !find_arm(item, arm)) {
            item.drop = true;
            continue;
        }
        // Driven by someone else, or not yet telling where it is (the lead
        // is measured from the arm): start afresh once it can be led.
        const auto at = arm->get_motion_summary();
        if (!commands_on || at.spoofing || !at.cursor_position_received) {
            item.entry.reset = true;
            continue;
        }
        step(item, at.cursor_position);
        arm->send_end_effector_position(item.entry.commanded);
    }
    std::lock_guard lock(_mutex);
    // Unmoved since the copy: each item's entry is still at its index.
    bool lined_up = _revision == revision;
    for (std::size_t i = 0; i < _work.size(); ++i) {
        const auto& item = _work[i];
        auto* entry = lined_up ? &_tracks[i].second : find_locked(item.id);
        if (!entry) continue;
        if (item.drop) {
            std::erase_if(_tracks, [&](const auto& t) { return t.first == item.id; });
            ++_revision;
            lined_up = false;
            continue;
        }
        // A target set meanwhile stays; `last_target` then tells the next tick.
        entry->reset = item.entry.reset;
        entry->lead_limit = item.entry.lead_limit;
        entry->last_target = item.entry.last_target;
        entry->commanded = item.entry.commanded;
        entry->offset = item.entry.offset;
    }
}
