#include "pie/context_record.hpp"

#include "actions/action_model.hpp"
#include "pie/config_json.hpp"

namespace device_manager::json {

template <>
struct Words<pie::PiePlacement> {
    static constexpr std::array<std::pair<pie::PiePlacement, std::string_view>, 2> words{
        {{pie::PiePlacement::Center, "center"}, {pie::PiePlacement::Cursor, "cursor"}}};
    static std::string_view debug_name(pie::PiePlacement p) { return pie::debug_name(p); }
};

#define KORVA_CONTEXT_RECORD(R, label, ...)                            \
    template <>                                                       \
    struct Record<R> {                                                \
        static constexpr const char* name = #R;                       \
        static constexpr const char* expecting = label;               \
        static constexpr bool absent_as_null = true;                  \
        static constexpr auto fields = std::make_tuple(__VA_ARGS__);  \
    };
using P = Presence;
using pie::PieContext;
using pie::PieDeviceContext;

KORVA_CONTEXT_RECORD(pie::SessionBrief, "struct SessionBrief",
                     Field{"sessionId", &pie::SessionBrief::session_id, P::Required},
                     Field{"profile", &pie::SessionBrief::profile, P::Optional})
KORVA_CONTEXT_RECORD(pie::RegistryActionBrief, "struct RegistryActionBrief",
                     Field{"id", &pie::RegistryActionBrief::id, P::Required},
                     Field{"labelKey", &pie::RegistryActionBrief::label_key, P::Required},
                     Field{"params", &pie::RegistryActionBrief::params, P::Required})
KORVA_CONTEXT_RECORD(PieDeviceContext, "struct PieDeviceContext",
                     Field{"deviceId", &PieDeviceContext::device_id, P::Required},
                     Field{"deviceType", &PieDeviceContext::device_type, P::Optional},
                     Field{"handedness", &PieDeviceContext::handedness, P::Optional},
                     Field{"gripId", &PieDeviceContext::grip_id, P::Optional},
                     Field{"currentScale", &PieDeviceContext::current_scale, P::Optional},
                     Field{"targetBasis", &PieDeviceContext::target_basis, P::Optional},
                     Field{"targetMount", &PieDeviceContext::target_mount, P::Optional})
KORVA_CONTEXT_RECORD(PieContext, "struct PieContext", Field{"menuRootIds", &PieContext::menu_root_ids, P::Required},
                     Field{"source", &PieContext::source, P::Required},
                     Field{"placement", &PieContext::placement, P::Required},
                     Field{"holdButton", &PieContext::hold_button, P::Optional},
                     Field{"devices", &PieContext::devices, P::Required},
                     Field{"primaryDeviceId", &PieContext::primary_device_id, P::Optional},
                     Field{"activeSession", &PieContext::active_session, P::Optional},
                     Field{"freeformGatedRootIds", &PieContext::freeform_gated_root_ids, P::Required},
                     Field{"isFreeformSession", &PieContext::is_freeform_session, P::Required},
                     Field{"supportsWorkspacePivot", &PieContext::supports_workspace_pivot, P::Required},
                     Field{"capabilities", &PieContext::capabilities, P::Required},
                     Field{"hapticsEnabled", &PieContext::haptics_enabled, P::Required},
                     Field{"keystrokes", &PieContext::keystrokes, P::Required},
                     Field{"registryActions", &PieContext::registry_actions, P::Defaulted},
                     Field{"schemaVersion", &PieContext::schema_version, P::Required})
#undef KORVA_CONTEXT_RECORD

}  // namespace device_manager::json

namespace device_manager::pie {

std::string_view debug_name(PiePlacement p) noexcept { return p == PiePlacement::Cursor ? "Cursor" : "Center"; }

std::vector<RegistryActionBrief> registry_actions() {
    std::vector<RegistryActionBrief> out;
    for (const auto& d : actions::ACTION_CATALOG)
        if (d.pie_capable) out.push_back({std::string(d.id), std::string(d.label_key), std::string(d.params)});
    return out;
}

std::string to_text(const PieContext& c) { return json::text_of(c); }
device_manager::ordered_json to_json(const PieContext& c) { return json::value_of(c); }
Expected<PieContext> read_pie_context(std::string_view text) { return json::read_text_as<PieContext>(text); }
Expected<PieContext> read_pie_context(const device_manager::ordered_json& value) { return json::read_value_as<PieContext>(value); }
Expected<PieContext> json_arg(const device_manager::ordered_json& v, std::type_identity<PieContext>) { return read_pie_context(v); }

}  // namespace device_manager::pie
