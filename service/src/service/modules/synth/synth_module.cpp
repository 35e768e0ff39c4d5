#include "service/modules/synth/synth_module.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/json_read_reported.hpp"
#include "core/json_serializer.hpp"
#include "core/log.hpp"
#include "core/setting_binding.hpp"
#include "core/utils.hpp"
#include "core/setting_codec_json.hpp"
#include "core/settings.hpp"
#include "net/http.hpp"
#include "net/server.hpp"
#include "service/engine/engine.hpp"
#include "service/manager/http_manager.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/sessions_manager.hpp"
#include "service/sessions/torvik3.hpp"
#include "service/settings/setting_defs.hpp"

namespace korva::modules::synth {

namespace {

using service::http_manager;
using service::http_status;
using service::sessions::session;
using view_ptr = std::shared_ptr<service::sessions::torvik3>;
using json_serializer = serialization::serializer<serialization::format::json>;

const bool s_registered = [] {
    using core::bind_setting;
    using service::settings::setting_def_of;
    bind_setting("features/synth/enabled", s_module_enabled);
    core::settings::set_flags("features/synth/enabled", core::setting_flag::hidden);
    core::settings::set_description("features/synth/enabled",
                                    "Enable or disable the haptic synth module");
    auto& o1 = s_multi_oscillators_defaults[0];
    auto& o2 = s_multi_oscillators_defaults[1];
    bind_setting(setting_def_of("features/synth/oscillator1/shape"), o1.shape);
    bind_setting(setting_def_of("features/synth/oscillator1/amplitude"), o1.amplitude);
    bind_setting(setting_def_of("features/synth/oscillator1/frequency"), o1.frequency);
    bind_setting(setting_def_of("features/synth/oscillator2/shape"), o2.shape);
    bind_setting(setting_def_of("features/synth/oscillator2/amplitude"), o2.amplitude);
    bind_setting(setting_def_of("features/synth/oscillator2/frequency"), o2.frequency);
    return true;
}();

constexpr std::string_view k_all_active = "Could not retrieve an available oscillator. All active.";

struct command_name {
    std::string_view name;
    int id;
};
constexpr command_name s_supported_commands[] = {
    {"set_oscillator", synth_module::set_oscillator},
    {"set_oscillators", synth_module::set_oscillators},
    {"stop_oscillators", synth_module::stop_oscillators},
};

view_ptr find_view(const session& s, std::string_view device_id) {
    const auto held = s.devices.snapshot();
    for (const auto& view : held->arms)
        if (view->device_id() == device_id) return view;
    return nullptr;
}

std::string stopped_message(std::size_t count) {
    return fmt::format("Stopped {} oscillators", count);
}

synth_module::synth_action_result stopped_result(std::size_t count, bool zero_is_not_found) {
    return {count == 0 && zero_is_not_found ? 404 : 200, stopped_message(count), std::nullopt};
}

// Empty, "*" and "all": every oscillator (no value). Otherwise a decimal
// number, a sign allowed, read up to its first other character; false for
// text that starts with none or one beyond 32 bits.
bool parse_oscillator_selector(std::string_view text, std::optional<std::int32_t>& index) {
    index.reset();
    if (text.empty() || text == "*" || text == "all") return true;
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.starts_with('-')) return false;
    }
    std::int32_t value = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc{})
        return false;
    index = value;
    return true;
}

}  // namespace

// ---- life cycle ----

synth_module::synth_module() : synth_module(options{}) {}

synth_module::synth_module(options o)
    : _audio(o.now, o.clock, std::move(o.seams)),
      _now(o.now),
      _listener(std::make_shared<session_events>(this)) {
    KORVA_INFO("[synth] synth_module ctor body: registering command handler...");
    service::command_processor::add_command_handler_plugin(this);
    KORVA_INFO("[synth] synth_module ctor body: initializing http routes...");
    if (auto* e = service::engine::get_instance()) {
        if (auto* http = e->get_http_manager()) init_http_routes(http->service());
        for (auto* manager : {e->sessions_v3_0(), e->sessions_v3_1()})
            if (manager) manager->add_listener(_listener);
    }
    KORVA_INFO("[synth] synth_module ctor body: done");
}

synth_module::~synth_module() {
    service::command_processor::remove_command_handler_plugin(this);
    {
        std::lock_guard lock(_mutex);
        _sessions.clear();
    }
    _listener->module = nullptr;
    _listener.reset();
}

