#include "triggers/reload_plan.hpp"

#include <algorithm>
#include <cctype>

namespace device_manager::triggers::reload {

namespace {

constexpr std::string_view needs_modifier = "keyboard trigger needs a non-Shift modifier";

std::string_view trim_space(std::string_view s) {
    constexpr std::string_view space = " \t\r\n\f\v";
    const auto a = s.find_first_not_of(space);
    if (a == std::string_view::npos) return {};
    return s.substr(a, s.find_last_not_of(space) - a + 1);
}

BindingStatus status(const std::string& id, const char* source, const char* state,
                     std::optional<std::string> detail = std::nullopt) {
    return BindingStatus{id, source, state, std::move(detail)};
}

constexpr std::string_view experiments_off = "the experiments preference is off";
constexpr std::string_view no_session = "it waits for a Zuvarave session";

// Pressing a binding that is not live does nothing at all, so the log is
// the one place that can say why.
void refuse(Plan& out, const std::string& id, const char* source, const TriggerKind& trigger, const char* state,
            std::string_view why, bool warning, bool detailed = false) {
    out.statuses.push_back(status(id, source, state, detailed ? std::optional<std::string>(why) : std::nullopt));
    out.unarmed.push_back(
        {"[triggers] " + binding_name(id, source) + " on " + trigger_key(trigger) + " not armed: " + std::string(why),
         warning});
}

}  // namespace

std::string binding_name(const std::string& id, std::string_view source) {
    return (source == "pie" ? "pie binding '" : "shortcut '") + id + "'";
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool is_hold_style(const actions::ActionSpec& a) {
    return std::holds_alternative<actions::SlowMotion>(a) || std::holds_alternative<actions::WorkspaceClutch>(a) ||
           std::holds_alternative<actions::ClutchNavigation>(a);
}

Group& group_entry(std::vector<std::string>& order, GroupMap& groups, const std::string& key, const TriggerKind& trigger) {
    auto it = groups.find(key);
    if (it != groups.end()) return it->second;
    order.push_back(key);
    return groups.emplace(key, Group{{}, {}, {}, trigger}).first->second;
}

bool accelerator_has_modifier(std::string_view accelerator) {
    static constexpr std::string_view modifiers[] = {"alt",    "cmd",     "ctrl",    "meta",      "altgr",           "super",
                                                     "option", "control", "command", "cmdorctrl", "commandorcontrol"};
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

Plan plan(const std::vector<pie::TriggerBinding>& pie_bindings,
          const std::vector<features::shortcuts::ShortcutBinding>& shortcuts, Flags flags) {
    Plan out;
    GroupMap groups;
    const bool e = flags.experiments, u = flags.freeform_unlocked, l = flags.gate_open;
    for (const auto& b : pie_bindings) {
        if (!b.enabled) continue;
        if (!e) {
            refuse(out, b.id, "pie", b.trigger, "gated", experiments_off, false);
            continue;
        }
        if (const auto* k = std::get_if<Keyboard>(&b.trigger); k && !accelerator_has_modifier(k->accelerator)) {
            refuse(out, b.id, "pie", b.trigger, "needsModifier", needs_modifier, true, true);
            continue;
        }
        const bool needs_session = std::any_of(b.conditions.begin(), b.conditions.end(), [](const TriggerCondition& c) {
            return std::holds_alternative<RequiresFreeformSession>(c);
        });
        if (needs_session && !l) {
            refuse(out, b.id, "pie", b.trigger, "gated", no_session, false);
            continue;
        }
        auto& g = group_entry(out.keys, groups, trigger_key(b.trigger), b.trigger);
        g.roots.push_back(SummonRoot{b.menu_root_id, b.conditions});
        g.pie_ids.push_back(b.id);
    }

    for (const auto& b : shortcuts) {
        if (!b.enabled) continue;
        const auto trigger = features::shortcuts::effective_trigger(b);
        if (const auto* k = std::get_if<Keyboard>(&trigger)) {
            if (trim_space(k->accelerator).empty()) continue;
            if (!accelerator_has_modifier(k->accelerator)) {
                refuse(out, b.id, "shortcuts", trigger, "needsModifier", needs_modifier, true, true);
                continue;
            }
        }
        using actions::ActionGate;
        const auto gate = actions::descriptor_of(b.action).gate;
        const bool bound = b.freeform_only || (gate == ActionGate::ExperimentsOrManagedProfile && u && !e);
        // Experiments on without the latch: Zuvarave-bound bindings need no session.
        const bool exempt = e && !u;
        const bool waits = bound && !l && !exempt;
        const bool gated = waits || (gate == ActionGate::Experiments && !e) ||
                           (gate == ActionGate::ExperimentsOrManagedProfile && !bound && !e) ||
                           (b.requires_experiments && !e);
        if (gated) {
            refuse(out, b.id, "shortcuts", trigger, "gated", waits ? no_session : experiments_off, false);
            continue;
        }
        if (std::holds_alternative<Gesture>(trigger) && is_hold_style(b.action)) {
            refuse(out, b.id, "shortcuts", trigger, "unsupported", "hold-style action needs a key or button trigger", true,
                   true);
            continue;
        }
        group_entry(out.keys, groups, trigger_key(trigger), trigger).actions.emplace_back(b.id, b.action);
    }

    for (const auto& key : out.keys) out.groups.push_back(std::move(groups.at(key)));
    const auto n = out.groups.size();
    out.grip_stream_needed = std::any_of(out.groups.begin(), out.groups.end(),
                                         [](const Group& g) { return !std::holds_alternative<Keyboard>(g.trigger); });
    out.paired_with.assign(n, std::nullopt);
    out.gesture_side.assign(n, false);
    for (std::size_t p = 0; p < n; ++p) {
        const auto* b = std::get_if<VaveRodeButton>(&out.groups[p].trigger);
        if (!b) continue;
        for (std::size_t t = 0; t < n; ++t) {
            const auto* g = std::get_if<Gesture>(&out.groups[t].trigger);
            if (!g || out.gesture_side[t]) continue;
            if (ascii_lower(std::get<MultiTap>(g->gesture).button) != ascii_lower(b->button)) continue;
            out.paired_with[p] = t;
            out.gesture_side[t] = true;
            break;
        }
    }
    return out;
}

void shadow(Group& group, std::vector<BindingStatus>& statuses, std::vector<Unarmed>& unarmed) {
    if (group.roots.empty() || group.actions.empty()) return;
    constexpr std::string_view why = "trigger also summons a pie menu";
    for (const auto& [id, action] : group.actions) {
        statuses.push_back(status(id, "shortcuts", "shadowed", std::string(why)));
        unarmed.push_back({"[triggers] " + binding_name(id, "shortcuts") + " on " + trigger_key(group.trigger) +
                               " not armed: " + std::string(why),
                           true});
    }
    group.actions.clear();
}

Members members_of(const Group& group) {
    Members members;
    for (const auto& id : group.pie_ids) members.emplace_back(id, "pie");
    for (const auto& [id, action] : group.actions) members.emplace_back(id, "shortcuts");
    return members;
}

}  // namespace device_manager::triggers::reload
