#pragma once

// The field tables of the action record, for the readers of records that
// hold one. Include only from sources.

#include "actions/action_model.hpp"
#include "service/json_record.hpp"

namespace device_manager::json {

#define KORVA_ACTION_RECORD(R, label, ...)                             \
    template <>                                                       \
    struct Record<R> {                                                \
        static constexpr const char* name = label;                    \
        static constexpr bool absent_as_null = false;                 \
        static constexpr auto fields = std::make_tuple(__VA_ARGS__);  \
    };

KORVA_ACTION_RECORD(actions::SlowMotion, "SlowMotion")
KORVA_ACTION_RECORD(actions::WorkspaceClutch, "WorkspaceClutch")
KORVA_ACTION_RECORD(actions::ClutchNavigation, "ClutchNavigation")
KORVA_ACTION_RECORD(actions::Recenter, "Recenter")
KORVA_ACTION_RECORD(actions::SaveWorkspaceToMount, "SaveWorkspaceToMount")
#undef KORVA_ACTION_RECORD
template <>
struct Record<actions::SendKeystroke> {
    static constexpr const char* name = "SendKeystroke";
    static constexpr const char* expecting = "struct variant ActionSpec::SendKeystroke";
    static constexpr bool absent_as_null = false;
    static constexpr auto fields =
        std::make_tuple(Field{"accelerator", &actions::SendKeystroke::accelerator, Presence::Required});
};

template <>
struct Tagged<actions::ActionSpec> {
    static constexpr std::string_view tag_key = "type";
    static constexpr std::string_view expecting = "internally tagged enum ActionSpec";
    static constexpr std::array<std::string_view, 6> names{"slowMotion", "workspaceClutch",      "clutchNavigation",
                                                            "recenter",   "saveWorkspaceToMount", "sendKeystroke"};
};
KORVA_TAGGED(actions::ActionSpec)

}  // namespace device_manager::json
