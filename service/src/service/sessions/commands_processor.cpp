#include "service/sessions/commands_processor.hpp"

#include <algorithm>
#include <utility>

#include "core/lasting.hpp"
#include "core/log.hpp"
#include "core/setting_binding.hpp"
#include "service/engine/engine.hpp"
#include "service/events/event_gates.hpp"
#include "service/sessions/session.hpp"
#include "service/settings/setting_defs.hpp"

namespace korva::service {

namespace {

using commands::extra_command;
using commands::per_device;
using commands::sarn_grip_command;
using commands::sarn_grip_command_type;
using commands::session_command;
using commands::session_command_type;
using commands::system_commands;
using commands::torvik_command;
using commands::torvik_command_type;
using commands::wireless_sarn_grip_command;
using commands::wireless_sarn_grip_command_type;
using devices::device_family;

std::vector<command_preprocessor_plugin*>& preprocessors() {
    static core::lasting<std::vector<command_preprocessor_plugin*>> list;
    return *list;
}
std::vector<command_handler_plugin*>& handlers() {
    static core::lasting<std::vector<command_handler_plugin*>> list;
    return *list;
}
std::vector<serialization_plugin*>& serializers() {
    static core::lasting<std::vector<serialization_plugin*>> list;
    return *list;
}

const bool s_registered = [] {
    // Made while the library loads, the lists outlive everything made later
    // (an engine held in a static, say), whose modules leave them on destruction.
    preprocessors();
    handlers();
    serializers();
    core::bind_setting(settings::setting_def_of("rate/websocket/zoh_window_ms"),
                       s_probe_control_threshold_ms);
    core::settings::register_setting_alias("session/commands/zoh_window_ms",
                                           "rate/websocket/zoh_window_ms", 0);
    return true;
}();

// The events' steady clock, so a step of the wall clock can neither keep a
// stopped client's force alive nor cut a live one short.
std::int64_t now_ns() noexcept {
    return static_cast<std::int64_t>(events::gate_now_ms()) * 1'000'000;
}

template <class T>
void remove_all(std::vector<T*>& list, T* plugin) {
    list.erase(std::remove(list.begin(), list.end(), plugin), list.end());
}

bool executes(const commands::command& c) noexcept { return (c.flags & commands::no_execute) == 0; }

bool is_control(torvik_command_type t) noexcept {
    return t == torvik_command_type::set_cursor_position ||
           t == torvik_command_type::set_cursor_force ||
           t == torvik_command_type::set_angular_position ||
           t == torvik_command_type::set_angular_torques;
}

bool is_probe(const torvik_command& c) noexcept {
    return c.type == torvik_command_type::probe_position;
}
bool is_probe(const sarn_grip_command& c) noexcept {
    return c.type == sarn_grip_command_type::probe_orientation;
}
bool is_probe(const wireless_sarn_grip_command& c) noexcept {
    return c.type == wireless_sarn_grip_command_type::probe_orientation;
}

// The type a held control command gives way to as well as its own.
torvik_command_type partner_of(torvik_command_type t) noexcept {
    switch (t) {
    case torvik_command_type::set_cursor_position: return torvik_command_type::set_cursor_force;
    case torvik_command_type::set_cursor_force: return torvik_command_type::set_cursor_position;
    case torvik_command_type::set_angular_position:
        return torvik_command_type::set_angular_torques;
    case torvik_command_type::set_angular_torques:
        return torvik_command_type::set_angular_position;
    default: return t;
    }
}

template <class T>
bool any_entry(const per_device<T>& map) noexcept {
    return std::any_of(map.begin(), map.end(), [](const auto& e) { return !e.second.empty(); });
}

// Removes matching commands from every device list; true when one of them
// would have been applied.
template <class T, class Pred>
bool remove_from_lists(per_device<T>& map, Pred pred) noexcept {
    bool executable = false;
    for (auto& [id, list] : map) {
        const auto end = std::remove_if(list.begin(), list.end(), [&](const T& c) {
            if (!pred(c)) return false;
            executable = executable || executes(c);
            return true;
        });
        list.erase(end, list.end());
    }
    return executable;
}

// Each device command goes to the half its class names; both halves get an
// entry for every device of the source. An empty list names no device: a
// recycled batch keeps such entries for the devices of earlier messages.
template <class T>
void split_lists(per_device<T>& source, per_device<T>& oneshot, per_device<T>& replayable) {
    for (auto& [id, list] : source) {
        if (list.empty()) continue;
        auto& once = oneshot[id];
        auto& held = replayable[id];
        for (auto& c : list) (command_processor::should_zoh(c) ? held : once).push_back(std::move(c));
    }
}

void split_extra_lists(device_family family, per_device<extra_command>& source,
                       per_device<extra_command>& oneshot, per_device<extra_command>& replayable) {
    for (auto& [id, list] : source) {
        if (list.empty()) continue;
        auto& once = oneshot[id];
        auto& held = replayable[id];
        for (auto& c : list)
            (command_processor::should_zoh(family, c) ? held : once).push_back(std::move(c));
    }
}

// Whether an incoming command ends the hold of a held one: the same type,
// and for arm control the partner type as well.
template <class T>
bool displaces(const T& incoming, const T& held) noexcept {
    return held.type == incoming.type;
}
bool displaces(const torvik_command& incoming, const torvik_command& held) noexcept {
    return held.type == incoming.type || held.type == partner_of(incoming.type);
}

// Each incoming command replaces what it displaces, keeping arrival order.
template <class T>
void merge_by_type(std::vector<T>& held, const std::vector<T>& incoming) {
    for (const auto& c : incoming) {
        held.erase(std::remove_if(held.begin(), held.end(),
                                  [&](const T& h) { return displaces(c, h); }),
                   held.end());
        held.push_back(c);
    }
}

// An empty incoming list names a device without holding anything for it:
// it creates no entry.
template <class T>
void merge_device_lists(per_device<T>& held, const per_device<T>& incoming) {
    for (const auto& [id, list] : incoming)
        if (!list.empty()) merge_by_type(held[id], list);
}

void append_lists(per_device<extra_command>& held, const per_device<extra_command>& incoming) {
    for (const auto& [id, list] : incoming) {
        if (list.empty()) continue;
        auto& into = held[id];
        into.insert(into.end(), list.begin(), list.end());
    }
}

template <class T>
void erase_empty(per_device<T>& map) {
    std::erase_if(map, [](const auto& e) { return e.second.empty(); });
}

// What the tick stripped leaves no empty entry behind.
void erase_empty_entries(system_commands& held) {
    erase_empty(held.torvik_commands);
    erase_empty(held.sarn_grip_commands);
    erase_empty(held.wireless_sarn_grip_commands);
    erase_empty(held.torvik_extra_commands);
    erase_empty(held.sarn_grip_extra_commands);
    erase_empty(held.wireless_sarn_grip_extra_commands);
    erase_empty(held.torvik_configures);
    erase_empty(held.sarn_grip_configures);
    erase_empty(held.wireless_sarn_grip_configures);
}

template <class T>
std::size_t count_listed(const per_device<T>& map) noexcept {
    std::size_t n = 0;
    for (const auto& [id, list] : map) n += list.size();
    return n;
}

// Commands and module entries, counted one each.
std::size_t command_count(const system_commands& b) noexcept {
    return b.session_commands.size() + b.session_extra_commands.size() +
           count_listed(b.torvik_commands) + count_listed(b.sarn_grip_commands) +
           count_listed(b.wireless_sarn_grip_commands) + count_listed(b.torvik_extra_commands) +
           count_listed(b.sarn_grip_extra_commands) +
           count_listed(b.wireless_sarn_grip_extra_commands) +
           count_listed(b.torvik_configures) + count_listed(b.sarn_grip_configures) +
           count_listed(b.wireless_sarn_grip_configures);
}

// The slot's content without its timestamp or ids.
void merge_commands(system_commands& held, const system_commands& batch) {
    merge_device_lists(held.torvik_commands, batch.torvik_commands);
    merge_device_lists(held.sarn_grip_commands, batch.sarn_grip_commands);
    merge_device_lists(held.wireless_sarn_grip_commands, batch.wireless_sarn_grip_commands);
    merge_by_type(held.session_commands, batch.session_commands);
    held.session_extra_commands.insert(held.session_extra_commands.end(),
                                       batch.session_extra_commands.begin(),
                                       batch.session_extra_commands.end());
    append_lists(held.torvik_extra_commands, batch.torvik_extra_commands);
    append_lists(held.sarn_grip_extra_commands, batch.sarn_grip_extra_commands);
    append_lists(held.wireless_sarn_grip_extra_commands, batch.wireless_sarn_grip_extra_commands);
    append_lists(held.torvik_configures, batch.torvik_configures);
    append_lists(held.sarn_grip_configures, batch.sarn_grip_configures);
    append_lists(held.wireless_sarn_grip_configures, batch.wireless_sarn_grip_configures);
}

// Copy assignment that keeps the target's containers: once the replay copy
// has seen a slot's devices, copying the slot again allocates nothing.
// True when `to` lost or gained a device entry.
template <class T>
bool assign_reusing(per_device<T>& to, const per_device<T>& from) {
    bool entries_changed = false;
    for (auto it = to.begin(); it != to.end();) {
        if (from.find(it->first) == from.end()) {
            it = to.erase(it);
            entries_changed = true;
        } else {
            ++it;
        }
    }
    for (const auto& [id, list] : from) {
        auto it = to.find(id);
        if (it == to.end()) {
            it = to.try_emplace(id).first;
            entries_changed = true;
        }
        it->second = list;
    }
    return entries_changed;
}

// True when the arm entries changed: what was found for them no longer lines up.
bool assign_reusing(system_commands& to, const system_commands& from) {
    to.session_id = from.session_id;
    to.origin_session_id = from.origin_session_id;
    to.session_commands = from.session_commands;
    to.session_extra_commands = from.session_extra_commands;
    assign_reusing(to.torvik_configures, from.torvik_configures);
    assign_reusing(to.sarn_grip_configures, from.sarn_grip_configures);
    assign_reusing(to.wireless_sarn_grip_configures, from.wireless_sarn_grip_configures);
    const bool arms_changed = assign_reusing(to.torvik_commands, from.torvik_commands);
    assign_reusing(to.torvik_extra_commands, from.torvik_extra_commands);
    assign_reusing(to.sarn_grip_commands, from.sarn_grip_commands);
    assign_reusing(to.sarn_grip_extra_commands, from.sarn_grip_extra_commands);
    assign_reusing(to.wireless_sarn_grip_commands, from.wireless_sarn_grip_commands);
    assign_reusing(to.wireless_sarn_grip_extra_commands, from.wireless_sarn_grip_extra_commands);
    return arms_changed;
}

// False when the session stopped being alive: the rest of the batch is dropped.
template <class T>
bool apply_device_lists(sessions::session& session, const per_device<T>& map) {
    for (const auto& [id, list] : map) {
        for (const auto& c : list) {
            if (!session.is_alive()) return false;
            if (executes(c)) session._process_command_locked(id, c);
        }
    }
    return true;
}

// The same for the arms of a held batch, with what the replay found for each
// entry kept in `held`, entry by entry in the map's order.
bool apply_held_arms(sessions::session& session, const per_device<torvik_command>& map,
                     std::vector<sessions::held_arm>& held, std::uint64_t now_ms) {
    if (held.size() != map.size()) held.assign(map.size(), {});
    std::size_t i = 0;
    for (const auto& [id, list] : map) {
        auto& arm = held[i++];
        for (const auto& c : list) {
            if (!session.is_alive()) return false;
            if (executes(c)) session._process_held_command_locked(arm, id, c, now_ms);
        }
    }
    return true;
}

// The type and marks of every command and the size of every list: what the
// preprocessors change when they take a held command over.
std::uint64_t marks_of(const system_commands& b) noexcept {
    std::uint64_t h = 14695981039346656037ull;
    const auto mix = [&h](std::uint64_t v) { h = (h ^ v) * 1099511628211ull; };
    const auto commands = [&](const auto& list) {
        mix(list.size());
        for (const auto& c : list)
            mix((std::uint64_t{c.flags} << 32) | static_cast<std::uint32_t>(c.type));
    };
    const auto lists = [&](const auto& map) {
        mix(map.size());
        for (const auto& [id, list] : map) commands(list);
    };
    const auto entries = [&](const auto& map) {
        mix(map.size());
        for (const auto& [id, list] : map) mix(list.size());
    };
    lists(b.torvik_commands);
    lists(b.sarn_grip_commands);
    lists(b.wireless_sarn_grip_commands);
    commands(b.session_commands);
    mix(b.session_extra_commands.size());
    entries(b.torvik_configures);
    entries(b.sarn_grip_configures);
    entries(b.wireless_sarn_grip_configures);
    entries(b.torvik_extra_commands);
    entries(b.sarn_grip_extra_commands);
    entries(b.wireless_sarn_grip_extra_commands);
    return h;
}

bool holds_control(const system_commands& b) noexcept {
    for (const auto& [id, list] : b.torvik_commands)
        for (const auto& c : list)
            if (is_control(c.type)) return true;
    return false;
}

bool holds_probe(const system_commands& b) noexcept {
    const auto any = [](const auto& map) {
        for (const auto& [id, list] : map)
            for (const auto& c : list)
                if (is_probe(c)) return true;
        return false;
    };
    return any(b.torvik_commands) || any(b.sarn_grip_commands) ||
           any(b.wireless_sarn_grip_commands);
}

// Whether a probe was taken out.
bool strip_probes(system_commands& batch) noexcept {
    const auto before = command_count(batch);
    command_processor::strip_probe_commands(batch);
    return command_count(batch) != before;
}

template <class Accepts, class Handle>
void hand_to_handlers(device_family family, const per_device<extra_command>& map,
                      Accepts accepts, Handle handle) {
    const auto& list = handlers();
    for (const auto& [id, entries] : map) {
        for (const auto& e : entries) {
            int code = 0;
            for (auto* h : list) {
                if (accepts(*h, family, e.name, code)) {
                    handle(*h, family, id, code, e.payload);
                    break;
                }
            }
        }
    }
}

}  // namespace

// Defaults: a plug-in overrides only what it needs.
void command_preprocessor_plugin::preprocess_commands(const std::shared_ptr<sessions::session>&,
                                                      commands::system_commands&) {}
bool command_handler_plugin::can_handle_command(device_family, std::string_view, int&) {
    return false;
}
void command_handler_plugin::handle_command(const std::shared_ptr<sessions::session>&,
                                            device_family, std::string_view, int,
                                            std::string_view) {}
bool command_handler_plugin::can_handle_configure(device_family, std::string_view, int&) {
    return false;
}
void command_handler_plugin::handle_configure(const std::shared_ptr<sessions::session>&,
                                              device_family, std::string_view, int,
                                              std::string_view) {}
bool command_handler_plugin::default_zoh(device_family, std::string_view) const { return false; }
void serialization_plugin::contribute_session_full_payload(const sessions::session&, extra_map&,
                                                           extra_map&, extra_map&) {}
void serialization_plugin::contribute_session_streaming_payload(const sessions::session&,
                                                                extra_map&, extra_map&) {}
void serialization_plugin::contribute_device_full_payload(const sessions::session&, device_family,
                                                          std::string_view, extra_map&,
                                                          extra_map&, extra_map&) {}
void serialization_plugin::contribute_device_streaming_payload(const sessions::session&,
                                                               device_family, std::string_view,
                                                               extra_map&, extra_map&) {}

void command_processor::add_command_preprocessor_plugin(command_preprocessor_plugin* plugin) {
    preprocessors().push_back(plugin);
}
void command_processor::remove_command_preprocessor_plugin(command_preprocessor_plugin* plugin) {
    remove_all(preprocessors(), plugin);
}
void command_processor::add_command_handler_plugin(command_handler_plugin* plugin) {
    handlers().push_back(plugin);
}
void command_processor::remove_command_handler_plugin(command_handler_plugin* plugin) {
    remove_all(handlers(), plugin);
}
void command_processor::add_serialization_plugin(serialization_plugin* plugin) {
    serializers().push_back(plugin);
}
void command_processor::remove_serialization_plugin(serialization_plugin* plugin) {
    remove_all(serializers(), plugin);
}
const std::vector<serialization_plugin*>& command_processor::serialization_plugins() noexcept {
    return serializers();
}

command_processor::batch_flags command_processor::classify(const system_commands& batch) noexcept {
    batch_flags f;
    for (const auto& [id, list] : batch.torvik_commands) {
        for (const auto& c : list) {
            if (!executes(c)) continue;
            if (is_probe(c))
                f.has_probe = true;
            else if (is_control(c.type))
                f.has_control = true;
            else
                f.has_other = true;
        }
    }
    const auto grips = [&f](const auto& map) {
        for (const auto& [id, list] : map) {
            for (const auto& c : list) {
                if (!executes(c)) continue;
                (is_probe(c) ? f.has_probe : f.has_other) = true;
            }
        }
    };
    grips(batch.sarn_grip_commands);
    grips(batch.wireless_sarn_grip_commands);
    for (const auto& c : batch.session_commands) {
        f.has_other = true;
        if (c.type == session_command_type::force_render_full_state) f.full_state_requested = true;
    }
    if (!batch.session_extra_commands.empty() || any_entry(batch.torvik_configures) ||
        any_entry(batch.sarn_grip_configures) || any_entry(batch.wireless_sarn_grip_configures) ||
        any_entry(batch.torvik_extra_commands) || any_entry(batch.sarn_grip_extra_commands) ||
        any_entry(batch.wireless_sarn_grip_extra_commands))
        f.has_other = true;
    return f;
}

void command_processor::strip_control_commands(system_commands& batch) noexcept {
    remove_from_lists(batch.torvik_commands,
                      [](const torvik_command& c) { return is_control(c.type); });
}

void command_processor::strip_probe_commands(system_commands& batch) noexcept {
    const auto probe = [](const auto& c) { return is_probe(c); };
    remove_from_lists(batch.torvik_commands, probe);
    remove_from_lists(batch.sarn_grip_commands, probe);
    remove_from_lists(batch.wireless_sarn_grip_commands, probe);
}

command_processor::batch_flags command_processor::strip_cross_session_commands(
    system_commands& batch, std::string_view sender_profile,
    std::string_view target_profile) noexcept {
    if (batch.session_id == batch.origin_session_id) return classify(batch);
    const bool same_profile = sender_profile == target_profile;
    bool dropped = remove_from_lists(batch.torvik_commands, [&](const torvik_command& c) {
        if (is_control(c.type)) return true;
        return !same_profile && (c.type == torvik_command_type::configure_force_scale ||
                                 c.type == torvik_command_type::configure_force_gate);
    });
    const auto profiles = std::erase_if(batch.session_commands, [](const session_command& c) {
        return c.type == session_command_type::configure_profile && executes(c);
    });
    dropped = dropped || profiles > 0;
    auto flags = classify(batch);
    flags.cross_dropped = dropped;
    return flags;
}

void command_processor::process_commands(const session_ptr& session, system_commands& batch) {
    apply(session, batch, nullptr, 0);
}

void command_processor::apply(const session_ptr& session, system_commands& batch,
                              std::vector<sessions::held_arm>* held, std::uint64_t now_ms) {
    if (!session || !_context.client_commands_enabled.load()) return;
    for (auto* p : preprocessors()) p->preprocess_commands(session, batch);
    for (const auto& c : batch.session_commands) session->process_command(c);

    if (any_entry(batch.torvik_commands) || any_entry(batch.sarn_grip_commands) ||
        any_entry(batch.wireless_sarn_grip_commands)) {
        // Device commands reach the arms (and their drive locks) only while
        // the session's writes last: the stop's cleanup comes after them.
        // The modules' entries below take holds of their own.
        const auto hold = session->hold_writes();
        if (!hold) return;
        std::lock_guard lock(session->mutex());
        const bool arms = held ? apply_held_arms(*session, batch.torvik_commands, *held, now_ms)
                               : apply_device_lists(*session, batch.torvik_commands);
        if (!arms || !apply_device_lists(*session, batch.sarn_grip_commands) ||
            !apply_device_lists(*session, batch.wireless_sarn_grip_commands))
            return;
    }

    if (handlers().empty()) return;
    const auto configure = [&](device_family family, const per_device<extra_command>& map) {
        if (map.empty()) return;
        hand_to_handlers(
            family, map,
            [](command_handler_plugin& h, device_family f, std::string_view name, int& code) {
                return h.can_handle_configure(f, name, code);
            },
            [&](command_handler_plugin& h, device_family f, std::string_view id, int code,
                std::string_view payload) { h.handle_configure(session, f, id, code, payload); });
    };
    const auto command = [&](device_family family, const per_device<extra_command>& map) {
        if (map.empty()) return;
        hand_to_handlers(
            family, map,
            [](command_handler_plugin& h, device_family f, std::string_view name, int& code) {
                return h.can_handle_command(f, name, code);
            },
            [&](command_handler_plugin& h, device_family f, std::string_view id, int code,
                std::string_view payload) { h.handle_command(session, f, id, code, payload); });
    };
    configure(device_family::torvik, batch.torvik_configures);
    configure(device_family::sarn_grip, batch.sarn_grip_configures);
    configure(device_family::sarn_grip, batch.wireless_sarn_grip_configures);
    command(device_family::torvik, batch.torvik_extra_commands);
    command(device_family::sarn_grip, batch.sarn_grip_extra_commands);
    command(device_family::sarn_grip, batch.wireless_sarn_grip_extra_commands);
}

void command_processor::process_oneshot_commands(const session_ptr& session,
                                                 system_commands& batch) {
    process_commands(session, batch);
}

bool command_processor::should_zoh(const torvik_command& c) noexcept {
    return is_control(c.type) || is_probe(c);
}
bool command_processor::should_zoh(const session_command&) noexcept { return false; }
bool command_processor::should_zoh(const sarn_grip_command& c) noexcept { return is_probe(c); }
bool command_processor::should_zoh(const wireless_sarn_grip_command& c) noexcept {
    return is_probe(c);
}
bool command_processor::should_zoh(device_family family, const extra_command& c) {
    return std::any_of(handlers().begin(), handlers().end(),
                       [&](const command_handler_plugin* h) { return h->default_zoh(family, c.name); });
}

void command_processor::split_oneshot_and_replayable(system_commands& source,
                                                     system_commands& oneshot,
                                                     system_commands& replayable) {
    oneshot = system_commands{};
    replayable = system_commands{};
    oneshot.session_id = replayable.session_id = source.session_id;
    oneshot.origin_session_id = replayable.origin_session_id = source.origin_session_id;

    oneshot.session_extra_commands = std::move(source.session_extra_commands);
    oneshot.torvik_configures = std::move(source.torvik_configures);
    oneshot.sarn_grip_configures = std::move(source.sarn_grip_configures);
    oneshot.wireless_sarn_grip_configures = std::move(source.wireless_sarn_grip_configures);
    for (auto& c : source.session_commands)
        (should_zoh(c) ? replayable : oneshot).session_commands.push_back(std::move(c));

    split_lists(source.torvik_commands, oneshot.torvik_commands, replayable.torvik_commands);
    split_lists(source.sarn_grip_commands, oneshot.sarn_grip_commands,
                replayable.sarn_grip_commands);
    split_lists(source.wireless_sarn_grip_commands, oneshot.wireless_sarn_grip_commands,
                replayable.wireless_sarn_grip_commands);
    split_extra_lists(device_family::torvik, source.torvik_extra_commands,
                      oneshot.torvik_extra_commands, replayable.torvik_extra_commands);
    split_extra_lists(device_family::sarn_grip, source.sarn_grip_extra_commands,
                      oneshot.sarn_grip_extra_commands, replayable.sarn_grip_extra_commands);
    split_extra_lists(device_family::sarn_grip, source.wireless_sarn_grip_extra_commands,
                      oneshot.wireless_sarn_grip_extra_commands,
                      replayable.wireless_sarn_grip_extra_commands);

    const auto target = source.session_id;
    const auto origin = source.origin_session_id;
    source = system_commands{};
    source.session_id = target;
    source.origin_session_id = origin;
}

command_processor::batch_flags command_processor::enqueue_commands(const buffer_ptr& buffer,
                                                                   system_commands& batch,
                                                                   batch_flags flags) {
    const bool own_session = batch.origin_session_id == batch.session_id;
    if (flags.has_control && !own_session) {
        strip_control_commands(batch);
        flags.has_control = false;
        flags.cross_dropped = true;
    }
    std::unique_lock lock(buffer->mutex, std::defer_lock);
    if (flags.has_probe) {
        if (flags.has_control) {
            strip_probe_commands(batch);
            flags.has_probe = false;
            flags.probes_dropped = true;
        } else {
            lock.lock();
            if (has_recent_control(buffer->slot)) {
                strip_probe_commands(batch);
                flags.has_probe = false;
                flags.probes_dropped = true;
            }
        }
    }
    // Empty although its flags say otherwise: what it held was for devices
    // the session does not hold, and it must not renew the hold.
    if ((flags.has_probe || flags.has_control || flags.has_other) && !batch.empty()) {
        if (!lock.owns_lock()) lock.lock();
        auto& slot = buffer->slot;
        if (command_count(slot.commands) + command_count(batch) > k_slot_capacity) {
            if (const auto refused = slot.full_report.pass(events::gate_now_ms()))
                KORVA_WARNING("[session #{}] hold buffer full ({} commands): {} batch(es) refused",
                              batch.session_id, k_slot_capacity, *refused + 1);
            return flags;
        }
        _merge_locked(slot, batch);
    }
    return flags;
}

command_processor::batch_flags command_processor::enqueue_commands(const buffer_ptr& buffer,
                                                                   system_commands& batch) {
    return enqueue_commands(buffer, batch, classify(batch));
}

void command_processor::merge_incoming(const buffer_ptr& buffer, system_commands& batch) {
    std::lock_guard lock(buffer->mutex);
    _merge_locked(buffer->slot, batch);
}

void command_processor::_merge_locked(struct session_command_buffer::slot& slot,
                                      const system_commands& batch) {
    const auto now = now_ns();
    // Another session's probe or module entry must not keep this client's
    // force on the arm after its client went silent.
    if (batch.origin_session_id == batch.session_id) slot.last_update = now;
    slot.last_merge = now;
    slot.commands.session_id = batch.session_id;
    slot.commands.origin_session_id = batch.origin_session_id;
    merge_commands(slot.commands, batch);
    slot.version.fetch_add(1, std::memory_order_release);
    if (slot.replaying) {
        slot.merged_during_replay = true;
        merge_commands(slot.merged_while_replaying, batch);
    }
}

bool command_processor::has_recent_control(
    const struct session_command_buffer::slot& slot) noexcept {
    const std::int64_t window_ns =
        static_cast<std::int64_t>(s_probe_control_threshold_ms.load()) * 1'000'000;
    if (now_ns() - slot.last_update > window_ns) return false;
    for (const auto& [id, list] : slot.commands.torvik_commands)
        for (const auto& c : list)
            if (is_control(c.type) && executes(c)) return true;
    return false;
}

bool command_processor::reapply_latest_commands(const session_ptr& session,
                                                const buffer_ptr& buffer) {
    return reapply_latest_commands(session, buffer, events::gate_now_ms());
}

bool command_processor::reapply_latest_commands(const session_ptr& session,
                                                const buffer_ptr& buffer, std::uint64_t now_ms) {
    const auto now = static_cast<std::int64_t>(now_ms) * 1'000'000;
    auto& r = buffer->replay;
    auto& copy = r.copy;
    const auto forget = [&r] {
        r.version = 0;
        r.arms.clear();
    };
    // Nothing merged since the last tick and no window ran out: the copy is
    // what the slot holds, applied again without taking the slot's lock.
    const bool standing = r.version == buffer->slot.version.load(std::memory_order_acquire) &&
                          now - r.last_merge <= k_hold_window_ns &&
                          (!r.holds_control || now - r.last_update <= k_hold_window_ns);
    if (!standing) {
        std::lock_guard lock(buffer->mutex);
        auto& slot = buffer->slot;
        if (now - slot.last_merge > k_hold_window_ns) {
            if (!slot.commands.empty() || slot.commands.session_id != 0 ||
                slot.commands.origin_session_id != 0) {
                slot.commands = system_commands{};
                slot.version.fetch_add(1, std::memory_order_release);
            }
            slot.listed = false;
            forget();
            return false;
        }
        // Only the client's own batches hold its control commands.
        if (now - slot.last_update > k_hold_window_ns && holds_control(slot.commands)) {
            strip_control_commands(slot.commands);
            erase_empty_entries(slot.commands);
            slot.version.fetch_add(1, std::memory_order_release);
        }
        if (slot.commands.empty()) {
            slot.listed = false;
            forget();
            return false;
        }
        if (assign_reusing(copy, slot.commands)) r.arms.clear();
        r.version = slot.version.load(std::memory_order_relaxed);
        r.last_update = slot.last_update;
        r.last_merge = slot.last_merge;
        r.holds_control = holds_control(copy);
        r.holds_probe = holds_probe(copy);
        slot.replaying = true;
    }

    const bool preprocessed = !preprocessors().empty();
    const auto marks = preprocessed ? marks_of(copy) : 0;
    apply(session, copy, &r.arms, now_ms);
    const bool marked = preprocessed && marks_of(copy) != marks;
    const bool probes = (r.holds_probe || marked) && strip_probes(copy);
    if (standing && !marked && !probes) return true;

    std::lock_guard lock(buffer->mutex);
    auto& slot = buffer->slot;
    const bool merged = slot.merged_during_replay;
    if (!standing) slot.replaying = false;
    // The copy goes back when it differs from the slot: probes applied, or
    // commands the preprocessors took over. After a merge under a standing
    // copy the slot is left as merged, and the next tick copies it.
    const bool write_back = (marked || probes) && (!standing || slot.version.load() == r.version);
    if (write_back) {
        if (merged) {
            // What arrived meanwhile goes over the applied copy, so its probes
            // stay for a later tick while the ones just applied are gone.
            copy.session_id = slot.commands.session_id;
            copy.origin_session_id = slot.commands.origin_session_id;
            merge_commands(copy, slot.merged_while_replaying);
            r.arms.clear();
        }
        const auto entries = held_entries(copy);
        erase_empty_entries(copy);
        if (held_entries(copy) != entries) r.arms.clear();
        assign_reusing(slot.commands, copy);
        r.version = slot.version.fetch_add(1, std::memory_order_release) + 1;
        r.last_update = slot.last_update;
        r.last_merge = slot.last_merge;
        r.holds_control = holds_control(copy);
        r.holds_probe = holds_probe(copy);
    }
    if (merged) {
        slot.merged_while_replaying.recycle();
        slot.merged_during_replay = false;
    }
    if (!slot.commands.empty()) return true;
    slot.listed = false;
    forget();
    return false;
}

bool command_processor::claim_replay(session_command_buffer& buffer) {
    std::lock_guard lock(buffer.mutex);
    auto& slot = buffer.slot;
    if (slot.listed || slot.commands.empty()) return false;
    slot.listed = true;
    return true;
}

std::size_t command_processor::held_entries(const system_commands& held) noexcept {
    return held.torvik_commands.size() + held.sarn_grip_commands.size() +
           held.wireless_sarn_grip_commands.size() + held.torvik_extra_commands.size() +
           held.sarn_grip_extra_commands.size() + held.wireless_sarn_grip_extra_commands.size() +
           held.torvik_configures.size() + held.sarn_grip_configures.size() +
           held.wireless_sarn_grip_configures.size();
}

}  // namespace korva::service