std::uint64_t synth_module::now_ms() const noexcept {
    return static_cast<std::uint64_t>(_now() / 1'000'000);
}

std::optional<std::uint32_t> synth_module::pass_report(const service::sessions::session& session,
                                                       report kind) {
    return _reports.pass(session, kind, now_ms());
}

bool synth_module::has_session_entry(std::uint32_t session_id) {
    std::lock_guard lock(_mutex);
    return _sessions.contains(session_id);
}

std::vector<oscillator_settings> synth_module::multi_oscillators_defaults() {
    std::vector<oscillator_settings> list(2);
    for (std::int32_t i = 0; i < 2; ++i) {
        const auto& values = s_multi_oscillators_defaults[i];
        list[static_cast<std::size_t>(i)] = {i, values.shape.load(), values.amplitude.load(),
                                             values.frequency.load(), 0.f, {0.f, 0.f, 1.f}};
    }
    return list;
}

void synth_module::tick() {
    if (!s_module_enabled.load()) return;
    std::lock_guard lock(_mutex);
    for (auto& channel : _audio.subsystems) channel.tick();
}

void synth_module::session_events::on_session_stop(const std::uint32_t& session_id) {
    auto* module = this->module.load();
    if (module == nullptr) return;
    module->_reports.forget(session_id);
    {
        std::lock_guard lock(module->_mutex);
        if (!module->_sessions.contains(session_id)) return;
    }
    KORVA_DEBUG("[session #{}] disabling oscillators for all devices in session", session_id);
    (void)module->stop(session_id, "all");
    std::lock_guard lock(module->_mutex);
    module->_sessions.erase(session_id);
}

// ---- commands ----

bool synth_module::can_handle_command(devices::device_family family, std::string_view name,
                                      int& code) {
    if (!s_module_enabled.load() || family != devices::device_family::torvik) return false;
    for (const auto& c : s_supported_commands) {
        if (c.name != name) continue;
        code = c.id;
        return true;
    }
    return false;
}

void synth_module::handle_command(const std::shared_ptr<session>& session,
                                  devices::device_family device_family, std::string_view device_id,
                                  int code, std::string_view payload) {
    KORVA_FAIL_IF_MSG(device_family != devices::device_family::torvik, "{}",
                      "Invalid device family");
    // The reader's line and the module's go out together or not at all.
    bool unreadable_logged = false;
    const auto unreadable = [&](report kind) {
        return [&, kind] {
            auto held = pass_report(*session, kind);
            unreadable_logged = held.has_value();
            return held;
        };
    };
    switch (code) {
    case set_oscillator:
    case set_oscillators: {
        oscillator_update_cmd cmd;
        if (!serialization::deserialize_gated(payload, cmd,
                                              unreadable(report::unreadable_start))) {
            if (unreadable_logged)
                KORVA_ERROR("[session #{}] could not start oscillator: {}", session->id(),
                            core::log_excerpt(payload));
            return;
        }
        if (cmd.execute.value_or(true))
            (void)update_settings(session, std::string(device_id), cmd.settings);
        return;
    }
    case stop_oscillators: {
        oscillator_stop_cmd cmd;
        if (!serialization::deserialize_gated(payload, cmd,
                                              unreadable(report::unreadable_stop))) {
            if (unreadable_logged)
                KORVA_ERROR("[session #{}] could not stop oscillator: {}", session->id(),
                            core::log_excerpt(payload));
            return;
        }
        if (cmd.execute.value_or(true)) (void)stop(session->id(), std::string(device_id));
        return;
    }
    default:
        if (const auto held = pass_report(*session, report::unknown_command))
            KORVA_ERROR("[session #{}] unknown command type: {}{}", session->id(), code,
                        core::suppressed_suffix(*held));
    }
}

// ---- actions ----

audio_vibration_subsystem* synth_module::get_vibration_system(const view_ptr& view) {
    for (auto& channel : _audio.subsystems)
        if (channel.arm() == view) return &channel;
    for (auto& channel : _audio.subsystems)
        if (!channel.arm()) return &channel;
    return nullptr;
}

std::optional<std::vector<oscillator_settings>> synth_module::get_settings(const view_ptr& view) {
    std::lock_guard lock(_mutex);
    if (auto* channel = get_vibration_system(view)) return channel->get_settings();
    return std::nullopt;
}

