#include "actions/action_model.hpp"

#include "actions/action_json.hpp"

namespace device_manager::actions {

using S = ActionStyle;
using G = ActionGate;

const std::array<ActionDescriptor, 6> ACTION_CATALOG{{
    {"slowMotion", S::Hold, "none", "page.shortcuts.actionSlowMotion", "page.shortcuts.hintSlowMotion", false, false,
     false, G::Experiments},
    {"workspaceClutch", S::Hold, "none", "page.shortcuts.actionWorkspaceClutch", "page.shortcuts.hintWorkspaceClutch",
     false, false, false, G::Experiments},
    {"clutchNavigation", S::Hold, "none", "page.shortcuts.actionClutchNavigation",
     "page.shortcuts.hintClutchNavigation", false, false, true, G::ExperimentsOrManagedProfile},
    {"recenter", S::Press, "none", "page.shortcuts.actionRecenter", "page.shortcuts.hintRecenter", false, true, true,
     G::None},
    {"saveWorkspaceToMount", S::Press, "none", "page.shortcuts.actionSaveWorkspaceToMount",
     "page.shortcuts.hintSaveWorkspaceToMount", false, false, true, G::ExperimentsOrManagedProfile},
    {"sendKeystroke", S::Press, "accelerator", "page.shortcuts.actionSendKeystroke",
     "page.shortcuts.hintSendKeystroke", true, true, true, G::None},
}};
static_assert(std::variant_size_v<ActionSpec> == 6);

const ActionDescriptor& descriptor_of(const ActionSpec& spec) noexcept { return ACTION_CATALOG[spec.index()]; }

std::string_view type_word(const ActionSpec& spec) noexcept {
    return json::Tagged<ActionSpec>::names[spec.index()];
}

std::string debug_text(const ActionSpec& spec) {
    static constexpr std::string_view names[] = {"SlowMotion", "WorkspaceClutch",      "ClutchNavigation",
                                                 "Recenter",   "SaveWorkspaceToMount", "SendKeystroke"};
    std::string out(names[spec.index()]);
    if (const auto* k = std::get_if<SendKeystroke>(&spec)) {
        out += " { accelerator: ";
        json::write_string(out, k->accelerator);
        out += " }";
    }
    return out;
}

std::string to_text(const ActionSpec& spec) { return json::text_of(spec); }
device_manager::ordered_json to_value(const ActionSpec& spec) { return json::value_of(spec); }
Expected<ActionSpec> read_action(std::string_view text) { return json::read_text_as<ActionSpec>(text); }
Expected<ActionSpec> read_action(const device_manager::ordered_json& value) { return json::read_value_as<ActionSpec>(value); }
Expected<ActionSpec> json_arg(const device_manager::ordered_json& v, std::type_identity<ActionSpec>) { return read_action(v); }

namespace {

std::string_view style_word(ActionStyle s) { return s == S::Hold ? "hold" : "press"; }
std::string_view gate_word(ActionGate g) {
    switch (g) {
    case G::None: return "none";
    case G::Experiments: return "experiments";
    case G::ExperimentsOrManagedProfile: break;
    }
    return "experimentsOrManagedProfile";
}

}  // namespace

std::string to_text(const ActionDescriptor& d) {
    std::string out = "{";
    const auto text = [&](std::string_view key, std::string_view v) {
        json::write_string(out, key);
        out += ':';
        json::write_string(out, v);
        out += ',';
    };
    const auto flag = [&](std::string_view key, bool v) {
        json::write_string(out, key);
        out += v ? ":true," : ":false,";
    };
    text("id", d.id);
    text("style", style_word(d.style));
    text("params", d.params);
    text("labelKey", d.label_key);
    text("hintKey", d.hint_key);
    flag("pieCapable", d.pie_capable);
    flag("gestureCapable", d.gesture_capable);
    flag("selectable", d.selectable);
    json::write_string(out, "gate");
    out += ':';
    json::write_string(out, gate_word(d.gate));
    out += '}';
    return out;
}

device_manager::ordered_json catalog_value() {
    auto rows = device_manager::ordered_json::array();
    for (const auto& d : ACTION_CATALOG)
        rows.push_back({{"id", d.id},
                        {"style", style_word(d.style)},
                        {"params", d.params},
                        {"labelKey", d.label_key},
                        {"hintKey", d.hint_key},
                        {"pieCapable", d.pie_capable},
                        {"gestureCapable", d.gesture_capable},
                        {"selectable", d.selectable},
                        {"gate", gate_word(d.gate)}});
    return rows;
}

}  // namespace device_manager::actions
