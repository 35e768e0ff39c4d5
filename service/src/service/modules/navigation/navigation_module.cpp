#include "service/modules/navigation/navigation_module.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "core/json_read_reported.hpp"
#include "core/json_serializer.hpp"
#include "core/log.hpp"
#include "net/server.hpp"
#include "service/engine/engine.hpp"
#include "service/events/device_events.hpp"
#include "service/events/event_gates.hpp"
#include "service/manager/http_manager.hpp"
#include "service/modules/navigation/bubble_navigation.hpp"
#include "service/modules/navigation/clutch_navigation.hpp"
#include "service/modules/navigation/navigation_events.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/sessions_manager.hpp"
#include "service/sessions/torvik3.hpp"

namespace korva::modules::navigation {

namespace {

using service::events::event;
using service::events::event_stage;
using service::http_manager;
using service::http_status;

constexpr std::string_view k_route = "/{device_type}/{id_or_index}/config/navigation";

constexpr std::array<navigation_mode_descriptor, 2> k_mode_table{{
    {navigation_mode::bubble, "bubble", event_stage::stable, &bubble_navigation::descriptor_start},
    {navigation_mode::clutch, "clutch", event_stage::experimental,
     &clutch_navigation::descriptor_start},
}};

template <class Data>
void publish(std::uint32_t session_id, std::string_view device_id, navigation_mode mode) {
    service::events::event_bus::instance().enqueue(
        event<Data>(std::string(), Data{session_id, std::string(device_id), mode}));
}

std::string arm_tag(std::uint32_t session_id, const service::sessions::torvik3& arm) {
    return fmt::format("[session #{}][{} #{}]", session_id, arm.device_type(), arm.device_id());
}

std::string serialize_status(const base_navigation_behaviour& behaviour) {
    navigation_status_output out;
    out.mode = behaviour.mode();
    if (out.mode == navigation_mode::bubble || out.mode == navigation_mode::clutch)
        out.engaged = behaviour.is_engaged();
    std::string text;
    serialization::serializer<serialization::format::json>::serialize(out, text);
    return text;
}

}  // namespace

std::string_view mode_name(navigation_mode mode) noexcept {
    const auto* d = find_mode_descriptor(mode);
    return d ? d->name : std::string_view("unknown");
}

const navigation_mode_descriptor* find_mode_descriptor(navigation_mode mode) noexcept {
    for (const auto& d : k_mode_table)
        if (d.mode == mode) return &d;
    return nullptr;
}

navigation_action_result refuse_start(int status, std::string message) {
    return {status, std::move(message), std::nullopt, std::nullopt};
}

navigation_action_result refuse_invalid(const service::events::invalid_value_event_data& report) {
    auto result = refuse_start(400, fmt::format("{}: {}", report.field, report.reason));
    result.invalid = report;
    return result;
}

service::devices_manager* engine_devices() noexcept {
    auto* const engine = service::engine::get_instance();
    return engine ? &engine->devices() : nullptr;
}

navigation_module::navigation_module() {
    service::command_processor::add_command_handler_plugin(this);
    service::command_processor::add_serialization_plugin(this);
    if (auto* const engine = service::engine::get_instance())
        if (auto* const http = engine->get_http_manager()) init_http_routes(http->service());
}

navigation_module::~navigation_module() {
    service::command_processor::remove_command_handler_plugin(this);
    service::command_processor::remove_serialization_plugin(this);
    _disconnects = {};
    _listener.reset();
    std::lock_guard lock(_mutex);
    _behaviours.clear();
}

bool navigation_module::start() {
    _listener = std::make_shared<lifecycle_listener>(this);
    if (auto* const engine = service::engine::get_instance()) {
        if (auto* const m = engine->sessions_v3_1()) m->add_listener(_listener);
        if (auto* const m = engine->sessions_v3_0()) m->add_listener(_listener);
    }
    _disconnects = service::events::event_bus::instance()
                       .subscribe<event<service::events::device_disconnected_event_data>>(
                           [this](const event<service::events::device_disconnected_event_data>& e) {
                               if (e.payload.device_family == devices::device_family::torvik)
                                   erase_device(e.payload.device_id);
                           });
    return true;
}

void navigation_module::tick() {
    std::lock_guard lock(_mutex);
    for (auto& [session_id, arms] : _behaviours)
        for (auto& [device_id, behaviour] : arms) behaviour->tick();
}

base_navigation_behaviour* navigation_module::find_behaviour(std::uint32_t session_id,
                                                             std::string_view device_id) const {
    const auto s = _behaviours.find(session_id);
    if (s == _behaviours.end()) return nullptr;
    const auto d = s->second.find(device_id);
    return d == s->second.end() ? nullptr : d->second.get();
}

navigation_action_result navigation_module::install_behaviour(const session_ptr& session,
                                                              const arm_ptr& device,
                                                              navigation_mode mode,
                                                              const behaviour_factory& factory,
                                                              const behaviour_updater& updater) {
    navigation_action_result result;
    // A behaviour holds its session: made after the stop's cleanup, it would
    // tick for good.
    const auto hold = session->hold_writes();
    if (!hold) {
        result.status = 404;
        result.session_gone = true;
        result.message = fmt::format("[session #{}] gone: navigation not started", session->id());
        return result;
    }
    std::lock_guard lock(_mutex);
    const auto name = mode_name(mode);
    const auto session_id = session->id();
    const auto& device_id = device->device_id();
    const auto tag = arm_tag(session_id, *device);
    device->reset_workspace_transform_velocity();
    auto& arms = _behaviours[session_id];
    if (const auto it = arms.find(device_id); it != arms.end()) {
        if (it->second->mode() == mode) {
            updater(*it->second);
            publish<navigation_updated_event_data>(session_id, device_id, mode);
            result.message = fmt::format("{} Updated {} navigation", tag, name);
            result.config = it->second->serialize_config();
            KORVA_INFO("{}", result.message);
            return result;
        }
        const auto old = it->second->mode();
        it->second->disengage();
        arms.erase(it);
        publish<navigation_stopped_event_data>(session_id, device_id, old);
        KORVA_INFO("{} Swapping navigation mode to {}", tag, name);
    }
    auto& created = arms[device_id] = factory();
    publish<navigation_started_event_data>(session_id, device_id, mode);
    result.message = fmt::format("{} Started {} navigation", tag, name);
    result.config = created->serialize_config();
    KORVA_INFO("{}", result.message);
    return result;
}

navigation_action_result navigation_module::stop_navigation(std::uint32_t session_id,
                                                            const arm_ptr& device) {
    std::lock_guard lock(_mutex);
    const auto& device_id = device->device_id();
    device->reset_workspace_transform_velocity();
    KORVA_INFO("[session #{}][device #{}] Stopping navigation", session_id, device_id);
    navigation_action_result result;
    const auto s = _behaviours.find(session_id);
    auto* const arms = s == _behaviours.end() ? nullptr : &s->second;
    const auto d = arms ? arms->find(device_id) : device_table::iterator{};
    if (arms == nullptr || d == arms->end()) {
        result.message =
            fmt::format("[session #{}][device #{}] Navigation already stopped", session_id, device_id);
        KORVA_INFO("{}", result.message);
        return result;
    }
    const auto mode = d->second->mode();
    d->second->disengage();
    arms->erase(d);
    publish<navigation_stopped_event_data>(session_id, device_id, mode);
    result.message = fmt::format("[session #{}][device #{}] Stopped {} navigation", session_id,
                                 device_id, mode_name(mode));
    KORVA_INFO("{}", result.message);
    return result;
}

void navigation_module::erase_session(std::uint32_t session_id) {
    std::lock_guard lock(_mutex);
    const auto s = _behaviours.find(session_id);
    _reports.forget(session_id);
    if (s == _behaviours.end()) return;
    KORVA_INFO("[session #{}] disabling navigation for all devices in session", session_id);
    for (auto& [device_id, behaviour] : s->second) behaviour->disengage();
    _behaviours.erase(s);
}

void navigation_module::erase_device(const std::string& device_id) {
    std::lock_guard lock(_mutex);
    for (auto s = _behaviours.begin(); s != _behaviours.end();) {
        auto& arms = s->second;
        if (const auto d = arms.find(device_id); d != arms.end()) {
            const auto mode = d->second->mode();
            d->second->disengage();
            arms.erase(d);
            publish<navigation_stopped_event_data>(s->first, device_id, mode);
            KORVA_INFO("[session #{}][device #{}] navigation stopped (device disconnected)",
                       s->first, device_id);
        }
        s = arms.empty() ? _behaviours.erase(s) : std::next(s);
    }
}

// ---- snapshots ----

void navigation_module::contribute(const service::sessions::session& session,
                                   devices::device_family family, std::string_view device_id,
                                   extra_map& state, extra_map& status, extra_map* config) {
    if (family != devices::device_family::torvik) return;
    std::lock_guard lock(_mutex);
    const auto* behaviour = find_behaviour(session.id(), device_id);
    if (behaviour == nullptr) return;
    status["navigation"] = core::json::raw_json{serialize_status(*behaviour)};
    if (auto text = behaviour->serialize_state(); !text.empty())
        state["navigation"] = core::json::raw_json{std::move(text)};
    if (config) (*config)["navigation"] = core::json::raw_json{behaviour->serialize_config()};
}

void navigation_module::contribute_device_full_payload(const service::sessions::session& session,
                                                       devices::device_family family,
                                                       std::string_view device_id,
                                                       extra_map& state, extra_map& status,
                                                       extra_map& config) {
    contribute(session, family, device_id, state, status, &config);
}

void navigation_module::contribute_device_streaming_payload(
    const service::sessions::session& session, devices::device_family family,
    std::string_view device_id, extra_map& state, extra_map& status) {
    contribute(session, family, device_id, state, status, nullptr);
}

navigation_action_result navigation_module::get_active_config(std::uint32_t session_id,
                                                              const arm_ptr& arm) {
    std::lock_guard lock(_mutex);
    navigation_action_result result;
    const auto* behaviour = find_behaviour(session_id, arm->device_id());
    if (behaviour == nullptr) {
        result.status = 404;
        result.message = fmt::format("[session #{}][device #{}] No active navigation found",
                                     session_id, arm->device_id());
        KORVA_DEBUG("{}", result.message);
        return result;
    }
    result.config = behaviour->serialize_config();
    result.message = fmt::format("[session #{}][device #{}] Fetched navigation settings",
                                 session_id, arm->device_id());
    return result;
}

// ---- configure command ----

bool navigation_module::can_handle_configure(devices::device_family family, std::string_view name,
                                             int& code) {
    if (family != devices::device_family::torvik) return false;
    code = k_configure_code;
    return name == "navigation";
}

void navigation_module::handle_configure(const session_ptr& session, devices::device_family,
                                         std::string_view device_id, int, std::string_view payload) {
    const auto arms = session->devices.snapshot();
    arm_ptr arm;
    for (const auto& view : arms->arms)
        if (view->device_id() == device_id) {
            arm = view;
            break;
        }
    if (!arm) {
        if (const auto held = _reports.pass(*session, report::device_not_found,
                                            service::events::gate_now_ms()))
            KORVA_ERROR("[session #{}] could not find device {} in session{}", session->id(),
                        device_id, core::suppressed_suffix(*held));
        return;
    }
    navigation_configure_cmd cmd;
    if (!serialization::deserialize_gated(
            payload, cmd, [&] {
                return _reports.pass(*session, report::unreadable,
                                     service::events::gate_now_ms());
            }))
        return;
    if (cmd.execute && !*cmd.execute) return;
    if (apply_configure(session, arm, cmd, true).session_gone) return;
    session->flag_config_updated({"navigation"});
}

navigation_action_result navigation_module::apply_configure(const session_ptr& session,
                                                            const arm_ptr& arm,
                                                            const navigation_configure_cmd& cmd,
                                                            bool from_session) {
    const auto* descriptor = find_mode_descriptor(cmd.mode);
    if (descriptor == nullptr) return stop_navigation(session->id(), arm);
    auto result =
        descriptor->stage == event_stage::experimental &&
                !session->get_serial_options().experimental.enabled
            ? refuse_start(404, fmt::format("[session #{}][device #{}] navigation mode '{}' is "
                                            "gated (enable the corresponding serialization stage)",
                                            session->id(), arm->device_id(), descriptor->name))
            : descriptor->start(*this, session, arm, cmd);
    if (result.status == 200 || result.session_gone) return result;
    const auto held = _reports.pass(*session, result.invalid ? report::invalid : report::refused,
                                    service::events::gate_now_ms());
    if (!held) return result;
    KORVA_WARNING("{}{}", result.message, core::suppressed_suffix(*held));
    using service::events::invalid_value_event_data;
    auto& bus = service::events::event_bus::instance();
    if (result.invalid) bus.enqueue(event<invalid_value_event_data>(std::string(), *result.invalid));
    if (from_session)
        bus.enqueue(event<invalid_value_event_data>(
            std::string(), {"configure.navigation", result.message, "navigation"}));
    return result;
}

// ---- route ----

void navigation_module::init_http_routes(net::http_service& service) {
    KORVA_INFO("Initializing Navigation module http routes");
    KORVA_INFO("Adding http route: {} [GET, POST, DELETE]", k_route);
    for (const char* method : {"GET", "POST", "DELETE"})
        service.routes.add(method, std::string(k_route),
                           [this](const service::http_context_ptr& ctx) {
                               return handle_http_request(ctx);
                           });
}

int navigation_module::handle_http_request(const service::http_context_ptr& ctx) {
    const std::string_view method = ctx->request.method;
    const bool del = method == "DELETE";
    std::string text;
    devices::device_selector device;
    if (const int s = http_manager::parse_device_selector_or_400(ctx, text, device, del, false);
        s != http_status::ok)
        return s;
    if (device.family != devices::device_family::torvik)
        return http_manager::send_error(ctx, http_status::bad_request, "Device must be an torvik");
    service::sessions::session_selector selector;
    if (const int s = http_manager::parse_session_selector_or_400(ctx, selector, del, false);
        s != http_status::ok)
        return s;
    session_ptr session;
    if (const int s = http_manager::get_session_or_404(ctx, selector, session); s != http_status::ok)
        return s;
    arm_ptr arm;
    if (const int s = http_manager::get_device_or_404(ctx, session, device, arm);
        s != http_status::ok)
        return s;

    if (method == "GET") {
        const auto result = get_active_config(session->id(), arm);
        if (!result.config) return http_manager::send_error(ctx, result.status, result.message);
        return http_manager::send_ok(ctx, http_status::ok, core::json::raw_json{*result.config});
    }
    if (method == "POST") {
        navigation_configure_cmd cmd;
        if (const int s = http_manager::read_body_json_or_400(ctx, cmd); s != http_status::ok)
            return s;
        const auto result = apply_configure(session, arm, cmd);
        if (result.session_gone) return http_manager::send_no_session(ctx, selector);
        if (result.status != 200) return http_manager::send_error(ctx, result.status, result.message);
        session->flag_config_updated({"navigation"});
        if (result.config)
            return http_manager::send_ok(ctx, http_status::ok, core::json::raw_json{*result.config});
        return http_manager::send_ok(ctx, http_status::ok, result.message);
    }
    if (del) {
        const auto result = stop_navigation(session->id(), arm);
        session->flag_config_updated({"navigation"});
        return http_manager::send_ok(ctx, http_status::ok, result.message);
    }
    return http_manager::send_error(ctx, http_status::not_implemented, "Method not implemented");
}

}  // namespace korva::modules::navigation