synth_module::synth_action_result synth_module::update_settings(
    const std::shared_ptr<session>& session, const std::string& device_id,
    oscillator_settings& settings) {
    // The arm list is copied and the hold taken before the module mutex.
    const auto view = find_view(*session, device_id);
    const auto hold = session->hold_writes();
    if (!hold) return {404, "session gone", std::nullopt, true};
    std::lock_guard lock(_mutex);
    if (!view) {
        if (const auto held = pass_report(*session, report::not_found))
            KORVA_ERROR("[session #{}] could not find device {} in session{}", session->id(),
                        device_id, core::suppressed_suffix(*held));
        return {404, "Device not found", std::nullopt};
    }
    clamp(settings);
    auto* channel = get_vibration_system(view);
    if (channel == nullptr) {
        if (const auto held = pass_report(*session, report::all_active))
            KORVA_ERROR("[session #{}][device #{}] {}{}", session->id(), device_id, k_all_active,
                        core::suppressed_suffix(*held));
        return {409, std::string(k_all_active), std::nullopt};
    }
    _sessions.insert(session->id());
    channel->bind(view);
    channel->update_oscillator(settings);
    if (core::log::is_enabled(core::log::severity::INFO))
        if (const auto held = pass_report(*session, report::updated)) {
            std::string text;
            json_serializer::serialize_pretty(settings, text);
            KORVA_INFO("[session #{}][{} #{}] updated oscillator: {}{}", session->id(),
                       devices::to_string(view->device_type()), device_id, text,
                       core::suppressed_suffix(*held));
        }
    return {200, "OK", oscillator_value{settings}};
}

synth_module::synth_action_result synth_module::update_settings(
    const std::shared_ptr<session>& session, const std::string& device_id,
    std::vector<oscillator_settings>& settings) {
    if (!find_view(*session, device_id)) {
        oscillator_settings none;
        // The single form logs and answers the missing device.
        auto result = update_settings(session, device_id, none);
        result.data.reset();
        return result;
    }
    for (auto& element : settings) {
        auto result = update_settings(session, device_id, element);
        if (result.status != 200)
            return {result.status, std::move(result.message), std::nullopt, result.session_gone};
    }
    return {200, "OK", oscillator_value{settings}};
}

synth_module::synth_action_result synth_module::update_settings(
    const std::shared_ptr<session>& session, const std::string& device_id,
    oscillator_value& settings) {
    if (settings.valueless_by_exception()) return {400, "Invalid settings variant", std::nullopt};
    return std::visit([&](auto& v) { return update_settings(session, device_id, v); }, settings);
}

synth_module::synth_action_result synth_module::stop() {
    std::lock_guard lock(_mutex);
    std::size_t count = 0;
    for (auto& channel : _audio.subsystems) {
        if (!channel.arm()) continue;
        channel.free();
        ++count;
    }
    return stopped_result(count, false);
}

synth_module::synth_action_result synth_module::stop(std::uint32_t session_id,
                                                     const std::string& device_id) {
    std::lock_guard lock(_mutex);
    std::size_t count = 0;
    for (auto& channel : _audio.subsystems) {
        const auto view = channel.arm();
        if (!view || view->session_id() != session_id) continue;
        if (device_id != "all" && view->device_id() != device_id) continue;
        KORVA_INFO("[session #{}][{} #{}] stopped oscillator", session_id,
                   devices::to_string(view->device_type()), device_id);
        channel.free();
        ++count;
    }
    return stopped_result(count, true);
}

synth_module::synth_action_result synth_module::stop(
    const service::sessions::session_selector& sessions, const devices::device_selector& arms) {
    std::vector<view_ptr> named;
    if (auto* e = service::engine::get_instance()) {
        for (auto* manager : {e->sessions_v3_1(), e->sessions_v3_0()}) {
            if (!manager) continue;
            for (const auto& s : manager->select_sessions(sessions)) {
                // "all" as the arm's id: every arm of the session.
                if (arms.id == "all") {
                    const auto held = s->devices.snapshot();
                    named.insert(named.end(), held->arms.begin(), held->arms.end());
                    continue;
                }
                auto views = s->select_devices<service::sessions::torvik3>(arms);
                named.insert(named.end(), views.begin(), views.end());
            }
        }
    }
    std::lock_guard lock(_mutex);
    std::size_t count = 0;
    for (auto& channel : _audio.subsystems) {
        const auto view = channel.arm();
        if (!view || std::find(named.begin(), named.end(), view) == named.end()) continue;
        KORVA_INFO("[session #{}][{} #{}] stopped oscillator", view->session_id(),
                   devices::to_string(view->device_type()), view->device_id());
        channel.free();
        ++count;
    }
    return stopped_result(count, true);
}

