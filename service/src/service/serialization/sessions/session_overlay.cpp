#include "service/serialization/sessions/session_overlay.hpp"

#include <memory>
#include <type_traits>
#include <variant>

#include "core/log.hpp"
#include "service/events/event_gates.hpp"
#include "service/serialization/sessions/session_records.hpp"
#include "service/sessions/commands_processor.hpp"
#include "service/sessions/sarn_grip.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/torvik3.hpp"

namespace korva::serialization::sessions {

namespace {

using service::sessions::session;
using service::sessions::space;
using ::korva::devices::device_family;
using ::korva::devices::device_type;
using views_t = session::session_devices::lists;
using arm_view = service::sessions::torvik3;
using grip_view = service::sessions::sarn_grip;

constexpr auto out_space = space::application;

namespace t3 = ::korva::serialization::torvik3;
namespace sg = ::korva::serialization::sarn_grip;
namespace wsg = ::korva::serialization::wireless_sarn_grip;

template <class View>
View* find(const std::vector<std::shared_ptr<View>>& views, const std::string& id) {
    for (const auto& v : views)
        if (v->device_id() == id) return v.get();
    return nullptr;
}

// What one overlay run fixes from the options.
struct knobs {
    const serial_options& options;
    bool preview;
    bool experimental;
    bool nested;
    service::sessions::config_scope read_scope;  // which of a view's mounts an arm shows

