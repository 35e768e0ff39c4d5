#pragma once

// The pie configuration: which triggers summon the pie and on which menu,
// the two menu preferences, the haptics switch and the keystroke catalogue.
// One JSON form in "pie.json", in the commands and in the built-in product
// configuration.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ordered_json.hpp"

#include "framework/expected.hpp"
#include "triggers/trigger_model.hpp"

namespace device_manager::pie {

struct TriggerBinding {
    std::string id;
    bool enabled = false;
    triggers::TriggerKind trigger;
    std::string menu_root_id;
    triggers::Conditions conditions;
    bool operator==(const TriggerBinding&) const = default;
};

enum class ReopenBehavior : std::uint8_t { Replace, Ignore, Toggle };

struct PieDefaults {
    std::string default_menu_root_id;
    ReopenBehavior reopen_behavior = ReopenBehavior::Replace;
    bool operator==(const PieDefaults&) const = default;
};

struct KeystrokeEntry {
    std::string id;
    std::string accelerator;  // may be empty while the user edits it
    std::optional<std::string> label;
    std::optional<std::string> icon;
    bool operator==(const KeystrokeEntry&) const = default;
};

struct PieConfig {
    std::int32_t schema_version = 0;
    bool haptics_enabled = true;
    std::vector<TriggerBinding> bindings;
    PieDefaults defaults;
    std::vector<KeystrokeEntry> keystrokes;
    bool operator==(const PieConfig&) const = default;
};

// Compact text with keys in declaration order (command answers).
std::string to_text(const PieConfig& c);
std::string to_text(const KeystrokeEntry& e);
// The tree a store holds: object keys in byte order.
device_manager::ordered_json to_value(const PieConfig& c);
// The tree a command answers: object keys in declaration order.
device_manager::ordered_json to_answer(const PieConfig& c);

Expected<PieConfig> read_pie_config(std::string_view text);
Expected<PieConfig> read_pie_config(const device_manager::ordered_json& value);
// The "pie" member of a store file's text; none when the text is not a JSON
// object holding one.
std::optional<Expected<PieConfig>> read_pie_member(std::string_view file_text);
Expected<PieConfig> json_arg(const device_manager::ordered_json& v, std::type_identity<PieConfig>);

// The "pie" member of a product configuration text (nothing else may hold
// it twice, and only whitespace may follow the object).
Expected<PieConfig> read_product_pie(std::string_view product_text);

}  // namespace device_manager::pie
