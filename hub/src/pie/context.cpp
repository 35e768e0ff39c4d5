#include "pie/context.hpp"

#include <algorithm>

#include "features/clutch_arm.hpp"
#include "features/version_gate.hpp"
#include "framework/log.hpp"
#include "pie/config.hpp"
#include "pie/context_replies.hpp"
#include "pie/debug_list.hpp"
#include "service/service_device.hpp"
#include "service/service_management.hpp"
#include "service/service_pairing.hpp"
#include "service/service_safety.hpp"
#include "service/service_session_settings.hpp"
#include "service/service_session_store.hpp"
#include "service/sessions.hpp"
#include "util/store.hpp"
#include "util/strings.hpp"
#include "views/views_pie.hpp"

namespace device_manager::pie::context {

using framework::LogLevel;
using Json = device_manager::ordered_json;
namespace sm = service::service_management;

namespace {

void log(LogLevel level, std::string_view message) { framework::log_write(level, log_target, message); }

std::string_view source_text(triggers::sources::TriggerKindIndex kind) {
    switch (kind) {
        case 0: return "keyboard";
        case 1: return "vaveRode";
        default: return "gesture";
    }
}

bool clutch_holds(const std::optional<std::string>& hold_button) {
    if (!hold_button || (*hold_button != "b" && *hold_button != "B")) return false;
    return features::clutch_arm::HOLDERS.load() != 0;
}

bool is_freeform_gate(const triggers::TriggerCondition& c) {
    return std::holds_alternative<triggers::RequiresFreeformSession>(c);
}

std::optional<std::string> primary_arm(framework::AppHandle& app, const std::optional<std::string>& source_grip,
                                       const std::vector<PieDeviceContext>& devices) {
    if (source_grip) {
        for (const auto& pairing : service::service_pairing::load_pairings(app)) {
            if (pairing.second != *source_grip) continue;
            const auto& arm = pairing.first;
            const bool present = std::any_of(devices.begin(), devices.end(),
                                             [&](const PieDeviceContext& d) { return d.device_id == arm; });
            if (present) return arm;
            break;
        }
    }
    if (devices.empty()) return std::nullopt;
    return devices.front().device_id;
}

}  // namespace

std::string route_prefix(std::string_view device_type, std::string_view device_id) {
    return sm::ServicePath().value(device_type).value(device_id).str();
}

bool supports_workspace_pivot(std::string_view version) { return features::version_gate::passes(version); }

framework::Task<std::optional<double>> live_workspace_scale(std::string prefix, std::string session_id) {
    auto call = sm::service_call_raw("GET", sm::ServicePath(prefix).literal("state/transform").query("session", session_id).str());
    const auto reply = co_await std::move(call);
    if (!reply) co_return std::nullopt;
    co_return scale_of_transform_reply(reply->body);
}

framework::Task<std::optional<Json>> session_config_json(std::string prefix, std::string session_id,
                                                         std::string section) {
    const std::string path =
        sm::ServicePath(prefix).literal("config").literal(section).query("session", session_id).str();
    auto call = sm::service_call_raw("GET", path);
    const auto reply = co_await std::move(call);
    if (!reply) {
        log(LogLevel::Info, "[PIE] GET " + path + " failed: " + reply.error());
        co_return std::nullopt;
    }
    auto value = section_of_reply(reply->body);
    if (!value) log(LogLevel::Info, "[PIE] GET " + path + ": non-JSON payload " + util::strings::log_excerpt(reply->body));
    co_return value;
}

framework::Task<GatheredState> gather_state(framework::AppHandle& app, std::optional<std::string> source_grip) {
    GatheredState state;
    auto fetching = service::service_session_settings::fetch_sessions();
    const auto sessions = co_await std::move(fetching);
    for (const auto& [id, profile] : sessions) {
        if (service::sessions::is_freeform_profile(profile)) state.freeform_session_ids.push_back(id);
        state.session_ids.push_back(id);
    }
    if (const auto* primary = service::sessions::pick_primary_session(sessions))
        state.active_session = SessionBrief{primary->first, primary->second};

    auto listing = service::service_device::get_device_list();
    auto list = co_await std::move(listing);
    if (!list) co_return state;
    std::optional<std::string> grip = source_grip;
    if (!grip && !list->wireless_grips.empty()) grip = list->wireless_grips.front().device_id;

    const auto& session = state.active_session;
    for (const auto& arm : list->arms) {
        PieDeviceContext d;
        d.device_id = arm.device_id;
        d.grip_id = grip;
        if (arm.config) {
            d.device_type = arm.config->device_type;
            d.handedness = arm.config->handedness;
        }
        if (d.device_type && session) {
            const auto prefix = route_prefix(*d.device_type, d.device_id);
            auto scaling = live_workspace_scale(prefix, session->session_id);
            d.current_scale = co_await std::move(scaling);
            auto basis_read = session_config_json(prefix, session->session_id, "basis");
            d.target_basis = basis_of(co_await std::move(basis_read));
            auto mount_read = session_config_json(prefix, session->session_id, "mount");
            d.target_mount = mount_of(co_await std::move(mount_read));
        } else if (d.device_type) {
            auto merging = service::service_session_store::merged_settings(app, std::string(global_profile),
                                                                          *d.device_type + "#" + d.device_id);
            const auto settings = co_await std::move(merging);
            if (settings) {
                if (settings->basis) d.target_basis = settings->basis->permutation;
                if (settings->mount) d.target_mount = service::service_session_settings::mount_transform_body(*settings->mount);
            }
        }
        log(LogLevel::Info, "[PIE] frame for " + d.device_id + ": session=" +
                                (session ? session->session_id : std::string("global/none")) +
                                " basis=" + d.target_basis.value_or("none") +
                                " mount=" + (d.target_mount ? d.target_mount->dump(-1, ' ', false, Json::error_handler_t::replace) : std::string("none")));
        state.devices.push_back(std::move(d));
    }
    co_return state;
}

bool condition_holds(framework::AppHandle& app, const triggers::TriggerCondition& condition,
                     const GatheredState& state) {
    return std::visit(
        [&](const auto& c) -> bool {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, triggers::RequiresFreeformSession>) {
                return !state.freeform_session_ids.empty();
            } else if constexpr (std::is_same_v<C, triggers::RequiresActiveSession>) {
                // The grip stream's own session is live for every grip
                // summon; only a picked session gives a menu something to act on.
                return state.active_session.has_value();
            } else if constexpr (std::is_same_v<C, triggers::RequiresDeviceType>) {
                return std::any_of(state.devices.begin(), state.devices.end(),
                                   [&](const PieDeviceContext& d) { return d.device_type == c.device_type; });
            } else {
                const auto settings = service::service_safety::load_safety_settings(app);
                if (!settings) return false;
                const auto global = service::config_replies::to_json(settings->global);
                const auto it = global.find(c.flag);
                return it != global.end() && it->is_boolean() && it->template get<bool>();
            }
        },
        condition);
}