    explicit knobs(const serial_options& o)
        : options(o),
          preview(o.preview.enabled),
          experimental(o.experimental.enabled),
          nested(o.preview.enabled && o.transform.nested_shape),
          read_scope(o.preview.enabled && o.mount.scope == mount_scope::device
                          ? service::sessions::config_scope::device
                          : service::sessions::config_scope::session) {}
};

void prepare(transform_patch& patch, const serial_options& options) {
    if (patch.rotation) patch.rotation->prepare_euler_output(options);
}

// The workspace members of any device state.
template <class State>
void place_workspace(State& state, transform_patch t, transform_patch v, const knobs& k) {
    if (!k.nested) {
        state.transform = std::move(t);
        state.transform_velocity = std::move(v);
        state.workspace.reset();
        return;
    }
    state.transform.reset();
    state.transform_velocity.reset();
    auto& w = state.workspace ? *state.workspace : state.workspace.emplace();
    w.transform = std::move(t);
    w.transform_velocity = std::move(v);
    w.pivot.reset();
}

template <class State>
void arm_state(State& state, const arm_view& view, const knobs& k) {
    auto t = transform_patch::from(view.get_workspace_transform(out_space), k.options.transform);
    prepare(t, k.options);
    auto v = transform_patch::from_velocity(view.get_workspace_transform_velocity(out_space),
                                            k.options.transform);
    place_workspace(state, std::move(t), std::move(v), k);
    if (k.nested && k.experimental)
        if (const auto pivot = view.get_workspace_pivot()) state.workspace->pivot = pivot_patch{*pivot};
    state.cursor_position = view.get_cursor_position(out_space);
    state.cursor_velocity = view.get_cursor_velocity(out_space);
    // The commanded values carry no motion lock: the view converts the
    // snapshot's own reading, which spares a copy of the arm's whole state.
    using service::sessions::conversion_scope;
    state.current_cursor_force = view.convert_vector(state.current_cursor_force, space::device,
                                                     out_space, conversion_scope::full);
    state.current_cursor_position = view.convert_point(state.current_cursor_position,
                                                       space::device, out_space,
                                                       conversion_scope::full);
}

commands::v3_1::body_orientation_trigger_mode wire_mode(
    service::commands::body_orientation_trigger_mode mode) noexcept {
    using in = service::commands::body_orientation_trigger_mode;
    using out = commands::v3_1::body_orientation_trigger_mode;
    switch (mode) {
        case in::freeze: return out::freeze;
        case in::inkwell: return out::inkwell;
        case in::continuous: return out::continuous;
    }
    return out::unknown;
}

void arm_config(t3::v3_1::config& c, const arm_view& view, const knobs& k) {
    c.preset = map_preset_name(view.get_preset_name());
    c.basis = view.get_basis();
    c.filters.force_gate.gain = view.get_force_gate_gain();

    auto patch = transform_patch::from(view.get_mount_transform(out_space, k.read_scope),
                                       k.options.transform);
    prepare(patch, k.options);
    auto& m = c.mount;
    m = {};
    if (k.preview)
        m.scope = k.read_scope == service::sessions::config_scope::device
                      ? commands::v3_1::config_scope::device
                      : commands::v3_1::config_scope::session;
    if (k.nested) {
        m.transform = std::move(patch);
    } else {
        m.position = patch.position;
        m.rotation = std::move(patch.rotation);
        m.scale = patch.scale;
    }
    if (k.experimental)
        if (const auto pivot = view.get_mount_pivot(out_space)) m.pivot = pivot_patch{*pivot};

    if (k.preview) {
        c.filters.force_scale = t3::v3_1::gain_filter{
            view.get_force_scale(service::sessions::config_scope::session)};
        auto& body = c.body_orientation ? *c.body_orientation : c.body_orientation.emplace();
        if (const auto mode = view.get_active_trigger_mode())
            body.trigger_mode = wire_mode(*mode);
        else
            body.trigger_mode.reset();
    } else {
        c.filters.force_scale.reset();
        c.body_orientation.reset();
    }
}

// The grip members every grip record shares.
template <class State>
void grip_state(State& state, grip_view& view, const knobs& k) {
    const auto& shape = k.options.transform;
    auto t = transform_patch::rotation_only(view.get_workspace_transform(out_space).rotation, shape);
    prepare(t, k.options);
    auto v = transform_patch::rotation_only(
        view.get_workspace_transform_velocity(out_space).rotation, shape);
    place_workspace(state, std::move(t), std::move(v), k);
    state.orientation = quaternion::from(view.get_cursor_orientation(out_space));
    state.orientation.prepare_euler_output(k.options);
}

template <class Config>
void grip_config(Config& c, const grip_view& view, const knobs& k) {
    c.preset = map_preset_name(view.get_preset_name());
    c.basis = view.get_basis();
    c.mount = transform_patch::rotation_only(
        view.get_mount_transform(out_space, service::sessions::config_scope::session).rotation,
        k.options.transform);
    prepare(c.mount, k.options);
}

// The session's input mask over the buttons a record shows.
void mask(sg::v3_1::state& s, std::uint8_t bits) {
    if (bits & 0x08) s.button = false;
}
void mask(wsg::v3_1::state& s, std::uint8_t bits) {
    if (bits) detail::apply_button_mask(bits, s);
}
void mask(ossery::state& s, std::uint8_t bits) {
    if (bits) detail::apply_button_mask(bits, s);
}
void mask(tamo::state&, std::uint8_t) {}

template <class R>
constexpr bool is_full = requires(R r) { r.config; };

template <class R>
void contribute(const session& s, device_family family, R& r) {
    for (auto* p : service::command_processor::serialization_plugins()) {
        if (!p) continue;
        if constexpr (is_full<R>)
            p->contribute_device_full_payload(s, family, r.device_id, r.state.extra,
                                              r.status.extra, r.config.extra);
        else
            p->contribute_device_streaming_payload(s, family, r.device_id, r.state.extra,
                                                   r.status.extra);
    }
}

// True when the record stays.
template <class R>
bool overlay_arm(const session& s, const views_t& views, R& r, const knobs& k) {
    const auto* view = find(views.arms, r.device_id);
    if (!view) {
        // Every arm model is logged as the one family name.
        log_unregistered_device(s, device_type::torvik3, r.device_id);
        return false;
    }
    if constexpr (is_full<R>) arm_config(r.config, *view, k);
    arm_state(r.state, *view, k);
    contribute(s, device_family::torvik, r);
    return true;
}

template <class R>
bool overlay_grip(const session& s, const views_t& views, R& r, device_type type,
                  const knobs& k) {
    auto* view = find(views.grips, r.device_id);
    if (!view) {
        log_unregistered_device(s, type, r.device_id);
        return false;
    }
    if constexpr (is_full<R>) grip_config(r.config, *view, k);
    grip_state(r.state, *view, k);
    mask(r.state, view->input_mask.load(std::memory_order_relaxed));
    contribute(s, device_family::sarn_grip, r);
    return true;
}

template <class... R>
bool overlay_grip(const session& s, const views_t& views, std::variant<R...>& v, device_type type,
                  const knobs& k) {
    return std::visit([&](auto& r) { return overlay_grip(s, views, r, type, k); }, v);
}

// Keeps the records `keep` says stay, in their order; the number removed.
template <class List, class Keep>
std::size_t compact(List& list, Keep keep) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!keep(list[i])) continue;
        if (kept != i) list[kept] = std::move(list[i]);
        ++kept;
    }
    const std::size_t removed = list.size() - kept;
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
    return removed;
}

