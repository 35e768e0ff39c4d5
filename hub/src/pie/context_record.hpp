#pragma once

// The context a summon hands the pie window: the menus offered, the
// placement, the arms with their live scale and target frames, the session
// acted in, the keystroke catalogue and the actions a wedge may run.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ordered_json.hpp"

#include "framework/expected.hpp"
#include "pie/config_record.hpp"

namespace device_manager::pie {

enum class PiePlacement : std::uint8_t { Center = 0, Cursor = 1 };
std::string_view debug_name(PiePlacement p) noexcept;  // "Center", "Cursor"

struct PieDeviceContext {
    std::string device_id;
    std::optional<std::string> device_type;
    std::optional<std::string> handedness;
    std::optional<std::string> grip_id;
    std::optional<double> current_scale;
    std::optional<std::string> target_basis;
    std::optional<device_manager::ordered_json> target_mount;  // any JSON value
    bool operator==(const PieDeviceContext&) const = default;
};

struct SessionBrief {
    std::string session_id;
    std::optional<std::string> profile;
    bool operator==(const SessionBrief&) const = default;
};

struct RegistryActionBrief {
    std::string id;
    std::string label_key;
    std::string params;
    bool operator==(const RegistryActionBrief&) const = default;
};

struct PieContext {
    std::vector<std::string> menu_root_ids;
    std::string source;  // "keyboard", "vaveRode", "gesture"
    PiePlacement placement = PiePlacement::Center;
    std::optional<std::string> hold_button;
    std::vector<PieDeviceContext> devices;
    std::optional<std::string> primary_device_id;
    std::optional<SessionBrief> active_session;
    std::vector<std::string> freeform_gated_root_ids;
    bool is_freeform_session = false;
    bool supports_workspace_pivot = false;
    std::vector<std::string> capabilities;
    bool haptics_enabled = false;
    std::vector<KeystrokeEntry> keystrokes;
    std::vector<RegistryActionBrief> registry_actions;
    std::int32_t schema_version = 0;
    bool operator==(const PieContext&) const = default;
};

// The catalogue's pie-capable actions, in catalogue order.
std::vector<RegistryActionBrief> registry_actions();

// Compact text, every key written (null for none).
std::string to_text(const PieContext& c);
device_manager::ordered_json to_json(const PieContext& c);
Expected<PieContext> read_pie_context(std::string_view text);
Expected<PieContext> read_pie_context(const device_manager::ordered_json& value);
Expected<PieContext> json_arg(const device_manager::ordered_json& v, std::type_identity<PieContext>);

}  // namespace device_manager::pie
