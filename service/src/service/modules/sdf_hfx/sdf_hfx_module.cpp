#include "service/modules/sdf_hfx/sdf_hfx_module.hpp"

#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/client_reports.hpp"
#include "core/json/raw_json.hpp"
#include "core/json/reader.hpp"
#include "core/json_read_reported.hpp"
#include "core/json_serializer.hpp"
#include "core/lasting.hpp"
#include "core/log.hpp"
#include "core/setting_binding.hpp"
#include "core/setting_value.hpp"
#include "core/utils.hpp"
#include "net/server.hpp"
#include "service/engine/engine.hpp"
#include "service/manager/http_manager.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/sessions_manager.hpp"
#include "service/sessions/torvik3.hpp"
#include "service/settings/setting_defs.hpp"

namespace korva::modules::sdf_hfx {

namespace {

using service::http_context_ptr;
using service::http_manager;
using service::http_status;
using service::sessions::session_selector;
using service::sessions::torvik3;

core::setting_value<bool> s_module_enabled{true};
core::setting_value<bool> s_state_output_default{true};

const bool s_registered = [] {
    using service::settings::setting_def_of;
    core::bind_setting(setting_def_of("features/sdf/enabled"), s_module_enabled);
    core::bind_setting(setting_def_of("features/sdf/state_output"), s_state_output_default);
    return true;
}();

const core::lasting<std::unordered_map<std::string_view, int>> s_supportedConfigure{
    std::unordered_map<std::string_view, int>{{"sdf", 1}}};
const core::lasting<std::unordered_map<std::string_view, int>> s_supportedCommands{
    std::unordered_map<std::string_view, int>{{"sdf", 0}}};

constexpr std::string_view k_method_not_implemented = "Method not implemented";

bool accepts(const std::unordered_map<std::string_view, int>& names, devices::device_family family,
             std::string_view name, int& code) {
    if (family != devices::device_family::torvik) return false;
    const auto it = names.find(name);
    if (it == names.end()) return false;
    code = it->second;
    return true;
}

session_selector naming(std::uint32_t session_id) {
    session_selector s;
    s.all = false;
    s.ambiguous = false;
    s.id = session_id;
    s.text = fmt::format("#{}", session_id);
    return s;
}

devices::device_selector every_arm() {
    devices::device_selector s;
    s.all = true;
    return s;
}

std::vector<sdf_hfx> effects_of(const sdf_cmd& cmd, const serialization::serial_options& options) {
    std::vector<sdf_hfx> effects;
    effects.reserve(cmd.objects.size());
    for (const auto& patch : cmd.objects) effects.push_back(patch_to_sdf_hfx(patch, options));
    return effects;
}

// The session's one arm the route names; an index past the session's arms is
// answered with how many it holds.
int session_arm_or_404(const http_context_ptr& ctx,
                       const std::shared_ptr<service::sessions::session>& session,
                       const devices::device_selector& arms, std::shared_ptr<torvik3>& out) {
    if (!arms.id.empty() || arms.index < 0)
        return http_manager::get_device_or_404(ctx, session, arms, out);
    if (session->select_unique_device(arms, out)) return http_status::ok;
    return http_manager::send_error(
        ctx, http_status::not_found,
        fmt::format("no arm at index {} in session {}, which holds {} arm(s)", arms.index,
                    session->id(), session->select_devices<torvik3>(every_arm()).size()));
}

// Every parameter of a listed effect as a change.
sdf_hfx_patch patch_of(const sdf_hfx_data& entry) {
    sdf_hfx_patch patch;
    patch.id = entry.id;
    patch.shape = entry.shape;
    // Whole, so that components at identity are written too.
    patch.transform = serialization::transform_patch::from(entry.transform, true);
    patch.force_scale = entry.force_scale;
    patch.range = entry.range;
    patch.ease = entry.ease;
    patch.reverse_easing = entry.reverse_easing;
    patch.symmetry = entry.symmetry;
    return patch;
}

}  // namespace

sdf_hfx_module::sdf_hfx_module(sdf_hfx_manager::clock now_ns)
    : _store(std::make_shared<sdf_hfx_manager>(now_ns)) {
    service::command_processor::add_command_handler_plugin(this);
    service::command_processor::add_serialization_plugin(this);
    if (auto* engine = service::engine::get_instance()) {
        if (auto* http = engine->get_http_manager()) init_http_routes(http->service());
        // Every session's stop, those the store never held effects of too.
        for (auto* manager : {engine->sessions_v3_0(), engine->sessions_v3_1()})
            if (manager) manager->add_listener(_store);
    }
}

sdf_hfx_module::~sdf_hfx_module() {
    service::command_processor::remove_command_handler_plugin(this);
    service::command_processor::remove_serialization_plugin(this);
}

void sdf_hfx_module::tick() {
    if (s_module_enabled.load()) _store->tick();
}

// ---- session entries ----

bool sdf_hfx_module::can_handle_configure(devices::device_family family, std::string_view name,
                                          int& code) {
    return accepts(*s_supportedConfigure, family, name, code);
}

bool sdf_hfx_module::can_handle_command(devices::device_family family, std::string_view name,
                                        int& code) {
    return accepts(*s_supportedCommands, family, name, code);
}

template <class Record>
bool sdf_hfx_module::read_entry(const session_ptr& session, std::string_view payload,
                                Record& out) const {
    const auto result = core::json::read(payload, out);
    if (result.ok()) return true;
    report_unreadable<Record>(*session, result.code, payload);
    return false;
}

template <class Record>
void sdf_hfx_module::report_unreadable(const service::sessions::session& session,
                                       core::json::error_code code,
                                       std::string_view payload) const {
    std::uint32_t suppressed = 0;
    if (core::log::is_enabled(core::log::severity::ERROR) &&
        _store->pass_report(sdf_hfx_manager::report::unreadable_entry, session, suppressed))
        serialization::detail::log_read_error(code, core::human_readable_name<Record>(), payload,
                                              suppressed);
}

void sdf_hfx_module::report_missing_device(const service::sessions::session& session,
                                           std::string_view device_id, std::size_t count) const {
    std::uint32_t suppressed = 0;
    if (count > 0 && core::log::is_enabled(core::log::severity::ERROR) &&
        _store->pass_report(sdf_hfx_manager::report::device_not_found, session, suppressed,
                            count))
        KORVA_ERROR("[session #{}] could not find device {} in session{}", session.id(),
                    device_id, core::suppressed_suffix(suppressed));
}

void sdf_hfx_module::handle_configure(const session_ptr& session,
                                      devices::device_family device_family,
                                      std::string_view, int code, std::string_view payload) {
    KORVA_FAIL_IF_MSG(device_family != devices::device_family::torvik, "{}", "Invalid device family");
    if (code != 1) {
        KORVA_ERROR("handle_configure: invalid cmd_type_id={}", code);
        return;
    }
    sdf_configure_cmd cmd;
    read_entry(session, payload, cmd);
    if (cmd.execute.value_or(true)) _store->set_state_output_enabled(*session, cmd.state_output);
}

void sdf_hfx_module::handle_command(const session_ptr& session,
                                    devices::device_family device_family,
                                    std::string_view device_id, int code,
                                    std::string_view payload) {
    KORVA_FAIL_IF_MSG(device_family != devices::device_family::torvik, "{}", "Invalid device family");
    if (code != 0) {
        KORVA_ERROR("handle_command: invalid cmd_type_id={}", code);
        return;
    }
    // The objects are read one at a time, kept only as far as the entry acts
    // on them; in an update whose mode comes first, as the entry is read.
    const std::string arm(device_id);
    const auto view = session->devices.get<torvik3>(arm);
    std::optional<sdf_hfx_manager::update_batch> batch;
    std::size_t count = 0;
    const auto add = [&](const sdf_hfx_patch& patch) {
        ++count;
        if (!view) return;
        if (!batch) batch = _store->begin_update(session->id(), arm);
        batch->add(patch);
    };
    sdf_cmd_head head;
    head.on_update = add;
    if (const auto read = core::json::read(payload, head); !read.ok())
        return report_unreadable<sdf_cmd>(*session, read.code, payload);
    if (!head.execute.value_or(true)) return;
    const auto each_object = [&](const auto& sink) {
        if (head.repeated) {
            sdf_cmd cmd;
            if (!read_entry(session, payload, cmd)) return false;
            for (const auto& patch : cmd.objects) sink(patch);
            return true;
        }
        if (head.objects.empty()) return true;
        core::json::reader r(head.objects);
        r.read_array(
            [&](std::size_t) {
                sdf_hfx_patch patch;
                r.read(patch);
                if (r.ok()) sink(patch);
            },
            r.options().element_separator);
        if (r.ok()) return true;
        report_unreadable<sdf_cmd>(*session, r.error().code, payload);
        return false;
    };
    switch (head.mode) {
    case sdf_mode::set: {
        sdf_cmd cmd;
        cmd.from_space = head.from_space;
        if (head.repeated) {
            if (!read_entry(session, payload, cmd)) return;
        } else if (!head.objects.empty()) {
            if (const auto read = core::json::read(head.objects, cmd.objects); !read.ok())
                return report_unreadable<sdf_cmd>(*session, read.code, payload);
        }
        if (!view) return report_missing_device(*session, arm, 1);
        if (auto refused = _store->set(session, view,
                                       effects_of(cmd, session->get_serial_options()),
                                       cmd.from_space);
            refused && !refused->gone)
            _store->keep_for_reply(*session, std::move(*refused));
        break;
    }
    case sdf_mode::update:
        if (!head.handed_over) {
            batch.reset();
            count = 0;
            if (!each_object(add)) break;
        }
        if (!view) {
            report_missing_device(*session, arm, count);
            break;
        }
        if (batch) _store->update(session, view, *batch, head.from_space);
        break;
    case sdf_mode::remove: {
        std::vector<std::string> ids;
        if (!each_object([&](const sdf_hfx_patch& patch) { ids.push_back(patch.id); })) break;
        for (const auto& id : ids) handle_remove_sdf_cmd(session, arm, id);
        break;
    }
    }
}

bool sdf_hfx_module::handle_update_sdf_cmd(const session_ptr& session,
                                           const std::string& device_id,
                                           const sdf_hfx_patch& patch, space s) const {
    const auto view = session->devices.get<torvik3>(device_id);
    if (!view) {
        report_missing_device(*session, device_id, 1);
        return true;
    }
    return _store->update(session, view, patch, s);
}

void sdf_hfx_module::handle_remove_sdf_cmd(const session_ptr& session,
                                           const std::string& device_id,
                                           const std::string& hfx_id) const {
    _store->clear(*session, device_id, hfx_id);
}

// ---- snapshots ----

bool sdf_hfx_module::session_listing(const service::sessions::session& session,
                                     sdf_list& out) const {
    const auto id = session.id();
    const auto held = _store->listed(id);
    if (!held) return false;
    to_serializable({&*held, 1}, naming(id), every_arm(), {}, out);
    return !out.objects.empty();
}

void sdf_hfx_module::add_status(const service::sessions::session& session, std::size_t count,
                                extra_map& status) const {
    auto refusals = _store->refusals_for_reply(session);
    if (refusals.empty()) {
        if (count > 0) status["sdf"].str = fmt::format("{{\"count\":{}}}", count);
        return;
    }
    sdf_status told{count, std::vector<sdf_refusal_record>{}};
    for (auto& r : refusals)
        told.refused->push_back({r.answer(), std::move(r.device_id), r.sent, r.kept, r.would_hold,
                                 r.limit});
    serialization::serializer<serialization::format::json>::serialize(told, status["sdf"].str);
}

void sdf_hfx_module::contribute_session_full_payload(const service::sessions::session& session,
                                                     extra_map& state, extra_map& status,
                                                     extra_map& config) {
    const bool output = _store->is_state_output_enabled(session.id(), s_state_output_default.load());
    sdf_list listing;
    const bool holds = session_listing(session, listing);
    add_status(session, listing.objects.size(), status);
    if (!holds) return;
    config["sdf"].str = fmt::format("{{\"state_output\":{}}}", output);
    serialization::serializer<serialization::format::json>::serialize(listing, state["sdf"].str);
}

void sdf_hfx_module::contribute_session_streaming_payload(
    const service::sessions::session& session, extra_map& state, extra_map& status) {
    sdf_list listing;
    const bool holds = session_listing(session, listing);
    add_status(session, listing.objects.size(), status);
    if (!holds || !_store->is_state_output_enabled(session.id(), s_state_output_default.load()))
        return;
    serialization::serializer<serialization::format::json>::serialize(listing, state["sdf"].str);
}

// ---- HTTP ----

void sdf_hfx_module::init_http_routes(net::http_service& http) const {
    KORVA_INFO("Initializing {} module http routes", name());
    const auto add = [&](std::string_view route, int (sdf_hfx_module::*handler)(
                                                     const http_context_ptr&) const) {
        KORVA_INFO("Adding http route: {} [GET, POST, PATCH, DELETE]", route);
        for (const auto method : {"GET", "POST", "PATCH", "DELETE"})
            http.routes.add(method, route,
                            [this, handler](const http_context_ptr& ctx) { return (this->*handler)(ctx); });
    };
    add("/{device_type}/{id_or_index}/sdf", &sdf_hfx_module::handle_http_request);
    add("/{device_type}/{id_or_index}/sdf/{hfx_id}", &sdf_hfx_module::handle_http_request);
    add("/sdf", &sdf_hfx_module::handle_flat_http_request);
}

int sdf_hfx_module::reply_listing(const http_context_ptr& ctx, const session_selector& sessions,
                                  const devices::device_selector& arms,
                                  const std::string& filter) const {
    sdf_list listing;
    to_serializable(_store->listed(sessions), sessions, arms, filter, listing);
    return http_manager::send_ok(ctx, http_status::ok, listing);
}

int sdf_hfx_module::handle_http_request(const http_context_ptr& ctx) const {
    const std::string hfx_id(ctx->request.param("hfx_id"));
    const auto& method = ctx->request.method;
    const bool reading = method == "GET", removing = method == "DELETE";
    std::string text;
    devices::device_selector arms;
    if (const int s = http_manager::parse_device_selector_or_400(ctx, text, arms,
                                                                 reading || removing, false);
        s != http_status::ok)
        return s;
    if (arms.family != devices::device_family::torvik)
        return http_manager::send_error(ctx, http_status::bad_request, "Device must be an torvik");
    session_selector sessions;
    if (const int s = http_manager::parse_session_selector_or_400(ctx, sessions, removing, false);
        s != http_status::ok)
        return s;
    if (reading) return http_get(ctx, sessions, arms, hfx_id);
    if (removing) return http_delete(ctx, sessions, arms, hfx_id);
    if (method == "POST" || method == "PATCH")
        return http_write(ctx, sessions, arms, hfx_id, method == "POST");
    return http_manager::send_error(ctx, http_status::not_implemented,
                                    std::string(k_method_not_implemented));
}

int sdf_hfx_module::reply_refusal(const http_context_ptr& ctx,
                                  const sdf_hfx_manager::refusal& refused,
                                  const service::sessions::session& session,
                                  const session_selector& sessions) const {
    if (refused.gone) return http_manager::send_no_session(ctx, sessions);
    if (refused.kept == 0)
        return http_manager::send_error(ctx, http_status::conflict, refused.answer());
    if (const int s = http_manager::check_format_or_400(ctx, "json"); s != http_status::ok)
        return s;
    service::standard_response_t<sdf_list> answer{false, refused.answer(), {}};
    session_listing(session, answer.data);
    ctx->response.status = http_status::conflict;
    return http_manager::send(ctx, answer);
}

int sdf_hfx_module::http_get(const http_context_ptr& ctx, const session_selector& sessions,
                             const devices::device_selector& arms,
                             const std::string& hfx_id) const {
    sdf_list listing;
    to_serializable(_store->listed(sessions), sessions, arms, hfx_id, listing);
    if (!hfx_id.empty() && listing.objects.empty())
        return http_manager::send_error(
            ctx, http_status::not_found,
            fmt::format("sdf not found (session={}, device={}, id={})", sessions.text, arms.id,
                        hfx_id));
    return http_manager::send_ok(ctx, http_status::ok, listing);
}

int sdf_hfx_module::http_write(const http_context_ptr& ctx, const session_selector& sessions,
                               const devices::device_selector& arms, const std::string& hfx_id,
                               bool post) const {
    std::shared_ptr<service::sessions::session> session;
    if (const int s = http_manager::get_session_or_404(ctx, sessions, session); s != http_status::ok)
        return s;
    std::shared_ptr<torvik3> view;
    if (const int s = session_arm_or_404(ctx, session, arms, view); s != http_status::ok)
        return s;
    if (!hfx_id.empty()) {
        sdf_hfx_patch patch;
        if (const int s = http_manager::read_body_json_or_400(ctx, patch); s != http_status::ok)
            return s;
        if (post) {
            if (!patch.id.empty() && patch.id != hfx_id)
                return http_manager::send_error(
                    ctx, http_status::bad_request,
                    fmt::format("hfx_id mismatch: path='{}' body='{}'", hfx_id, patch.id));
            patch.id = hfx_id;
            if (const auto refused =
                    _store->set(session, view,
                                patch_to_sdf_hfx(patch, session->get_serial_options()),
                                space::application))
                return reply_refusal(ctx, *refused, *session, sessions);
        } else {
            patch.id = hfx_id;
            if (!_store->exists(session->id(), view->device_id(), hfx_id))
                return http_manager::send_error(
                    ctx, http_status::not_found,
                    fmt::format("sdf '{}' not found on device #{}", hfx_id, view->device_id()));
            if (!_store->update(session, view, patch, space::application))
                return http_manager::send_no_session(ctx, sessions);
        }
    } else {
        sdf_cmd cmd;
        if (const int s = http_manager::read_body_json_or_400(ctx, cmd); s != http_status::ok)
            return s;
        if (post) {
            if (cmd.mode != sdf_mode::set)
                KORVA_WARNING("POST implies mode=set; ignoring mismatched mode from body");
            if (const auto refused = _store->set(
                    session, view, effects_of(cmd, session->get_serial_options()), cmd.from_space))
                return reply_refusal(ctx, *refused, *session, sessions);
        } else {
            if (cmd.mode != sdf_mode::update)
                KORVA_WARNING("PATCH implies mode=update; ignoring mismatched mode from body");
            for (const auto& patch : cmd.objects)
                if (!handle_update_sdf_cmd(session, view->device_id(), patch, cmd.from_space))
                    return http_manager::send_no_session(ctx, sessions);
        }
    }
    auto resolved = arms;
    resolved.id = view->device_id();
    resolved.all = false;
    return reply_listing(ctx, naming(session->id()), resolved, hfx_id);
}

int sdf_hfx_module::http_delete(const http_context_ptr& ctx, const session_selector& sessions,
                                const devices::device_selector& arms,
                                const std::string& hfx_id) const {
    const std::string effect = hfx_id.empty() ? std::string("all") : hfx_id;
    const auto done = [&] {
        return http_manager::send(ctx, service::standard_response{true, {}});
    };
    // An arm named by id is the store's to find; by index, type or family,
    // only the session's arms that match and hold effects are cleared.
    const bool by_id = !arms.id.empty();
    const auto holds_arm = [&](std::uint32_t session_id, const std::string& device_id) {
        const auto held = _store->listed(session_id);
        return held && held->effects->contains(device_id);
    };
    const auto clear_matching = [&](const service::sessions::session& session,
                                    const std::vector<std::shared_ptr<torvik3>>& views) {
        bool found = false;
        for (const auto& view : views)
            if (is_wildcard(hfx_id) ? holds_arm(session.id(), view->device_id())
                                    : _store->exists(session.id(), view->device_id(), hfx_id))
                found = _store->clear(session, view->device_id(), effect) || found;
        return found;
    };
    const auto not_found = [&] {
        return http_manager::send_error(ctx, http_status::not_found,
                                        fmt::format("sdf '{}' not found on device {} session '{}'",
                                                    hfx_id, arms.id, sessions.text));
    };
    bool found = false;
    if (sessions.all) {
        for (const auto& held : _store->listed()) {
            const auto session = held.session.lock();
            if (by_id) {
                const bool cleared = session ? _store->clear(*session, arms.id, effect)
                                             : _store->clear(held.id, arms.id, effect);
                found = cleared || found;
                continue;
            }
            if (session)
                found = clear_matching(*session, session->select_devices<torvik3>(arms)) || found;
        }
        // As for one session: what the path names was held by none.
        if (!hfx_id.empty() && !found) return not_found();
        return done();
    }
    std::shared_ptr<service::sessions::session> session;
    if (const int s = http_manager::get_session_or_404(ctx, sessions, session); s != http_status::ok)
        return s;
    if (by_id) {
        found = _store->clear(*session, arms.id, effect);
    } else if (arms.index >= 0) {
        std::shared_ptr<torvik3> view;
        if (const int s = session_arm_or_404(ctx, session, arms, view); s != http_status::ok)
            return s;
        found = clear_matching(*session, {view});
    } else {
        found = clear_matching(*session, session->select_devices<torvik3>(arms));
    }
    if (!hfx_id.empty() && !found) return not_found();
    return done();
}

int sdf_hfx_module::handle_flat_http_request(const http_context_ptr& ctx) const {
    const auto& method = ctx->request.method;
    const bool reading = method == "GET", removing = method == "DELETE";
    session_selector sessions;
    if (const int s = http_manager::parse_session_selector_or_400(ctx, sessions,
                                                                  reading || removing, false);
        s != http_status::ok)
        return s;
    if (removing) {
        if (sessions.all) {
            _store->clear_all();
        } else {
            for (const auto& held : _store->listed()) {
                const auto session = held.session.lock();
                if (session && service::sessions::sessions_manager::matches(*session, sessions))
                    _store->clear(*session, "all", "all");
            }
        }
        return http_manager::send_ok(ctx, http_status::ok, sdf_list{});
    }
    if (reading) return reply_listing(ctx, sessions, every_arm(), "all");
    const auto resolve = [&](std::shared_ptr<service::sessions::session>& out) {
        return http_manager::get_session_or_404(ctx, sessions, out);
    };
    const auto checked = [&](const std::string& id, const std::vector<std::string>& devices) {
        if (id.empty())
            return http_manager::send_error(ctx, http_status::bad_request,
                                            "sdf entry has empty 'id'");
        if (devices.empty())
            return http_manager::send_error(ctx, http_status::bad_request,
                                            "sdf entry has empty 'devices'");
        return static_cast<int>(http_status::ok);
    };
    if (method == "POST") {
        sdf_patch_list body;
        if (const int s = http_manager::read_body_json_or_400(ctx, body); s != http_status::ok)
            return s;
        // The entries' effects in order, set together when the request ends
        // or an entry fails; the session is the request's for every entry.
        std::shared_ptr<service::sessions::session> session;
        std::vector<sdf_hfx_manager::placed_effect> placed;
        placed.reserve(body.objects.size());
        // A refusal, or nothing; either way what came before it is in.
        const auto apply = [&] {
            sdf_hfx_manager::set_result refused;
            if (!placed.empty())
                refused = _store->set(session, std::move(placed), space::application);
            placed.clear();
            return refused;
        };
        for (const auto& entry : body.objects) {
            if (const int s = checked(entry.id, entry.devices); s != http_status::ok) {
                if (const auto refused = apply())
                    return reply_refusal(ctx, *refused, *session, sessions);
                return s;
            }
            if (!session)
                if (const int s = resolve(session); s != http_status::ok) return s;
            const auto effect = patch_to_sdf_hfx(entry, session->get_serial_options());
            for (const auto& arm : entry.devices) {
                auto view = session->devices.get<torvik3>(arm);
                if (!view) {
                    if (const auto refused = apply())
                        return reply_refusal(ctx, *refused, *session, sessions);
                    return http_manager::send_error(
                        ctx, http_status::not_found,
                        fmt::format("device {} not found in session {}", arm, session->id()));
                }
                placed.emplace_back(std::move(view), effect);
            }
        }
        if (const auto refused = apply()) return reply_refusal(ctx, *refused, *session, sessions);
        return reply_listing(ctx, sessions, every_arm(), {});
    }
    if (method == "PATCH") {
        sdf_list body;
        if (const int s = http_manager::read_body_json_or_400(ctx, body); s != http_status::ok)
            return s;
        for (const auto& entry : body.objects) {
            std::shared_ptr<service::sessions::session> session;
            if (const int s = checked(entry.id, entry.devices); s != http_status::ok) return s;
            if (const int s = resolve(session); s != http_status::ok) return s;
            const auto patch = patch_of(entry);
            for (const auto& arm : entry.devices)
                if (!handle_update_sdf_cmd(session, arm, patch, space::application))
                    return http_manager::send_no_session(ctx, sessions);
        }
        return reply_listing(ctx, sessions, every_arm(), {});
    }
    return http_manager::send_error(ctx, http_status::not_implemented,
                                    std::string(k_method_not_implemented));
}

}  // namespace korva::modules::sdf_hfx
