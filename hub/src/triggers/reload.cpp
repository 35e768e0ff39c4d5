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
constexpr std::string_view needs_modifier = "keyboard trigger needs a non-Shift modifier";

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim_space(std::string_view s) {
    constexpr std::string_view space = " \t\r\n\f\v";
    const auto a = s.find_first_not_of(space);
    if (a == std::string_view::npos) return {};
    return s.substr(a, s.find_last_not_of(space) - a + 1);
}

bool is_hold_style(const actions::ActionSpec& a) {
    return std::holds_alternative<actions::SlowMotion>(a) || std::holds_alternative<actions::WorkspaceClutch>(a) ||
           std::holds_alternative<actions::ClutchNavigation>(a);
}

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
            if (is_hold_style(action)) actions::dispatch(*m.app, action, true, origin_of(rt->kind));
    }
}

}  // namespace

namespace reload {

Group& group_entry(std::vector<std::string>& order, GroupMap& groups, const std::string& key, const TriggerKind& trigger) {
    auto it = groups.find(key);
    if (it != groups.end()) return it->second;
    order.push_back(key);
    return groups.emplace(key, Group{{}, {}, {}, trigger}).first->second;
}

bool accelerator_has_modifier(std::string_view accelerator) {
    static constexpr std::string_view modifiers[] = {"alt",     "cmd",   "ctrl",      "meta",   "altgr",
                                                     "super",   "option", "control", "command", "cmdorctrl",
                                                     "commandorcontrol"};
    std::vector<std::string> pieces;
    std::size_t from = 0;
    for (;;) {
        const auto plus = accelerator.find('+', from);
        pieces.push_back(ascii_lower(trim_space(accelerator.substr(from, plus == std::string_view::npos ? plus : plus - from))));
        if (plus == std::string_view::npos) break;
        from = plus + 1;
    }
    if (pieces.size() < 2) return false;
    return std::any_of(pieces.begin(), pieces.end() - 1, [](const std::string& p) {
        return std::find(std::begin(modifiers), std::end(modifiers), p) != std::end(modifiers);
    });
}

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
    if (!group.roots.empty() && !group.actions.empty()) {
        for (const auto& [id, action] : group.actions)
            m.statuses.push_back(binding_status(id, "shortcuts", "shadowed", "trigger also summons a pie menu"));
        group.actions.clear();
    }
    auto runtime = std::make_shared<GroupRuntime>();
    const auto kind = sources::kind_index(group.trigger);
    runtime->kind = kind;
    for (const auto& [id, action] : group.actions) runtime->actions.push_back(action);
    auto button = grip_button(group.trigger);
    if (button) *button = ascii_lower(*button);
    const auto placement = kind == 0 ? pie::PiePlacement::Center : pie::PiePlacement::Cursor;
    Members members;
    for (const auto& id : group.pie_ids) members.emplace_back(id, "pie");
    for (const auto& [id, action] : group.actions) members.emplace_back(id, "shortcuts");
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
    auto shortcuts = sc::load_shortcuts_config(*m.app);

    std::vector<std::string> order;
    GroupMap groups;
    for (const auto& b : pie_config->bindings) {
        if (!b.enabled) continue;
        if (!m.experiments) {
            m.statuses.push_back(binding_status(b.id, "pie", "gated"));
            continue;
        }
        if (const auto* k = std::get_if<Keyboard>(&b.trigger); k && !accelerator_has_modifier(k->accelerator)) {
            m.statuses.push_back(binding_status(b.id, "pie", "needsModifier", std::string(needs_modifier)));
            continue;
        }
        const bool needs_session = std::any_of(b.conditions.begin(), b.conditions.end(), [](const TriggerCondition& c) {
            return std::holds_alternative<RequiresFreeformSession>(c);
        });
        if (needs_session && !gate_open) {
            m.statuses.push_back(binding_status(b.id, "pie", "gated"));
            continue;
        }
        auto& g = group_entry(order, groups, trigger_key(b.trigger), b.trigger);
        g.roots.push_back(SummonRoot{b.menu_root_id, b.conditions});
        g.pie_ids.push_back(b.id);
    }

    const bool e = m.experiments, u = m.freeform_unlocked, l = gate_open;
    for (const auto& b : shortcuts ? shortcuts->shortcuts : std::vector<sc::ShortcutBinding>{}) {
        if (!b.enabled) continue;
        const auto trigger = sc::effective_trigger(b);
        if (const auto* k = std::get_if<Keyboard>(&trigger)) {
            if (trim_space(k->accelerator).empty()) continue;
            if (!accelerator_has_modifier(k->accelerator)) {
                m.statuses.push_back(binding_status(b.id, "shortcuts", "needsModifier", std::string(needs_modifier)));
                continue;
            }
        }
        using actions::ActionGate;
        const auto gate = actions::descriptor_of(b.action).gate;
        const bool bound = b.freeform_only || (gate == ActionGate::ExperimentsOrManagedProfile && u && !e);
        const bool exempt = e && !u;
        const bool gated = (bound && !l && !exempt) || (gate == ActionGate::Experiments && !e) ||
                           (gate == ActionGate::ExperimentsOrManagedProfile && !bound && !e) ||
                           (b.requires_experiments && !e);
        if (gated) {
            m.statuses.push_back(binding_status(b.id, "shortcuts", "gated"));
            continue;
        }
        if (std::holds_alternative<Gesture>(trigger) && is_hold_style(b.action)) {
            m.statuses.push_back(
                binding_status(b.id, "shortcuts", "unsupported", "hold-style action needs a key or button trigger"));
            continue;
        }
        group_entry(order, groups, trigger_key(trigger), trigger).actions.emplace_back(b.id, b.action);
    }

    m.grip_stream_needed = std::any_of(order.begin(), order.end(), [&](const std::string& key) {
        return !std::holds_alternative<Keyboard>(groups.at(key).trigger);
    });
    if (m.grip_stream_needed) m.grip_stream.emplace(m.start_grip_stream(*m.app));

    // press key -> gesture key, and the gesture keys taken
    std::map<std::string, std::string> pair_of;
    std::map<std::string, bool> paired_gesture;
    for (const auto& press : order) {
        const auto* b = std::get_if<VaveRodeButton>(&groups.at(press).trigger);
        if (!b) continue;
        for (const auto& key : order) {
            const auto* g = std::get_if<Gesture>(&groups.at(key).trigger);
            if (!g || paired_gesture[key]) continue;
            if (ascii_lower(std::get<MultiTap>(g->gesture).button) != ascii_lower(b->button)) continue;
            pair_of[press] = key;
            paired_gesture[key] = true;
            break;
        }
    }

    for (const auto& key : order) {
        if (paired_gesture[key]) continue;
        auto group = std::move(groups.at(key));
        groups.erase(key);
        const auto press_button = grip_button(group.trigger);
        const auto trigger = group.trigger;
        auto prepared = prepare_group(m, std::move(group));
        if (const auto it = pair_of.find(key); it != pair_of.end()) {
            auto gesture_group = std::move(groups.at(it->second));
            groups.erase(it->second);
            const auto gesture = std::get<MultiTap>(std::get<Gesture>(gesture_group.trigger).gesture);
            auto tap = prepare_group(m, std::move(gesture_group));
            if (!m.grip_stream) {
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
                                 "[triggers] group " + key + " not registered: " + registered.error());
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
