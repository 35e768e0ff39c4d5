#pragma once

// What a binding makes the hub do, and the fixed catalogue that tells the
// pages how to present each action.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "framework/ordered_json.hpp"

#include "framework/expected.hpp"

namespace device_manager::actions {

struct SlowMotion {
    bool operator==(const SlowMotion&) const = default;
};
struct WorkspaceClutch {
    bool operator==(const WorkspaceClutch&) const = default;
};
struct ClutchNavigation {
    bool operator==(const ClutchNavigation&) const = default;
};
struct Recenter {
    bool operator==(const Recenter&) const = default;
};
struct SaveWorkspaceToMount {
    bool operator==(const SaveWorkspaceToMount&) const = default;
};
struct SendKeystroke {
    std::string accelerator;  // checked only when it is sent
    bool operator==(const SendKeystroke&) const = default;
};
// The order is the catalogue's and the reader's list of names.
using ActionSpec =
    std::variant<SlowMotion, WorkspaceClutch, ClutchNavigation, Recenter, SaveWorkspaceToMount, SendKeystroke>;

enum class ActionStyle : std::uint8_t { Hold = 0, Press = 1 };
enum class ActionGate : std::uint8_t { None = 0, Experiments = 1, ExperimentsOrManagedProfile = 2 };

struct ActionDescriptor {
    std::string_view id;  // the action's "type"
    ActionStyle style;
    std::string_view params;  // its one parameter, or "none"
    std::string_view label_key;
    std::string_view hint_key;
    bool pie_capable;
    bool gesture_capable;
    bool selectable;  // may still be chosen; stored bindings of others are retired
    ActionGate gate;
};

extern const std::array<ActionDescriptor, 6> ACTION_CATALOG;

// Every action's one entry, at its variant index.
const ActionDescriptor& descriptor_of(const ActionSpec& spec) noexcept;
std::string_view type_word(const ActionSpec& spec) noexcept;  // "recenter"
// `SendKeystroke { accelerator: "Control+c" }`, `Recenter`.
std::string debug_text(const ActionSpec& spec);

std::string to_text(const ActionSpec& spec);
device_manager::ordered_json to_value(const ActionSpec& spec);
Expected<ActionSpec> read_action(std::string_view text);
Expected<ActionSpec> read_action(const device_manager::ordered_json& value);
Expected<ActionSpec> json_arg(const device_manager::ordered_json& v, std::type_identity<ActionSpec>);

std::string to_text(const ActionDescriptor& d);
// The whole catalogue in order: the answer of "actions_get_catalog".
device_manager::ordered_json catalog_value();

}  // namespace device_manager::actions
