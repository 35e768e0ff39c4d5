// The store's evaluation tick: every effect against its arm's cursor, the
// forces summed per session and arm, then the crossings.
#include <glm/geometric.hpp>

#include "core/client_reports.hpp"
#include "core/log.hpp"
#include "devices/torvik3.hpp"
#include "service/modules/sdf_hfx/sdf_hfx_events.hpp"
#include "service/modules/sdf_hfx/sdf_hfx_manager.hpp"
#include "service/modules/sdf_hfx/sdf_hfx_manager_detail.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/torvik3.hpp"

namespace korva::modules::sdf_hfx {

using detail::publish;

namespace {

constexpr float k_zero_force = 1e-5f;

}  // namespace

void sdf_hfx_manager::visit_no_lock(std::uint32_t session_id, const std::string& device_id,
                                    const holder& held, std::uint32_t& group, bool synced) {
    const auto session = held.session.lock();
    if (!session) return;
    auto view = session->devices.get<service::sessions::torvik3>(device_id);
    if (!view) {
        std::uint32_t suppressed = 0;
        if (pass_report(report::device_not_registered, *session, suppressed))
            KORVA_ERROR("[session #{}][torvik3 #{}] device not registered in session{}",
                        session_id, device_id, core::suppressed_suffix(suppressed));
        return;
    }
    // An arm that is gone or not ready takes no force: its effects cost the
    // tick nothing and keep their state.
    if (std::shared_ptr<devices::torvik3> arm; !view->try_get_device(arm) || !arm->is_ready())
        return;
    if (view->is_driven()) {
        view->send_device_busy_event();
        return;
    }
    const auto cursor = view->get_cursor_position(space::workspace);
    ++group;
    for (auto& [hfx_id, effect] : *held.effects) {
        if (_entry_count == _entries.size()) _entries.emplace_back();
        auto& entry = _entries[_entry_count++];
        entry.group = group;
        if (!synced || entry.stored != &effect) {
            entry.stored = &effect;
            entry.session_id = session_id;
            entry.device_id = device_id;
            entry.hfx_id = hfx_id;
            entry.effect = effect;
        }
        entry.cursor = cursor;
        entry.result = {};
        if (entry.device != view) entry.device = view;
    }
}

void sdf_hfx_manager::tick() {
    const auto now = _now_ns();
    if (!_last_time_ns) _last_time_ns = now;
    const double dt = static_cast<double>(now - *_last_time_ns) / 1000000000.0;
    _last_time_ns = now;

    // Collect.
    {
        std::lock_guard lock(_mutex);
        const auto previous = _entry_count;
        _entry_count = 0;
        // The last tick left its copies equal to the stored effects and
        // nothing changed the store since: a copy that holds the same effect
        // is kept as it is.
        const bool synced = _synced_revision == _revision;
        _synced_revision.reset();
        _collected_revision = _revision;
        // The arms' drivers are those the last tick handed a force. A probe
        // drives nothing: a session whose effects only probe lets its lock
        // lapse and waits in turn like the others.
        for (auto& [device_id, arm] : _arms) arm.drivers.clear();
        for (std::size_t c = 0; c < _context_count; ++c) {
            const auto& context = _contexts[c];
            if (!context.drove) continue;
            const auto arm = _arms.find(context.device_id);
            if (arm != _arms.end() && arm->second.by_session.contains(context.session_id))
                arm->second.drivers.push_back(context.session_id);
        }
        std::uint32_t group = 0;
        for (auto& [device_id, arm] : _arms) {
            for (const auto session_id : arm.drivers)
                visit_no_lock(session_id, device_id, arm.by_session.at(session_id), group, synced);
            // The others wait for the arm; a few are looked at each tick, in
            // turn, and the first that finds it free drives it.
            const auto waiting = arm.order.size();
            for (std::size_t looked = 0, step = 0; looked < k_waiting_looks && step < waiting;
                 ++step) {
                if (arm.next >= waiting) arm.next = 0;
                const auto session_id = arm.order[arm.next++];
                if (std::find(arm.drivers.begin(), arm.drivers.end(), session_id) !=
                    arm.drivers.end())
                    continue;
                ++looked;
                visit_no_lock(session_id, device_id, arm.by_session.at(session_id), group, synced);
            }
        }
        // Unused elements keep their capacity, not the views and shapes.
        for (std::size_t i = _entry_count; i < previous; ++i) {
            _entries[i].stored = nullptr;
            _entries[i].device.reset();
            _entries[i].effect.distance_fn.reset();
        }
    }

    // Evaluate, without the lock.
    for (std::size_t i = 0; i < _entry_count; ++i) {
        auto& entry = _entries[i];
        entry.result = entry.effect.get_cursor_force(entry.cursor);
    }

    // Write back and combine.
    const bool probing = detail::probe_on_zero_force();
    {
        std::lock_guard lock(_mutex);
        const auto previous = _context_count;
        _context_count = 0;
        // Nothing changed the store since the collect: the stored effects
        // are where the collect found them. Otherwise each is looked up.
        const bool unchanged = _revision == _collected_revision;
        // Entries come grouped by arm: the arm's map and context are looked
        // up once per group.
        device_sdf_map* arm = nullptr;
        device_force_context* context = nullptr;
        std::uint32_t group = 0;
        for (std::size_t i = 0; i < _entry_count; ++i) {
            const auto& entry = _entries[i];
            if (!context || entry.group != group) {
                group = entry.group;
                arm = nullptr;
                if (!unchanged)
                    if (const auto s = _effects.find(entry.session_id); s != _effects.end())
                        if (const auto a = s->second.find(entry.device_id); a != s->second.end())
                            arm = &a->second;
                // Each holder is looked at once a tick: a group is a context.
                if (_context_count == _contexts.size()) _contexts.emplace_back();
                context = &_contexts[_context_count++];
                context->session_id = entry.session_id;
                context->device_id = entry.device_id;
                context->device = entry.device;
                context->force = glm::vec3(0.f);
                context->probe = false;
                context->drove = false;
            }
            sdf_hfx* stored = unchanged ? entry.stored : nullptr;
            if (arm)
                if (const auto e = arm->find(entry.hfx_id); e != arm->end()) stored = &e->second;
            if (stored) {
                stored->last_eased = entry.effect.last_eased;
                stored->last_result = entry.effect.last_result;
            }
            switch (entry.effect.blend) {
            case blending_mode::additive: context->force += entry.result.force; break;
            case blending_mode::multiply:
                if (entry.result.in_range) context->force *= entry.result.force;
                break;
            }
        }
        if (unchanged) _synced_revision = _revision;
        for (std::size_t c = _context_count; c < previous; ++c) _contexts[c].device.reset();
        if (probing) {
            const double delay = detail::probe_delay_s();
            for (std::size_t c = 0; c < _context_count; ++c) {
                auto& context = _contexts[c];
                auto timer = _zero_force_time.find(context.device_id);
                if (timer == _zero_force_time.end())
                    timer = _zero_force_time.emplace(context.device_id, 0.0).first;
                if (glm::length(context.force) > k_zero_force) {
                    timer->second = 0.0;
                } else {
                    timer->second += dt;
                    context.probe = timer->second >= delay;
                }
            }
        }
    }

    // Apply, without the lock.
    for (std::size_t c = 0; c < _context_count; ++c) {
        auto& context = _contexts[c];
        if (probing && context.probe) {
            context.device->probe_positional_information();
        } else {
            context.drove = context.device->add_module_force(context.force, space::workspace);
        }
    }

    // Crossings, after the forces.
    for (std::size_t i = 0; i < _entry_count; ++i) {
        const auto& entry = _entries[i];
        const auto& r = entry.result;
        if (r.range_entered)
            publish<sdf_hfx_range_entered_event_data>(entry.session_id, entry.device_id,
                                                      entry.hfx_id);
        if (r.range_exited)
            publish<sdf_hfx_range_exited_event_data>(entry.session_id, entry.device_id,
                                                     entry.hfx_id);
        if (r.field_entered)
            publish<sdf_hfx_field_entered_event_data>(entry.session_id, entry.device_id,
                                                      entry.hfx_id);
        if (r.field_exited)
            publish<sdf_hfx_field_exited_event_data>(entry.session_id, entry.device_id,
                                                     entry.hfx_id);
    }
}

}  // namespace korva::modules::sdf_hfx