// ---- HTTP ----

void synth_module::init_http_routes(net::http_service& service) {
    KORVA_INFO("Initializing {} module http routes", name());
    constexpr std::string_view base = "/{device_type}/{id_or_index}/oscillator";
    KORVA_INFO("Adding http route: {} [GET, POST, DELETE]", base);
    const auto handler = [this](const service::http_context_ptr& ctx) {
        return handle_http_request(ctx);
    };
    for (const char* method : {"GET", "POST", "DELETE"}) service.routes.add(method, base, handler);
    for (const char* method : {"GET", "POST"})
        service.routes.add(method, "/{device_type}/{id_or_index}/oscillator/{oscillator_selector}",
                           handler);
}

int synth_module::handle_http_request(const service::http_context_ptr& ctx) {
    if (!s_module_enabled.load())
        return http_manager::send_error(ctx, http_status::not_found,
                                        fmt::format("Module {} not enabled", name()));
    std::optional<std::int32_t> index;
    const bool selector_ok =
        parse_oscillator_selector(ctx->request.param("oscillator_selector"), index);
    const std::string& method = ctx->request.method;
    const bool is_delete = method == "DELETE";

    std::string device_text;
    devices::device_selector device;
    if (const int s = http_manager::parse_device_selector_or_400(ctx, device_text, device,
                                                                 is_delete, is_delete);
        s != http_status::ok)
        return s;
    if (device.family != devices::device_family::torvik)
        return http_manager::send_error(ctx, http_status::bad_request, "Device must be an torvik");
    service::sessions::session_selector selector;
    if (const int s =
            http_manager::parse_session_selector_or_400(ctx, selector, is_delete, is_delete);
        s != http_status::ok)
        return s;

    if (is_delete) return http_manager::send(ctx, stop(selector, device));
    if (method != "GET" && method != "POST")
        return http_manager::send_error(ctx, http_status::bad_request, "Method not implemented");

    std::shared_ptr<session> s;
    if (const int st = http_manager::get_session_or_404(ctx, selector, s); st != http_status::ok)
        return st;
    view_ptr view;
    if (const int st = http_manager::get_device_or_404(ctx, s, device, view); st != http_status::ok)
        return st;
    const auto reply = [&](const synth_action_result& result) {
        if (result.session_gone) return http_manager::send_no_session(ctx, selector);
        return http_manager::send(ctx, result);
    };
    const auto invalid_selector = [&] {
        return http_manager::send_error(ctx, http_status::bad_request,
                                        "Invalid oscillator selector");
    };
    if (!selector_ok) return invalid_selector();

    if (method == "GET") {
        auto settings = get_settings(view);
        if (!settings)
            return http_manager::send_error(ctx, http_status::not_found, "Device not found");
        if (!index) return http_manager::send_ok(ctx, http_status::ok, *settings);
        if (*index < 0 || *index > 1) return invalid_selector();
        return http_manager::send_ok(ctx, http_status::ok,
                                     (*settings)[static_cast<std::size_t>(*index)]);
    }
    if (!index) {
        oscillator_value body{multi_oscillators_defaults()};
        if (const int st = http_manager::read_body_json_or_400(ctx, body); st != http_status::ok)
            return st;
        return reply(update_settings(s, view->device_id(), body));
    }
    oscillator_settings body;
    if (const int st = http_manager::read_body_json_or_400(ctx, body); st != http_status::ok)
        return st;
    if (*index == -1) return invalid_selector();
    if (body.oscillator != *index) {
        KORVA_WARNING("[session #{}][{} {}] oscillator selector does not match. Ignoring body",
                      s->id(), view->device_id(), devices::to_string(view->device_type()));
        body.oscillator = *index;
    }
    return reply(update_settings(s, view->device_id(), body));
}

}  // namespace korva::modules::synth
