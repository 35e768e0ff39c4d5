#include "triggers/reload.hpp"

#include <algorithm>
#include <cctype>

#include "actions/dispatch.hpp"
#include "features/shortcuts.hpp"
#include "framework/log.hpp"
#include "hid/manager/overloaded.hpp"
#include "pie/config.hpp"
#include "pie/product_config.hpp"

namespace device_manager::triggers {

namespace {

using framework::LogLevel;
using sources::Edge;
using sources::TriggerKindIndex;

constexpr std::string_view reload_log_target = "device_manager::triggers";

// The grip button a grip trigger watches; none for a keyboard trigger.
std::optional<std::string> grip_button(const TriggerKind& t) {
    return std::visit(hid::manager::Overloaded{
                          [](const Keyboard&) -> std::optional<std::string> { return std::nullopt; },
                          [](const VaveRodeButton& b) -> std::optional<std::string> { return b.button; },
                          [](const Gesture& g) -> std::optional<std::string> { return std::get<MultiTap>(g.gesture).button; },
                      },
                      t);
}

actions::ActionOrigin origin_of(TriggerKindIndex kind) { return static_cast<actions::ActionOrigin>(kind); }

void log_unarmed(const std::vector<reload::Unarmed>& unarmed) {
    for (const auto& u : unarmed)
        framework::log_write(u.warning ? LogLevel::Warn : LogLevel::Info, reload_log_target, u.line);
}

// "pie binding 'a', shortcut 'b'": the bindings a refused group leaves unarmed.
std::string names_of(const reload::Members& members) {
    std::string out;
    for (const auto& [id, source] : members) out += (out.empty() ? "" : ", ") + reload::binding_name(id, source);
    return out;
}

void set_statuses(TriggerManager& m, const reload::Members& members, const std::string& state,
                  const std::optional<std::string>& detail = std::nullopt) {
    for (const auto& [id, source] : members) m.statuses.push_back(binding_status(id, source, state, detail));
}

// A release edge of each held action does what letting go of its key does:
// slow motion's engaged flag and the position hold's key owner are swapped,
// so a feature task racing this disengages once.
void release_held(TriggerManager& m) {
    auto runtimes = std::move(m.runtimes);
    m.runtimes.clear();
    for (const auto& rt : runtimes) {
        if (!rt->held.exchange(false)) continue;
        for (const auto& action : rt->actions)
            if (reload::is_hold_style(action)) actions::dispatch(*m.app, action, true, origin_of(rt->kind));
    }
}

}  // namespace

namespace reload {

sources::EdgeSink make_edge_sink(framework::AppHandle& app, std::vector<SummonRoot> roots,
                                 std::shared_ptr<GroupRuntime> runtime, std::shared_ptr<SummonQueue> summon_tx,
                                 std::optional<std::string> hold_button, pie::PiePlacement placement,
                                 TriggerKindIndex kind) {
    auto acts = runtime->actions;
    return std::make_shared<const sources::EdgeFn>(
        [&app, roots = std::move(roots), acts = std::move(acts), runtime = std::move(runtime),
         summon_tx = std::move(summon_tx), hold_button = std::move(hold_button), placement,
         kind](Edge edge, std::optional<std::string> device_id) {
            if (edge == Edge::Press) {
                if (runtime->held.exchange(true)) return;
                if (!roots.empty()) {
                    summon_tx->send(Summon{roots, std::move(device_id), hold_button, placement, kind});
                    return;
                }
                for (const auto& a : acts) actions::dispatch(app, a, false, origin_of(kind));
                return;
            }
            if (runtime->held.exchange(false) && roots.empty())
                for (const auto& a : acts) actions::dispatch(app, a, true, origin_of(kind));
        });
}

Prepared prepare_group(TriggerManager& m, Group group) {
    std::vector<Unarmed> shadowed;
    shadow(group, m.statuses, shadowed);
    log_unarmed(shadowed);
    auto runtime = std::make_shared<GroupRuntime>();
    const auto kind = sources::kind_index(group.trigger);
    runtime->kind = kind;
    for (const auto& [id, action] : group.actions) runtime->actions.push_back(action);
    auto button = grip_button(group.trigger);
    if (button) *button = ascii_lower(*button);
    const auto placement = kind == 0 ? pie::PiePlacement::Center : pie::PiePlacement::Cursor;
    auto members = members_of(group);
    auto sink = make_edge_sink(*m.app, std::move(group.roots), runtime, m.summon_tx, std::move(button), placement, kind);
    return Prepared{std::move(runtime), std::move(sink), std::move(members)};
}

}  // namespace reload

void reload_manager(TriggerManager& m) {
    using namespace reload;
    namespace sc = features::shortcuts;
    release_held(m);
    m.registrations.clear();
    m.grip_stream.reset();
    m.statuses.clear();
    const bool gate_open = m.freeform_live;

    auto pie_config = pie::load_pie_config(*m.app);
    if (!pie_config) pie_config = pie::default_pie_config();
    const auto shortcuts = sc::load_shortcuts_config(*m.app);
    auto p = plan(pie_config->bindings, shortcuts ? shortcuts->shortcuts : std::vector<sc::ShortcutBinding>{},
                  Flags{m.experiments, m.freeform_unlocked, gate_open});
    m.statuses = std::move(p.statuses);
    log_unarmed(p.unarmed);
    m.grip_stream_needed = p.grip_stream_needed;
    if (m.grip_stream_needed) m.grip_stream.emplace(m.start_grip_stream(*m.app));

    for (std::size_t i = 0; i < p.groups.size(); ++i) {
        if (p.gesture_side[i]) continue;
        const auto& key = p.keys[i];
        const auto trigger = p.groups[i].trigger;
        const auto press_button = grip_button(trigger);
        auto prepared = prepare_group(m, std::move(p.groups[i]));
        if (const auto t = p.paired_with[i]) {
            const auto gesture = std::get<MultiTap>(std::get<Gesture>(p.groups[*t].trigger).gesture);
            auto tap = prepare_group(m, std::move(p.groups[*t]));
            if (!m.grip_stream) {
                framework::log_write(LogLevel::Warn, reload_log_target,
                                     "[triggers] group " + key + " not registered: SG stream not running (" +
                                         names_of(prepared.members) + ", " + names_of(tap.members) + ")");
                set_statuses(m, prepared.members, "failed", "SG stream not running");
                set_statuses(m, tap.members, "failed", "SG stream not running");
                continue;
            }
            m.registrations.push_back(
                m.sources.register_pair(*m.app, *m.grip_stream, *press_button, gesture, prepared.sink, tap.sink));
            m.runtimes.push_back(prepared.runtime);
            m.runtimes.push_back(tap.runtime);
            set_statuses(m, prepared.members, "active");
            set_statuses(m, tap.members, "active");
            continue;
        }
        const sources::TriggerCtx ctx{*m.app, trigger, prepared.sink, m.grip_stream ? &*m.grip_stream : nullptr};
        auto registered = m.sources.register_binding(ctx);
        if (!registered) {
            framework::log_write(LogLevel::Warn, reload_log_target,
                                 "[triggers] group " + key + " not registered: " + registered.error() + " (" +
                                     names_of(prepared.members) + ")");
            set_statuses(m, prepared.members, "failed", registered.error());
            continue;
        }
        m.registrations.push_back(std::move(*registered));
        m.runtimes.push_back(prepared.runtime);
        set_statuses(m, prepared.members, "active");
    }

    framework::log_write(LogLevel::Info, reload_log_target,
                         "[triggers] reloaded: " + std::to_string(m.registrations.size()) + " active group(s), freeform gate " +
                             (gate_open ? "open" : "closed") + " (" + std::to_string(m.statuses.size()) +
                             " status entries)");
}

}  // namespace device_manager::triggers
