#pragma once

// The field tables of the trigger records, for the readers of records that
// hold them. Include only from sources.

#include "service/json_record.hpp"
#include "triggers/trigger_model.hpp"

namespace device_manager::json {

#define KORVA_TRIGGER_RECORD(R, label, ...)                                  \
    template <>                                                             \
    struct Record<R> {                                                      \
        static constexpr const char* name = label;                          \
        static constexpr bool absent_as_null = false;                       \
        static constexpr auto fields = std::make_tuple(__VA_ARGS__);        \
    };

KORVA_TRIGGER_RECORD(triggers::Keyboard, "Keyboard",
                     Field{"accelerator", &triggers::Keyboard::accelerator, Presence::Required})
KORVA_TRIGGER_RECORD(triggers::VaveRodeButton, "VaveRodeButton",
                     Field{"button", &triggers::VaveRodeButton::button, Presence::Required})
KORVA_TRIGGER_RECORD(triggers::MultiTap, "MultiTap", Field{"button", &triggers::MultiTap::button, Presence::Required},
                     Field{"count", &triggers::MultiTap::count, Presence::Defaulted},
                     Field{"windowMs", &triggers::MultiTap::window_ms, Presence::Defaulted})
KORVA_TRIGGER_RECORD(triggers::Gesture, "Gesture", Field{"gesture", &triggers::Gesture::gesture, Presence::Required})
KORVA_TRIGGER_RECORD(triggers::RequiresFreeformSession, "RequiresFreeformSession")
KORVA_TRIGGER_RECORD(triggers::RequiresSafetyFlag, "RequiresSafetyFlag",
                     Field{"flag", &triggers::RequiresSafetyFlag::flag, Presence::Required})
KORVA_TRIGGER_RECORD(triggers::RequiresDeviceType, "RequiresDeviceType",
                     Field{"deviceType", &triggers::RequiresDeviceType::device_type, Presence::Required})
KORVA_TRIGGER_RECORD(triggers::RequiresActiveSession, "RequiresActiveSession")
KORVA_TRIGGER_RECORD(triggers::BindingStatus, "BindingStatus",
                     Field{"bindingId", &triggers::BindingStatus::binding_id, Presence::Required},
                     Field{"source", &triggers::BindingStatus::source, Presence::Required},
                     Field{"state", &triggers::BindingStatus::state, Presence::Required},
                     Field{"detail", &triggers::BindingStatus::detail, Presence::Optional})
#undef KORVA_TRIGGER_RECORD

template <>
struct Tagged<triggers::GripGesture> {
    static constexpr std::string_view tag_key = "kind";
    static constexpr std::string_view expecting = "internally tagged enum GripGesture";
    static constexpr std::array<std::string_view, 1> names{"multiTap"};
};
template <>
struct Tagged<triggers::TriggerKind> {
    static constexpr std::string_view tag_key = "type";
    static constexpr std::string_view expecting = "internally tagged enum TriggerKind";
    static constexpr std::array<std::string_view, 3> names{"keyboard", "vaveRodeButton", "gesture"};
};
template <>
struct Tagged<triggers::TriggerCondition> {
    static constexpr std::string_view tag_key = "type";
    static constexpr std::string_view expecting = "internally tagged enum TriggerCondition";
    static constexpr std::array<std::string_view, 4> names{"requiresFreeformSession", "requiresSafetyFlag",
                                                            "requiresDeviceType", "requiresActiveSession"};
};
KORVA_TAGGED(triggers::GripGesture)
KORVA_TAGGED(triggers::TriggerKind)
KORVA_TAGGED(triggers::TriggerCondition)

}  // namespace device_manager::json