framework::Task<void> evaluate_and_show(triggers::Summon summon, framework::AppHandle& app) {
    namespace pie_view = views::views_pie;
    const bool toggles = std::any_of(summon.roots.begin(), summon.roots.end(),
                                     [](const triggers::SummonRoot& r) { return r.menu_root_id == toggle_root_id; });
    if (toggles && pie_view::quick_actions_showing(app)) {
        log(LogLevel::Info, "[PIE] quick actions summoned while open; closing");
        pie_view::close_pie(app);
        co_return;
    }
    if (util::store::settings_value_or_default(app, "experimentalUiVisible", false) != Json(true)) {
        log(LogLevel::Info, "[PIE] summon skipped: experiments preference is off");
        co_return;
    }
    if (clutch_holds(summon.hold_button)) {
        log(LogLevel::Info, "[PIE] summon skipped: grip " + *summon.hold_button + " holds the armed clutch");
        co_return;
    }

    auto gathering = gather_state(app, summon.device_id);
    GatheredState state = co_await std::move(gathering);

    std::vector<std::string> roots, freeform_gated;
    for (const auto& root : summon.roots) {
        const bool holds = std::all_of(root.conditions.begin(), root.conditions.end(),
                                       [&](const triggers::TriggerCondition& c) { return condition_holds(app, c, state); });
        if (!holds) {
            log(LogLevel::Info, "[PIE] root '" + root.menu_root_id + "' skipped: a condition was not met");
            continue;
        }
        if (std::find(roots.begin(), roots.end(), root.menu_root_id) != roots.end()) continue;
        roots.push_back(root.menu_root_id);
        if (std::any_of(root.conditions.begin(), root.conditions.end(), is_freeform_gate))
            freeform_gated.push_back(root.menu_root_id);
    }
    if (roots.empty()) {
        log(LogLevel::Info, "[PIE] summon skipped: no root's conditions held");
        co_return;
    }

    PieContext c;
    if (!state.devices.empty()) c.capabilities = {"scale.set"};
    c.active_session = state.active_session;
    c.primary_device_id = primary_arm(app, summon.device_id, state.devices);
    if (auto config = load_pie_config(app)) {
        c.haptics_enabled = config->haptics_enabled;
        c.keystrokes = std::move(config->keystrokes);
    } else {
        c.haptics_enabled = true;
    }
    c.registry_actions = registry_actions();
    const bool quick = std::find(roots.begin(), roots.end(), toggle_root_id) != roots.end();
    c.placement = quick ? PiePlacement::Center : summon.placement;
    c.source = std::string(source_text(summon.source));
    c.hold_button = summon.hold_button;
    c.is_freeform_session = !state.freeform_session_ids.empty();
    auto versioning = sm::get_service_version();
    c.supports_workspace_pivot = supports_workspace_pivot(co_await std::move(versioning));
    c.schema_version = 1;
    c.devices = std::move(state.devices);
    c.menu_root_ids = std::move(roots);
    c.freeform_gated_root_ids = std::move(freeform_gated);

    log(LogLevel::Info, "[PIE] showing " + debug_list(c.menu_root_ids) + " (" + std::to_string(c.devices.size()) +
                            " device(s), placement " + std::string(debug_name(c.placement)) + ")");
    auto showing = pie_view::show_pie(app, std::move(c));
    const auto shown = co_await std::move(showing);
    if (!shown) log(LogLevel::Error, "[PIE] failed to show pie: " + shown.error());
}

}  // namespace device_manager::pie::context