template <class All>
void overlay_devices(const session& s, All& all, const serial_options& options) {
    const knobs k(options);
    const auto views = s.devices.snapshot();
    compact(all.torvik3, [&](auto& r) { return overlay_arm(s, *views, r, k); });
    compact(all.sarn_grip,
            [&](auto& r) { return overlay_grip(s, *views, r, device_type::sarn_grip, k); });
    compact(all.wireless_sarn_grip, [&](auto& r) {
        return overlay_grip(s, *views, r, device_type::wireless_sarn_grip, k);
    });
    if (!all.custom_sarn_grip) return;
    const auto removed = compact(*all.custom_sarn_grip, [&](auto& r) {
        return overlay_grip(s, *views, r, device_type::custom_sarn_grip, k);
    });
    // The grouped layout leaves the key out when no grip goes there; the
    // legacy layout always writes it.
    if (removed > 0 && all.custom_sarn_grip->empty() && devices::v3_1::grouped_layout(options))
        all.custom_sarn_grip.reset();
}

// Drops the entries `keep` refuses, in place.
template <class Map, class Keep>
void keep_if(Map& map, Keep keep) {
    for (auto it = map.begin(); it != map.end();)
        it = keep(it->first, it->second) ? std::next(it) : map.erase(it);
}

}  // namespace

void to_serializable(const session& s, devices::v3_1::all& all, const serial_options& options) {
    all.session_id = s.id();
    to_serializable(s, all.session, options);
    overlay_devices(s, all, options);
}

void to_serializable(const session& s, devices::v3_1::all_streaming& all,
                     const serial_options& options) {
    all.session_id = s.id();
    to_serializable(s, all.session);
    overlay_devices(s, all, options);
}

void to_serializable(const session& s, devices::v3_0::all& all) {
    all.session_id = s.id();
    const auto views = s.devices.snapshot();
    keep_if(all.torvik3, [&](const std::string& id, auto& r) {
        const auto* view = find(views->arms, id);
        if (!view) {
            log_unregistered_device(s, device_type::torvik3, id);
            return false;
        }
        r.state.cursor_position = view->get_cursor_position(out_space);
        r.state.cursor_velocity = view->get_cursor_velocity(out_space);
        return true;
    });
    const auto grips = [&](auto& map, device_type type) {
        keep_if(map, [&](const std::string& id, auto& r) {
            auto* view = find(views->grips, id);
            if (!view) {
                log_unregistered_device(s, type, id);
                return false;
            }
            r.orientation = view->get_cursor_orientation(out_space);
            return true;
        });
    };
    grips(all.sarn_grip, device_type::sarn_grip);
    grips(all.wireless_sarn_grip, device_type::wireless_sarn_grip);
}

void log_unregistered_device(const session& s, device_type type, const std::string& device_id) {
    log_unregistered_device_at(service::events::gate_now_ms(), s, type, device_id);
}

void log_unregistered_device_at(std::uint64_t now_ms, const session& s, device_type type,
                                const std::string& device_id) {
    using service::sessions::unregistered_miss;
    // Classified whatever the log level, so the counts stay right.
    std::uint32_t count = 0;
    switch (s.classify_unregistered_miss_at(now_ms, type, device_id, count)) {
        case unregistered_miss::first:
            KORVA_DEBUG("[session #{}][{} #{}] not registered in session yet, omitted from replies",
                        s.id(), device_type_name(type), device_id);
            break;
        case unregistered_miss::reminder:
            KORVA_WARNING(
                "[session #{}][{} #{}] still not registered in session after {}s, omitted from "
                "replies (x{} in {}s)",
                s.id(), device_type_name(type), device_id, 10, count + 1, 10);
            break;
        case unregistered_miss::suppressed: break;
    }
}

}  // namespace korva::serialization::sessions
