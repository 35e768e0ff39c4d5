#include "service/modules/sdf_hfx/sdf_hfx_manager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <unordered_set>


#include "core/log.hpp"
#include "core/property_constraints.hpp"
#include "core/setting_binding.hpp"
#include "core/setting_value.hpp"
#include "core/settings.hpp"
#include "devices/torvik3.hpp"
#include "service/events/event_system.hpp"
#include "service/events/input_events.hpp"
#include "service/modules/sdf_hfx/sdf_hfx_events.hpp"
#include "service/modules/sdf_hfx/sdf_hfx_manager_detail.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/torvik3.hpp"
#include "service/settings/setting_defs.hpp"

namespace korva::modules::sdf_hfx {

using detail::publish;

namespace {

namespace sdf = core::math::sdf::sdf3;
using service::sessions::conversion_scope;

core::setting_value<bool> s_created_events_enabled{true};
core::setting_value<bool> s_delete_events_enabled{true};
core::setting_value<bool> s_update_events_enabled{false};
core::setting_value<bool> s_probe_on_zero{false};
core::setting_value<float> s_probe_delay{4.0f};
core::setting_value<std::uint32_t> s_max_sdf_count{20};

// Registered under the bare key, then given range, flags and description.
template <class T>
void bind_ranged(std::string_view key, core::setting_value<T>& value, double min, double max,
                 std::string_view description) {
    core::bind_setting(key, value);
    core::settings::set_constraint(key, std::make_shared<const core::property_range>(min, max, 0));
    core::settings::set_flags(key, core::setting_flag::advanced);
    core::settings::set_description(key, description);
}

const bool s_registered = [] {
    using core::bind_setting;
    using service::settings::setting_def_of;
    bind_setting(setting_def_of("features/sdf/events/created"), s_created_events_enabled);
    bind_setting(setting_def_of("features/sdf/events/deleted"), s_delete_events_enabled);
    bind_setting(setting_def_of("features/sdf/events/updated"), s_update_events_enabled);
    bind_setting(setting_def_of("features/sdf/probe_on_zero_force/enabled"), s_probe_on_zero);
    bind_ranged("features/sdf/probe_on_zero_force/delay", s_probe_delay, 0.001, 60.0,
                "Delay before auto-probing after force drops to zero, in seconds");
    bind_ranged("features/sdf/max_count", s_max_sdf_count, 0, 128,
                "Maximum number of active SDF effects (0 = unlimited, 0-128)");
    return true;
}();

std::int64_t steady_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void publish_invalid(std::string field, std::string reason, std::string context,
                     std::string message) {
    const service::events::event<service::events::invalid_value_event_data> e{
        std::move(message), {std::move(field), std::move(reason), std::move(context)}};
    KORVA_PUBLISH_EVENT(e);
}

// Deleted events for every effect of one arm, when they are on.
void publish_deleted(std::uint32_t session_id, const std::string& device_id,
                     const device_sdf_map& effects) {
    if (!s_delete_events_enabled.load()) return;
    for (const auto& [hfx_id, effect] : effects)
        publish<sdf_hfx_deleted_event_data>(session_id, device_id, hfx_id);
}

}  // namespace

namespace detail {

bool probe_on_zero_force() noexcept { return s_probe_on_zero.load(); }
float probe_delay_s() noexcept { return s_probe_delay.load(); }

}  // namespace detail

sdf_hfx_manager::sdf_hfx_manager(clock now_ns) : _now_ns(now_ns ? now_ns : &steady_ns) {}

std::uint64_t sdf_hfx_manager::now_ms() const noexcept {
    return static_cast<std::uint64_t>(_now_ns() / 1'000'000);
}

void sdf_hfx_manager::subscribe_no_lock(const session_ptr& session) {
    if (_sessions.contains(session->id())) return;
    _sessions.emplace(session->id(), session);
    session->add_listener(shared_from_this());
}

void sdf_hfx_manager::prepare(const view_ptr& view, sdf_hfx& effect, space s) {
    effect.shape.parameters = sdf::primitives::merge_with_defaults(effect.shape);
    if (view) {
        effect.transform =
            view->convert_transform(effect.transform, s, space::workspace, conversion_scope::full);
        effect.shape = convert_shape_params(effect.shape, *view, s, space::workspace);
    }
    effect.distance_fn =
        std::make_shared<const sdf::eval::sdf_function>(sdf::eval::make_sdf(effect.shape));
    effect.update_frame();
}

std::string sdf_hfx_manager::refusal::text() const {
    if (kept > 0)
        return fmt::format("{} of {} SDF(s) kept: the session would hold {} on arm {}, past "
                           "max_count={}",
                           kept, sent, would_hold, device_id, limit);
    return fmt::format("{} SDF(s) sent but the session would hold {} on arm {}, past "
                       "max_count={}",
                       sent, would_hold, device_id, limit);
}

sdf_hfx_manager::refusal sdf_hfx_manager::gone(std::string device_id, std::size_t sent) {
    refusal refused{std::move(device_id), sent, 0, 0, 0};
    refused.gone = true;
    return refused;
}

std::string sdf_hfx_manager::refusal::answer() const {
    return (kept > 0 ? "sdf set partly refused: " : "sdf set refused: ") + text();
}

void sdf_hfx_manager::hold_no_lock(std::uint32_t session_id, const std::string& device_id,
                                   device_sdf_map& effects) {
    if (effects.empty()) return release_no_lock(session_id, device_id);
    auto& arm = _arms[device_id];
    const auto [it, added] = arm.by_session.try_emplace(session_id);
    it->second.effects = &effects;
    if (!added) return;
    if (const auto weak = _sessions.find(session_id); weak != _sessions.end())
        it->second.session = weak->second;
    arm.order.push_back(session_id);
}

void sdf_hfx_manager::release_no_lock(std::uint32_t session_id, const std::string& device_id) {
    const auto it = _arms.find(device_id);
    if (it == _arms.end() || it->second.by_session.erase(session_id) == 0) return;
    auto& arm = it->second;
    if (arm.by_session.empty()) {
        _arms.erase(it);
        return;
    }
    const auto at = static_cast<std::size_t>(
        std::find(arm.order.begin(), arm.order.end(), session_id) - arm.order.begin());
    arm.order.erase(arm.order.begin() + static_cast<std::ptrdiff_t>(at));
    if (arm.next > at) --arm.next;
    std::erase(arm.drivers, session_id);
}

sdf_hfx_manager::set_result sdf_hfx_manager::set(const session_ptr& session,
                                                 const view_ptr& view, sdf_hfx effect, space s) {
    const auto hold = session->hold_writes();
    if (!hold) return gone(view->device_id(), 1);
    set_result refused;
    {
        std::lock_guard lock(_mutex);
        refused = set_no_lock(session, view, std::move(effect), s);
        relist_no_lock(session->id());
    }
    if (refused) report_refusal(*session, *refused);
    return refused;
}

sdf_hfx_manager::set_result sdf_hfx_manager::set(const session_ptr& session,
                                                 std::vector<placed_effect> effects, space s) {
    if (effects.empty()) return std::nullopt;
    const auto session_id = session->id();
    const auto limit = s_max_sdf_count.load();
    // A request may carry thousands of effects past the limit: what it
    // admits is decided on a copy of the session's ids on its arms and the
    // admitted effects are prepared outside the lock, which the tick then
    // waits on only for the copy and the inserts. The inserts check the
    // limit again, for a set that came in between.
    struct arm_ids {
        std::string device_id;
        std::unordered_set<std::string> ids;
        bool reached = false;
    };
    std::vector<arm_ids> arms;
    if (limit != 0) {
        std::lock_guard lock(_mutex);
        if (const auto held = _effects.find(session_id); held != _effects.end())
            for (const auto& [device_id, stored] : held->second) {
                auto& a = arms.emplace_back(arm_ids{device_id, {}, false});
                for (const auto& [id, effect] : stored) a.ids.insert(id);
            }
    }
    const auto arm_of = [&](const std::string& device_id) -> arm_ids& {
        for (auto& a : arms)
            if (a.device_id == device_id) return a;
        return arms.emplace_back(arm_ids{device_id, {}, false});
    };
    enum class outcome : std::uint8_t { zero_normal, refused, admitted, inserted, replaced };
    std::vector<outcome> outcomes(effects.size(), outcome::admitted);
    set_result refused;
    // The first refusal ends the set: nothing from it on is taken.
    const auto refuse = [&](std::size_t at, std::size_t would_hold) {
        refused = refusal{effects[at].first->device_id(), effects.size(), 0, would_hold, limit};
        std::fill(outcomes.begin() + static_cast<std::ptrdiff_t>(at), outcomes.end(),
                  outcome::refused);
    };
    // Effects come grouped by arm: the arm's ids are looked up once a group.
    const service::sessions::torvik3* last = nullptr;
    arm_ids* arm = nullptr;
    for (std::size_t i = 0; i < effects.size() && !refused; ++i) {
        auto& [view, effect] = effects[i];
        if (view.get() != last) {
            last = view.get();
            arm = &arm_of(view->device_id());
            arm->reached = true;
        }
        if (limit != 0 && !arm->ids.contains(effect.id) && arm->ids.size() >= limit) {
            refuse(i, arm->ids.size() + 1);
            break;
        }
        if (effect.shape.parameters.n == glm::vec3(0.f)) {
            outcomes[i] = outcome::zero_normal;
            continue;
        }
        if (limit != 0) arm->ids.insert(effect.id);
        prepare(session->devices.get<service::sessions::torvik3>(view->device_id()), effect, s);
    }
    const auto hold = session->hold_writes();
    if (!hold) return gone(effects.front().first->device_id(), effects.size());
    {
        std::lock_guard lock(_mutex);
        subscribe_no_lock(session);
        // An arm the set reached is entered even when nothing of it is kept.
        for (const auto& a : arms)
            if (a.reached) _effects[session_id][a.device_id];
        for (std::size_t i = 0; i < effects.size(); ++i) {
            if (outcomes[i] != outcome::admitted) continue;
            const auto& [view, effect] = effects[i];
            const auto& device_id = view->device_id();
            auto& held = _effects[session_id][device_id];
            if (limit != 0 && !held.contains(effect.id) && held.size() >= limit) {
                refuse(i, held.size() + 1);
                break;
            }
            const bool inserted = held.insert_or_assign(effect.id, effect).second;
            if (inserted) hold_no_lock(session_id, device_id, held);
            outcomes[i] = inserted ? outcome::inserted : outcome::replaced;
            ++_revision;
        }
        relist_no_lock(session_id);
    }
    // The reports in the order of the set, once it is in.
    for (std::size_t i = 0; i < effects.size(); ++i) {
        const auto& [view, effect] = effects[i];
        switch (outcomes[i]) {
        case outcome::zero_normal:
            if (std::uint32_t suppressed = 0;
                pass_report(report::zero_normal, *session, suppressed))
                publish_invalid("n", "zero-length normal is invalid", "sdf_parameters", "n");
            break;
        case outcome::inserted:
        case outcome::replaced:
            if (refused) ++refused->kept;
            announce(session_id, view->device_id(), effect, outcomes[i] == outcome::inserted);
            break;
        default: break;
        }
    }
    if (refused) report_refusal(*session, *refused);
    return refused;
}

void sdf_hfx_manager::announce(std::uint32_t session_id, const std::string& device_id,
                               const sdf_hfx& stored, bool inserted) {
    if (inserted && s_created_events_enabled.load())
        publish<sdf_hfx_created_event_data>(session_id, device_id, stored.id);
    else if (s_update_events_enabled.load())
        publish<sdf_hfx_updated_event_data>(session_id, device_id, stored.id);
    KORVA_INFO(
        "[session #{}][torvik3 #{}] {} SDF #{}: shape={}, transform={}, force={}, range={}, "
        "ease:={}{}, symmetry={}, blend={}",
        session_id, device_id, inserted ? "added" : "updated", stored.id, stored.shape,
        stored.transform, stored.force_scale, stored.range, stored.ease,
        stored.reverse_easing ? " (inv)" : "", stored.symmetry, stored.blend);
}

sdf_hfx_manager::set_result sdf_hfx_manager::set_no_lock(const session_ptr& session,
                                                         const view_ptr& view, sdf_hfx effect,
                                                         space s) {
    subscribe_no_lock(session);
    const auto session_id = session->id();
    const auto& device_id = view->device_id();
    if (effect.shape.parameters.n == glm::vec3(0.f)) {
        if (std::uint32_t suppressed = 0; pass_report(report::zero_normal, *session, suppressed))
            publish_invalid("n", "zero-length normal is invalid", "sdf_parameters", "n");
        return std::nullopt;
    }
    auto& arm = _effects[session_id][device_id];
    if (const auto limit = s_max_sdf_count.load();
        limit != 0 && !arm.contains(effect.id) && arm.size() >= limit)
        return refusal{device_id, 1, 0, arm.size() + 1, limit};
    prepare(session->devices.get<service::sessions::torvik3>(device_id), effect, s);
    auto key = effect.id;
    const auto [it, inserted] = arm.insert_or_assign(std::move(key), std::move(effect));
    if (inserted) hold_no_lock(session_id, device_id, arm);
    ++_revision;
    announce(session_id, device_id, it->second, inserted);
    return std::nullopt;
}

sdf_hfx_manager::set_result sdf_hfx_manager::set(const session_ptr& session,
                                                 const view_ptr& view,
                                                 std::vector<sdf_hfx> effects, space s) {
    const auto session_id = session->id();
    const auto& device_id = view->device_id();
    const auto sent = effects.size();
    // A later effect replaces an earlier one of the same id.
    device_sdf_map incoming;
    for (auto& effect : effects) {
        auto key = effect.id;
        incoming.insert_or_assign(std::move(key), std::move(effect));
    }
    if (const auto limit = s_max_sdf_count.load(); limit != 0 && incoming.size() > limit) {
        const refusal refused{device_id, sent, 0, incoming.size(), limit};
        report_refusal(*session, refused);
        return refused;
    }
    const auto held = session->devices.get<service::sessions::torvik3>(device_id);
    for (auto& [id, effect] : incoming) prepare(held, effect, s);
    const auto hold = session->hold_writes();
    if (!hold) return gone(device_id, sent);
    {
        std::lock_guard lock(_mutex);
        ++_revision;
        subscribe_no_lock(session);
        auto& arm = _effects[session_id][device_id];
        arm = std::move(incoming);
        hold_no_lock(session_id, device_id, arm);
        relist_no_lock(session_id);
    }
    KORVA_INFO("[session #{}][torvik3 #{}] sdf.set: replaced with {} SDF(s)", session_id,
               device_id, sent);
    return std::nullopt;
}

bool sdf_hfx_manager::update(const session_ptr& session, const view_ptr& view,
                             const sdf_hfx_patch& patch, space s) {
    const auto hold = session->hold_writes();
    if (!hold) return false;
    std::lock_guard lock(_mutex);
    ++_revision;
    update_no_lock(session, view, patch, s);
    relist_no_lock(session->id());
    return true;
}

bool sdf_hfx_manager::update(const session_ptr& session, const view_ptr& view,
                             std::span<const sdf_hfx_patch> patches, space s) {
    auto batch = begin_update(session->id(), view->device_id());
    for (const auto& patch : patches) batch.add(patch);
    return update(session, view, batch, s);
}

void sdf_hfx_manager::update_batch::add(const sdf_hfx_patch& patch) {
    if (held.contains(patch.id))
        kept.push_back(patch);
    else if (missing++ == 0)
        first_missing = patch.id;
}

sdf_hfx_manager::update_batch sdf_hfx_manager::begin_update(std::uint32_t session_id,
                                                            const std::string& device_id) const {
    update_batch batch;
    std::lock_guard lock(_mutex);
    const auto in_session = _effects.find(session_id);
    if (in_session == _effects.end()) {
        batch.missing_kind = report::update_session_missing;
        return batch;
    }
    const auto in_arm = in_session->second.find(device_id);
    if (in_arm == in_session->second.end()) {
        batch.missing_kind = report::update_device_missing;
        return batch;
    }
    batch.held.reserve(in_arm->second.size());
    for (const auto& [hfx_id, effect] : in_arm->second) batch.held.insert(hfx_id);
    return batch;
}

bool sdf_hfx_manager::update(const session_ptr& session, const view_ptr& view,
                             const update_batch& batch, space s) {
    const auto hold = session->hold_writes();
    if (!hold) return false;
    if (!batch.kept.empty()) {
        std::lock_guard lock(_mutex);
        ++_revision;
        // One removed since the look-up is reported by the update itself.
        for (const auto& patch : batch.kept) update_no_lock(session, view, patch, s);
        relist_no_lock(session->id());
    }
    if (batch.missing > 0)
        report_missing_update(*session, view->device_id(), batch.missing_kind,
                              batch.first_missing, batch.missing);
    return true;
}

void sdf_hfx_manager::report_missing_update(const service::sessions::session& session,
                                            const std::string& device_id, report kind,
                                            std::string_view hfx_id, std::size_t count) {
    std::uint32_t suppressed = 0;
    if (!core::log::is_enabled(core::log::severity::WARNING) ||
        !pass_report(kind, session, suppressed, count))
        return;
    const auto session_id = session.id();
    const std::string_view what = kind == report::update_session_missing  ? "session"
                                  : kind == report::update_device_missing ? "device"
                                                                          : "SDF";
    KORVA_WARNING("[session #{}][torvik3 #{}] sdf.update '{}': {} not found, no-op{}", session_id,
                  device_id, hfx_id, what, core::suppressed_suffix(suppressed));
}

void sdf_hfx_manager::update_no_lock(const session_ptr& session, const view_ptr& view,
                                     const sdf_hfx_patch& patch, space s) {
    const auto session_id = session->id();
    const auto& device_id = view->device_id();
    const auto missing = [&](report kind) {
        report_missing_update(*session, device_id, kind, patch.id, 1);
    };
    const auto in_session = _effects.find(session_id);
    if (in_session == _effects.end()) return missing(report::update_session_missing);
    const auto in_arm = in_session->second.find(device_id);
    if (in_arm == in_session->second.end()) return missing(report::update_device_missing);
    const auto found = in_arm->second.find(patch.id);
    if (found == in_arm->second.end()) return missing(report::update_effect_missing);
    auto& effect = found->second;

    const auto held = session->devices.get<service::sessions::torvik3>(device_id);
    if (patch.shape) {
        effect.shape = *patch.shape;
        effect.shape.parameters = sdf::primitives::merge_with_defaults(effect.shape);
        if (held) effect.shape = convert_shape_params(effect.shape, *held, s, space::workspace);
        effect.distance_fn =
            std::make_shared<const sdf::eval::sdf_function>(sdf::eval::make_sdf(effect.shape));
    }
    if (const auto& t = patch.transform) {
        // The given components are in `s`, the stored ones in the workspace:
        // overlay them in `s` so that neither is converted twice.
        const bool convert = held && s != space::workspace;
        auto merged = convert ? held->convert_transform(effect.transform, space::workspace, s,
                                                        conversion_scope::full)
                              : effect.transform;
        if (t->position) merged.position = *t->position;
        if (t->rotation) {
            const auto options = session->get_serial_options();
            merged.rotation = t->rotation->as_quat(options.euler.degrees, options.euler.order);
        }
        if (t->scale) merged.scale = *t->scale;
        effect.transform = convert ? held->convert_transform(merged, s, space::workspace,
                                                             conversion_scope::full)
                                   : merged;
    }
    effect.update_frame();
    if (patch.force_scale) effect.force_scale = *patch.force_scale;
    if (patch.range) effect.range = *patch.range;
    if (patch.ease) effect.ease = *patch.ease;
    if (patch.reverse_easing) effect.reverse_easing = *patch.reverse_easing;
    if (patch.symmetry) effect.symmetry = *patch.symmetry;
    if (patch.blend) effect.blend = *patch.blend;
    if (s_update_events_enabled.load())
        publish<sdf_hfx_updated_event_data>(session_id, device_id, patch.id);
}

bool sdf_hfx_manager::clear(std::uint32_t session_id, std::string device_id,
                            std::string hfx_id) {
    return clear_reported(session_id, session_id, std::move(device_id), std::move(hfx_id));
}

bool sdf_hfx_manager::clear(const service::sessions::session& session, std::string device_id,
                            std::string hfx_id) {
    return clear_reported(session, session.id(), std::move(device_id), std::move(hfx_id));
}

template <class Who>
bool sdf_hfx_manager::clear_reported(const Who& who, std::uint32_t session_id,
                                     std::string device_id, std::string hfx_id) {
    std::uint32_t suppressed = 0;
    if (core::log::is_enabled(core::log::severity::INFO) &&
        pass_report(report::removing, who, suppressed))
        KORVA_INFO("[session #{}][torvik3 #{}] removing SDF#{}{}", session_id, device_id, hfx_id,
                   core::suppressed_suffix(suppressed));
    // A log line and an invalid-value event, both behind one gate; their
    // texts are made only when it opens.
    const auto missing = [&](report kind, const auto& line, std::string field,
                             const auto& reason) {
        std::uint32_t held = 0;
        if (!pass_report(kind, who, held)) return false;
        KORVA_WARNING("{}{}", line(), core::suppressed_suffix(held));
        publish_invalid(std::move(field), reason(), "sdf_hfx_manager::clear", {});
        return false;
    };
    std::lock_guard lock(_mutex);
    ++_revision;
    const auto in_session = _effects.find(session_id);
    if (in_session == _effects.end()) {
        const auto text = [&] { return fmt::format("session #{} not found", session_id); };
        return missing(report::clear_session_missing, text, "session_id", text);
    }
    auto& arms = in_session->second;
    if (is_wildcard(device_id)) {
        for (const auto& [arm_id, effects] : arms) {
            publish_deleted(session_id, arm_id, effects);
            release_no_lock(session_id, arm_id);
        }
        arms.clear();
        relist_no_lock(session_id);
        KORVA_INFO("[session #{}] removed all SDF for this session", session_id);
        return true;
    }
    const auto in_arm = arms.find(device_id);
    if (in_arm == arms.end())
        return missing(
            report::clear_device_missing,
            [&] { return fmt::format("[session #{}] device #{} not found", session_id, device_id); },
            "device_id", [&] { return fmt::format("device #{} not found", device_id); });
    auto& effects = in_arm->second;
    if (is_wildcard(hfx_id)) {
        publish_deleted(session_id, device_id, effects);
        release_no_lock(session_id, device_id);
        effects.clear();
        relist_no_lock(session_id);
        KORVA_INFO("[session #{}][torvik3 #{}] removed all SDF for this device", session_id,
                   device_id);
        return true;
    }
    if (effects.erase(hfx_id) == 0)
        return missing(
            report::clear_effect_missing,
            [&] {
                return fmt::format("[session #{}][torvik3 #{}] SDF#{} not found", session_id,
                                   device_id, hfx_id);
            },
            "hfx_id", [&] { return fmt::format("sdf_hfx #{} not found", hfx_id); });
    hold_no_lock(session_id, device_id, effects);
    relist_no_lock(session_id);
    if (s_delete_events_enabled.load())
        publish<sdf_hfx_deleted_event_data>(session_id, device_id, hfx_id);
    KORVA_INFO("[session #{}][torvik3 #{}] removed SDF#{}", session_id, device_id, hfx_id);
    return true;
}

void sdf_hfx_manager::clear_all() {
    // Every session's effects are freed past both locks: the tick waits for
    // the swaps alone.
    all_sdf_map effects;
    session_map sessions;
    std::unordered_map<std::string, arm_holders> arms;
    std::map<std::uint32_t, held_session> listed;
    {
        std::lock_guard lock(_mutex);
        ++_revision;
        effects.swap(_effects);
        sessions.swap(_sessions);
        arms.swap(_arms);
        std::lock_guard listing(_listing_mutex);
        listed.swap(_listed);
    }
    KORVA_INFO("[session #{}] removed all SDF", "all");
}

bool sdf_hfx_manager::exists(std::uint32_t session_id, const std::string& device_id,
                             const std::string& hfx_id) const {
    std::lock_guard lock(_mutex);
    const auto in_session = _effects.find(session_id);
    if (in_session == _effects.end()) return false;
    const auto in_arm = in_session->second.find(device_id);
    return in_arm != in_session->second.end() && in_arm->second.contains(hfx_id);
}

sdf_hfx sdf_hfx_manager::get_effect(std::uint32_t session_id, const std::string& device_id,
                                    const std::string& hfx_id) const {
    std::lock_guard lock(_mutex);
    return _effects.at(session_id).at(device_id).at(hfx_id);
}

device_sdf_map sdf_hfx_manager::get_effects(std::uint32_t session_id,
                                            const std::string& device_id) const {
    const auto held = listed(session_id);
    if (!held) throw std::out_of_range("no SDF effects of the session");
    return held->effects->at(device_id);
}

session_sdf_map sdf_hfx_manager::get_effects(std::uint32_t session_id) const {
    const auto held = listed(session_id);
    if (!held) throw std::out_of_range("no SDF effects of the session");
    return *held->effects;
}

all_sdf_map sdf_hfx_manager::get_effects() const {
    all_sdf_map all;
    for (const auto& held : listed()) all.emplace(held.id, *held.effects);
    return all;
}

std::optional<session_sdf_map> sdf_hfx_manager::try_get_effects(std::uint32_t session_id) const {
    if (const auto held = listed(session_id)) return *held->effects;
    return std::nullopt;
}

void sdf_hfx_manager::relist_no_lock(std::uint32_t session_id) {
    held_session next;
    next.id = session_id;
    if (const auto it = _effects.find(session_id); it != _effects.end())
        next.effects = std::make_shared<const session_sdf_map>(it->second);
    if (const auto it = _sessions.find(session_id); it != _sessions.end())
        next.session = it->second;
    {
        std::lock_guard lock(_listing_mutex);
        if (next.effects)
            std::swap(_listed[session_id], next);
        else if (const auto it = _listed.find(session_id); it != _listed.end()) {
            std::swap(it->second, next);
            _listed.erase(it);
        }
    }
    // `next` holds the replaced map now: freed past the listings' lock.
}

std::optional<held_session> sdf_hfx_manager::listed(std::uint32_t session_id) const {
    std::lock_guard lock(_listing_mutex);
    if (const auto it = _listed.find(session_id); it != _listed.end()) return it->second;
    return std::nullopt;
}

std::vector<held_session> sdf_hfx_manager::listed() const {
    // Pointer copies a few at a time: thousands of sessions never hold up a
    // change (nor the tick waiting on it) for more than one step.
    constexpr std::size_t k_step = 64;
    std::vector<held_session> out;
    std::optional<std::uint32_t> last;
    for (bool more = true; more;) {
        std::lock_guard lock(_listing_mutex);
        if (out.empty()) out.reserve(_listed.size());
        auto it = last ? _listed.upper_bound(*last) : _listed.begin();
        for (std::size_t n = 0; n < k_step && it != _listed.end(); ++n, ++it)
            out.push_back(it->second);
        more = it != _listed.end();
        if (!out.empty()) last = out.back().id;
    }
    return out;
}

std::vector<held_session> sdf_hfx_manager::listed(
    const service::sessions::session_selector& selector) const {
    if (!selector.error.empty()) return {};
    if (!selector.all && selector.id != 0) {
        if (auto held = listed(selector.id)) return {std::move(*held)};
        return {};
    }
    return listed();
}

session_map sdf_hfx_manager::get_sessions() const {
    std::lock_guard lock(_mutex);
    return _sessions;
}

session_map sdf_hfx_manager::get_sessions(std::uint32_t session_id) const {
    std::lock_guard lock(_mutex);
    session_map one;
    if (const auto it = _sessions.find(session_id); it != _sessions.end()) one.insert(*it);
    return one;
}

sdf_hfx_manager::session_entry& sdf_hfx_manager::session_entry_no_lock(
    const service::sessions::session& session) {
    const auto id = session.id();
    if (const auto it = _session_entries.find(id); it != _session_entries.end()) return it->second;
    if (_session_entries.size() >= k_session_entries)
        std::erase_if(_session_entries, [](const auto& e) { return e.second.session.expired(); });
    auto& entry = _session_entries[id];
    entry.session = session.weak_from_this();
    return entry;
}

void sdf_hfx_manager::set_state_output_enabled(const service::sessions::session& session,
                                               bool enabled) {
    const auto hold = session.hold_writes();
    if (!hold) return;
    std::lock_guard lock(_listing_mutex);
    session_entry_no_lock(session).state_output = enabled;
}

bool sdf_hfx_manager::is_state_output_enabled(std::uint32_t session_id, bool fallback) const {
    std::lock_guard lock(_listing_mutex);
    const auto it = _session_entries.find(session_id);
    return it == _session_entries.end() ? fallback : it->second.state_output.value_or(fallback);
}

void sdf_hfx_manager::on_session_stop(const std::uint32_t& session_id) {
    {
        std::lock_guard lock(_mutex);
        ++_revision;
        if (const auto stopped = _effects.find(session_id); stopped != _effects.end()) {
            // Once, though its manager tells the stop again.
            KORVA_DEBUG("[session #{}] clearing SDF", session_id);
            for (const auto& [device_id, effects] : stopped->second)
                release_no_lock(session_id, device_id);
            _effects.erase(stopped);
        }
        _sessions.erase(session_id);
        relist_no_lock(session_id);
        std::lock_guard listing(_listing_mutex);
        _session_entries.erase(session_id);
    }
    _report_gates.forget(session_id);
    _refusal_gates.forget(session_id);
}

template <class Who>
bool sdf_hfx_manager::pass_report_of(report kind, const Who& who, std::uint32_t& suppressed,
                                     std::size_t calls) {
    const auto held = _report_gates.pass(
        who, kind, now_ms(), static_cast<std::uint32_t>(std::min<std::size_t>(calls, UINT32_MAX)));
    if (!held) return false;
    suppressed = *held;
    return true;
}

bool sdf_hfx_manager::pass_report(report kind, const service::sessions::session& session,
                                  std::uint32_t& suppressed, std::size_t calls) {
    return pass_report_of(kind, session, suppressed, calls);
}

bool sdf_hfx_manager::pass_report(report kind, std::uint32_t session_id,
                                  std::uint32_t& suppressed, std::size_t calls) {
    return pass_report_of(kind, session_id, suppressed, calls);
}

sdf_hfx_manager::kept_counts sdf_hfx_manager::kept_for_test() const {
    std::lock_guard lock(_listing_mutex);
    return {_report_gates.size(), _refusal_gates.size(), _session_entries.size()};
}

void sdf_hfx_manager::report_refusal(const service::sessions::session& session,
                                     const refusal& refused) {
    // The session's own answer carries every refusal. What all subscribers
    // and the log share, the event and its line, passes once a second per
    // session and arm, so a client repeating a refused set floods neither.
    const auto held = _refusal_gates.pass(session, refused.device_id, now_ms());
    if (!held) return;
    auto message = fmt::format("[session #{}][torvik3 #{}] {}{}", session.id(), refused.device_id,
                               refused.answer(), core::suppressed_suffix(*held));
    publish_invalid("objects", refused.text(), "sdf_hfx_manager::set", std::move(message));
}

void sdf_hfx_manager::keep_for_reply(const service::sessions::session& session,
                                     refusal refused) {
    const auto hold = session.hold_writes();
    if (!hold || refused.gone) return;
    std::lock_guard lock(_listing_mutex);
    auto& kept = session_entry_no_lock(session);
    if (const auto reply = session.replies_sent(); kept.reply != reply) {
        kept.reply = reply;
        kept.refused.clear();
    }
    std::erase_if(kept.refused, [&](const refusal& r) { return r.device_id == refused.device_id; });
    kept.refused.push_back(std::move(refused));
}

std::vector<sdf_hfx_manager::refusal> sdf_hfx_manager::refusals_for_reply(
    const service::sessions::session& session) const {
    std::lock_guard lock(_listing_mutex);
    const auto it = _session_entries.find(session.id());
    if (it == _session_entries.end() || it->second.reply != session.replies_sent()) return {};
    return it->second.refused;
}

}  // namespace korva::modules::sdf_hfx
