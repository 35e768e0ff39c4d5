#pragma once

// The field tables of the pie configuration, for the records that carry
// keystroke entries. Include only from sources.

#include "pie/config_record.hpp"
#include "triggers/trigger_json.hpp"

namespace device_manager::json {

template <>
struct Words<pie::ReopenBehavior> {
    static constexpr std::array<std::pair<pie::ReopenBehavior, std::string_view>, 3> words{
        {{pie::ReopenBehavior::Replace, "replace"},
         {pie::ReopenBehavior::Ignore, "ignore"},
         {pie::ReopenBehavior::Toggle, "toggle"}}};
    static std::string_view debug_name(pie::ReopenBehavior b) {
        static constexpr std::string_view names[] = {"Replace", "Ignore", "Toggle"};
        return names[static_cast<int>(b)];
    }
};

#define KORVA_PIE_RECORD(R, label, ...)                                \
    template <>                                                       \
    struct Record<R> {                                                \
        static constexpr const char* name = #R;                       \
        static constexpr const char* expecting = label;               \
        static constexpr bool absent_as_null = false;                 \
        static constexpr auto fields = std::make_tuple(__VA_ARGS__);  \
    };

KORVA_PIE_RECORD(pie::TriggerBinding, "struct TriggerBinding",
                 Field{"id", &pie::TriggerBinding::id, Presence::Required},
                 Field{"enabled", &pie::TriggerBinding::enabled, Presence::Required},
                 Field{"trigger", &pie::TriggerBinding::trigger, Presence::Required},
                 Field{"menuRootId", &pie::TriggerBinding::menu_root_id, Presence::Required},
                 Field{"conditions", &pie::TriggerBinding::conditions, Presence::Required})
KORVA_PIE_RECORD(pie::PieDefaults, "struct PieDefaults",
                 Field{"defaultMenuRootId", &pie::PieDefaults::default_menu_root_id, Presence::Required},
                 Field{"reopenBehavior", &pie::PieDefaults::reopen_behavior, Presence::Required})
KORVA_PIE_RECORD(pie::KeystrokeEntry, "struct KeystrokeEntry",
                 Field{"id", &pie::KeystrokeEntry::id, Presence::Required},
                 Field{"accelerator", &pie::KeystrokeEntry::accelerator, Presence::Required},
                 Field{"label", &pie::KeystrokeEntry::label, Presence::Optional},
                 Field{"icon", &pie::KeystrokeEntry::icon, Presence::Optional})
KORVA_PIE_RECORD(pie::PieConfig, "struct PieConfig",
                 Field{"schemaVersion", &pie::PieConfig::schema_version, Presence::Required},
                 Field{"hapticsEnabled", &pie::PieConfig::haptics_enabled, Presence::Defaulted},
                 Field{"bindings", &pie::PieConfig::bindings, Presence::Required},
                 Field{"defaults", &pie::PieConfig::defaults, Presence::Required},
                 Field{"keystrokes", &pie::PieConfig::keystrokes, Presence::Required})
#undef KORVA_PIE_RECORD

}  // namespace device_manager::json
