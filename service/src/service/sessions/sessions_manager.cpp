#include "service/sessions/sessions_manager.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/setting_binding.hpp"
#include "devices/torvik3.hpp"
#include "service/engine/engine.hpp"
#include "service/events/event_gates.hpp"
#include "service/events/event_system.hpp"
#include "service/events/rate_events.hpp"
#include "service/main_loop.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/serialization/commands/deserialize.hpp"
#include "service/serialization/overlay.hpp"
#include "service/serialization/serial_options_query.hpp"
#include "service/sessions/session_serialization.hpp"
#include "service/sessions/commands_processor.hpp"
#include "service/sessions/freeform_fingerprinter.hpp"
#include "service/sessions/torvik3.hpp"
#include "service/settings/setting_defs.hpp"

namespace korva::service::sessions {

namespace {

const bool s_registered = [] {
    using core::bind_setting;
    using core::settings;
    using service::settings::setting_def_of;
    bind_setting(setting_def_of("rate/websocket/drop_warning_threshold"),
                 s_cmd_drop_warn_threshold);
    bind_setting(setting_def_of("rate/websocket/drop_warning_window_ms"), s_cmd_drop_window_ms);
    bind_setting(setting_def_of("rate/websocket/tick_on_empty_batch"), s_tick_on_empty_batch);
    settings::register_setting_alias("session/commands/drop_warning_threshold",
                                     "rate/websocket/drop_warning_threshold", 0);
    settings::register_setting_alias("session/commands/drop_warning_window_ms",
                                     "rate/websocket/drop_warning_window_ms", 0);
    settings::register_setting_alias("session/commands/tick_on_empty_batch",
                                     "rate/websocket/tick_on_empty_batch", 0);
    return true;
}();

using commands::system_commands;
using flags_t = command_processor::batch_flags;
namespace wire = serialization::sessions;

std::uint64_t steady_us() noexcept {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::optional<std::string> present(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

void publish_dropped(std::uint32_t client_id, std::string_view command, std::uint32_t count,
                     std::string message) {
    const events::event<events::sim_cmd_dropped_event_data> e{
        std::move(message), {std::to_string(client_id), std::string(command), count}};
    KORVA_PUBLISH_EVENT(e);
}

// What a callback could not finish: logged, never thrown into the port's thread.
void log_callback_failure(std::string_view prefix, std::uint32_t id, std::string_view what) {
    KORVA_ERROR("[{} #{}] {}", prefix, id, what);
}

}  // namespace

sessions_manager::sessions_manager(serialization::version version, service_context& context,
                                   devices_manager& devices_manager)
    : _version(version),
      _context(context),
      _devices_manager(devices_manager),
      _command_processor(std::make_unique<command_processor>(context)) {
    _ws_service.on_open = [this](const std::shared_ptr<net::ws_channel>& channel,
                                 const net::http_request& upgrade) {
        on_client_connect(channel, upgrade);
    };
    _ws_service.on_message = [this](const std::shared_ptr<net::ws_channel>& channel,
                                    std::string_view text) { on_message_received(channel, text); };
    _ws_service.on_close = [this](const std::shared_ptr<net::ws_channel>& channel) {
        on_client_disconnect(channel);
    };
    _tick_id = main_loop::get_instance()->register_on_tick([this] { on_main_loop_tick(); });
}

sessions_manager::~sessions_manager() {
    main_loop::get_instance()->unregister_on_tick(_tick_id);
    // Sessions that routes or modules still hold must not reach a dead manager.
    std::lock_guard lock(_mutex);
    for (const auto& [id, s] : _sessions) s->set_manager(nullptr);
    for (const auto& c : _closing_sessions) c.session->set_manager(nullptr);
}

std::string sessions_manager::ws_close_payload(std::uint16_t code, std::string_view reason) {
    std::string payload;
    payload.reserve(2 + reason.size());
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xff));
    payload.append(reason);
    return payload;
}

bool sessions_manager::viewer_needs_full_reply(const target_memo& memo, std::uint32_t viewer_id,
                                               std::uint32_t target_id,
                                               std::uint64_t target_generation) noexcept {
    if (memo.target_id != target_id) return true;
    return target_id != viewer_id && memo.target_generation != target_generation;
}

// ---- connect ----

void sessions_manager::on_client_connect(const std::shared_ptr<net::ws_channel>& channel,
                                         const net::http_request& upgrade) {
    const auto client_id = channel->id();
    bool registered = false;
    bool sent = false;
    try {
        auto s = std::make_shared<session>(client_id, _devices_manager);

        const auto user_agent = upgrade.header("User-Agent");
        const auto origin = upgrade.header("Origin");
        KORVA_DEBUG("[client #{}] peer '{}' user-agent '{}' origin '{}'", client_id,
                    channel->peer(), user_agent, origin);
        s->set_peer_info({present(channel->peer()), present(user_agent), present(origin)});

        auto options = serialization::serial_options::from_global_settings();
        if (serialization::patch_has_value(serial_options_patch_from_request(upgrade))) {
            options = serial_options_from_request(upgrade, std::to_string(client_id));
            s->set_serial_options(options);
            KORVA_INFO("[client #{}] serial options seeded from upgrade URL (preview={}, "
                       "experimental={})",
                       client_id, options.preview.enabled, options.experimental.enabled);
        }
        const auto profile = upgrade.param("profile");
        const auto required = upgrade.param("required_version");
        if (options.preview.enabled) {
            if (!profile.empty()) s->set_profile(std::string(profile));
            if (!required.empty() && !s->check_version(std::string(required))) {
                KORVA_WARNING("[client #{}] closing connection ({}): required version '{}' not "
                              "satisfied",
                              client_id, k_version_mismatch_code, required);
                channel->close(k_version_mismatch_code, "version mismatch");
                return;
            }
        } else if (!profile.empty() || !required.empty()) {
            KORVA_WARNING("[client #{}] negotiation params present but the version-negotiation "
                          "stage is off: 'profile'/'required_version' ignored (pass "
                          "?preview=true or enable the global preview master)",
                          client_id);
        }

        std::uint64_t seq = 0;
        {
            std::lock_guard lock(_mutex);
            // Only now: announcements made during the handshake belong to a
            // session that may never start, and must not reach the listeners.
            s->set_manager(this);
            update_devices(s, false);
            auto& record = _channels[client_id];
            record = ws_channel_data{0, {client_id, 0}};
            _sessions[client_id] = s;
            _session_buffers.try_emplace(client_id, std::make_shared<session_command_buffer>());
            seq = ++record.seq;
            registered = true;
        }
        std::string text;
        wire::serialize_full_snapshot(_version, _devices_manager.get_ready_devices_snapshot(true),
                                      *s, text, wire::serialization_trace{seq, steady_us()},
                                      std::nullopt);
        s->start();
        notify_session_event({session_event::started, client_id, {}, {}, {}});
        channel->send(text);
        sent = true;
        KORVA_DEBUG("[client #{}] first snapshot sent ({} bytes, profile '{}')", client_id,
                    text.size(), s->get_profile());
        KORVA_INFO("[client #{}] connected", client_id);
    } catch (const std::exception& e) {
        log_callback_failure("client", client_id, fmt::format("connect failed: {}", e.what()));
    } catch (...) {
        log_callback_failure("client", client_id, "connect failed");
    }
    if (sent) return;
    // A registered client still gets its first reply; one without a session
    // could never be answered, so it is sent away.
    if (registered)
        channel->send("{}");
    else if (channel->is_open())
        channel->close(1011, "internal error");
}

// ---- message ----

void sessions_manager::on_message_received(const std::shared_ptr<net::ws_channel>& channel,
                                           std::string_view text) {
    const auto client_id = channel->id();
    bool replied = false;
    try {
        _handle_message(channel, client_id, text, replied);
    } catch (const std::exception& e) {
        log_callback_failure("session", client_id, fmt::format("message failed: {}", e.what()));
    } catch (...) {
        log_callback_failure("session", client_id, "message failed");
    }
    if (!replied) channel->send("{}");
}

void sessions_manager::_handle_message(const std::shared_ptr<net::ws_channel>& channel,
                                       std::uint32_t client_id, std::string_view text,
                                       bool& replied) {
    std::shared_ptr<session> own;
    {
        std::lock_guard lock(_mutex);
        if (const auto it = _sessions.find(client_id); it != _sessions.end()) own = it->second;
    }
    const auto options =
        own ? own->get_serial_options() : serialization::serial_options::from_global_settings();

    auto& batch = _message_batch;
    batch.recycle();
    serialization::commands::deserialize_commands(_version, text, batch, options);
    batch.origin_session_id = client_id;

    std::shared_ptr<session> target;
    std::shared_ptr<session_command_buffer> buffer;
    bool unknown_target = false;
    std::uint32_t asked = batch.session_id;
    {
        std::lock_guard lock(_mutex);
        const auto own_it = _sessions.find(client_id);
        if (own_it == _sessions.end()) {
            KORVA_ERROR("Condition \"!_sessions.contains(client_id)\" is true.\n{}",
                        "No session created with this client ID.");
            replied = true;  // nothing to answer for
            return;
        }
        own = own_it->second;
        target = own;
        if (asked == 0 || asked == client_id) {
            batch.session_id = client_id;
        } else if (const auto it = _sessions.find(asked); it != _sessions.end()) {
            target = it->second;
        } else {
            unknown_target = true;
            batch.recycle();
            batch.session_id = client_id;
            batch.origin_session_id = client_id;
        }
        const auto buf_it = _session_buffers.find(target->id());
        if (buf_it == _session_buffers.end()) {
            KORVA_ERROR("Condition \"buf_it == _session_buffers.end()\" is true.\n{}",
                        fmt::format("[client #{}] no buffer for session {}", client_id,
                                    target->id()));
            replied = true;
            return;
        }
        buffer = buf_it->second;
    }
    if (unknown_target) {
        auto message =
            fmt::format("[client #{}] dropped batch targeting non-existent session #{}", client_id,
                        asked);
        KORVA_WARNING("{}", message);
        publish_dropped(client_id, "cross-session-unknown-target", 1, std::move(message));
    }

    const bool cross = target != own;
    flags_t flags;
    if (cross)
        flags = command_processor::strip_cross_session_commands(batch, own->get_profile(),
                                                                target->get_profile());
    else {
        freeform_fingerprinter::observe_payload(own, batch);
        flags = command_processor::classify(batch);
    }
    flags_t result;
    auto& processor = *_command_processor;
    if (flags.has_other) {
        system_commands oneshot;
        system_commands replayable;
        command_processor::split_oneshot_and_replayable(batch, oneshot, replayable);
        processor.process_oneshot_commands(target, oneshot);
        // Classified before the devices the target lacks leave it, so that
        // the cross-session and probe rules still see and report them.
        const auto held = command_processor::classify(replayable);
        target->drop_unheld_devices(replayable);
        result = processor.enqueue_commands(buffer, replayable, held);
    } else {
        target->drop_unheld_devices(batch);
        result = processor.enqueue_commands(buffer, batch, flags);
    }
    if (command_processor::claim_replay(*buffer)) {
        std::lock_guard lock(_replay_mutex);
        _replay_list.emplace_back(target, buffer);
    }
    const bool forced_full = flags.full_state_requested || result.full_state_requested;
    if (result.probes_dropped) {
        freeform_fingerprinter::on_probe_dropped(own);
        _account_drop(client_id, _probe_drop_gates, "probe");
    }
    if (flags.cross_dropped || result.cross_dropped)
        _account_drop(client_id, _cross_drop_gates, "cross-control");
    if (s_tick_on_empty_batch.load() || result.has_control || result.has_other ||
        (result.has_probe && !result.probes_dropped))
        main_loop::get_instance()->schedule_tick();

    _send_reply(channel, client_id, own, target, forced_full, replied);
}

void sessions_manager::_account_drop(std::uint32_t client_id, drop_gates& gates,
                                     std::string_view command) {
    const auto window = s_cmd_drop_window_ms.load();
    gates.set_interval(window);
    const auto held = gates.pass(client_id, events::gate_now_ms());
    if (!held) return;
    const auto n = *held + 1;
    if (n < s_cmd_drop_warn_threshold.load()) return;
    const bool probe = command == "probe";
    if (probe)
        KORVA_WARNING("[session #{}] {} probe(s) dropped in {}ms: probes are ignored while "
                      "control commands are active",
                      client_id, n, window);
    else
        KORVA_WARNING("[session #{}] {} cross-session command(s) dropped in {}ms: control "
                      "commands are not allowed in cross-session mode",
                      client_id, n, window);
    publish_dropped(
        client_id, command, n,
        probe ? fmt::format("{} probe commands dropped in {}ms — probes are ignored while "
                            "control commands are active",
                            n, window)
              : fmt::format("{} cross-session commands dropped in {}ms — control commands are "
                            "not allowed in cross-session mode",
                            n, window));
}

void sessions_manager::_send_reply(const std::shared_ptr<net::ws_channel>& channel,
                                   std::uint32_t client_id, const std::shared_ptr<session>& own,
                                   const std::shared_ptr<session>& target, bool forced_full,
                                   bool& replied) {
    auto& snapshot = _reply_snapshot;
    _devices_manager.get_ready_devices_snapshot(false, snapshot);
    auto& record = _channels[client_id];
    const auto target_id = target->id();
    const auto generation = target->generation();
    const bool own_changed = own->get_and_reset_config_changed();
    const bool viewer_full = viewer_needs_full_reply(record.memo, client_id, target_id, generation);
    ++record.seq;
    const wire::serialization_trace trace{record.seq, steady_us()};
    auto& text = _reply_text;
    text.clear();
    if (forced_full || own_changed || viewer_full)
        wire::serialize_full_snapshot(_version, snapshot, *target, text, trace, std::nullopt);
    else
        wire::serialize_streaming_snapshot(_version, snapshot, *target, text, trace, std::nullopt);
    // The text goes to the connection as it is; what comes back is a buffer
    // of an earlier reply, for the next.
    channel->send_buffer(text);
    target->count_reply();
    replied = true;
    record.memo = {target_id, generation};
}

// ---- disconnect ----

void sessions_manager::on_client_disconnect(const std::shared_ptr<net::ws_channel>& channel) {
    const auto client_id = channel->id();
    try {
        _handle_disconnect(client_id);
    } catch (const std::exception& e) {
        log_callback_failure("client", client_id, fmt::format("disconnect failed: {}", e.what()));
    } catch (...) {
        log_callback_failure("client", client_id, "disconnect failed");
    }
}

void sessions_manager::_handle_disconnect(std::uint32_t client_id) {
    std::shared_ptr<session> s;
    {
        std::lock_guard lock(_mutex);
        if (const auto it = _sessions.find(client_id); it != _sessions.end()) s = it->second;
    }
    // Before anything is cleaned up: what a request still writes for the
    // session lands first, and the cleanup below and the stop's remove it.
    if (s) s->end_writes();
    // Taken before the session leaves the registry and without the mutex: it
    // also asks the other manager.
    std::vector<std::shared_ptr<devices::torvik3>> released;
    if (s) released = arms_released_by(*s);

    // The sessions that lent this client an arm, which alone may take back
    // their force scale.
    std::vector<std::shared_ptr<session>> lenders;
    {
        std::lock_guard lock(_mutex);
        if (s) {
            const auto now = events::gate_now_ms();
            _closing_sessions.push_back({now, s});
            for (const auto& view : s->devices.snapshot()->arms) {
                const auto& id = view->device_id();
                _grace_arms[id] = {now, false};
                if (const auto it = _arm_holders.find(id); it != _arm_holders.end() &&
                                                           --it->second == 0)
                    _arm_holders.erase(it);
            }
            for (const auto& arm : released) {
                if (arm->restore_safety_baseline())
                    KORVA_INFO("[session #{}] restored safety config to device-global baseline "
                               "on session close",
                               client_id);
                arm->reset_workspace_boundary();
            }
        }
        if (const auto it = _session_buffers.find(client_id); it != _session_buffers.end()) {
            it->second->retired = true;
            _session_buffers.erase(it);
        }
        _sessions.erase(client_id);
        _channels.erase(client_id);
        _probe_drop_gates.erase(client_id);
        _cross_drop_gates.erase(client_id);
        freeform_fingerprinter::on_session_closed(client_id);
        for (const auto& [arm_id, drive] : _drive_states) {
            std::lock_guard drive_lock(drive->mutex);
            if (drive->handback_session == client_id) drive->handback_session = 0;
            if (drive->owner_session != client_id || drive->handback_session == 0) continue;
            const auto lender = _sessions.find(drive->handback_session);
            if (lender != _sessions.end() &&
                std::find(lenders.begin(), lenders.end(), lender->second) == lenders.end())
                lenders.push_back(lender->second);
        }
    }
    if (s) {
        s->retire_force_gates();
        s->stop();
        // Told once the session no longer counts as alive: what listeners
        // forget then, a report still in flight for it cannot make again.
        notify_session_event({session_event::stopped, client_id, {}, {}, {}});
        const auto gain = session::default_force_gate_gain();
        for (const auto& arm : _devices_manager.torvik3s(false))
            if (arm->set_force_gate_gain_if_tagged(s->token(), gain, 0))
                KORVA_INFO("[session #{}][torvik3 #{}] force gate back to the default on close",
                           client_id, arm->device_id());
    }
    notify_session_event({session_event::closed, client_id, {}, {}, {}});
    for (const auto& lender : lenders) lender->recover_force_scale_on_owner_close(client_id);
    KORVA_INFO("[client #{}] disconnected", client_id);
}

// ---- session events and configuration notices ----

void sessions_manager::add_listener(const std::shared_ptr<session_listener>& listener) {
    _listeners.add_listener(listener);
}

void sessions_manager::remove_listener(const std::shared_ptr<session_listener>& listener) {
    _listeners.remove_listener(listener);
}

void sessions_manager::notify_session_event(session_event event) {
    std::lock_guard lock(_session_events_mutex);
    _session_events.push_back(std::move(event));
}

void sessions_manager::queue_config_change_notification(
    devices::device_family family, std::string device_id, std::string lane,
    std::optional<std::uint32_t> exclude_session) {
    std::lock_guard lock(_config_changes_mutex);
    _pending_config_changes.push_back(
        {family, std::move(device_id), std::move(lane), exclude_session});
}

void sessions_manager::dispatch_session_events() {
    std::vector<session_event> taken;
    {
        std::lock_guard lock(_session_events_mutex);
        if (_session_events.empty()) return;
        taken.swap(_session_events);
    }
    for (const auto& e : taken) {
        switch (e.kind) {
        case session_event::started:
            _listeners.notify_all(&session_listener::on_session_start, e.session_id);
            break;
        case session_event::stopped:
            _listeners.notify_all(&session_listener::on_session_stop, e.session_id);
            break;
        case session_event::closed:
            _listeners.notify_all(&session_listener::on_session_closed, e.session_id);
            break;
        case session_event::updated:
            _listeners.notify_all(&session_listener::on_session_updated, e.session_id, e.lane);
            break;
        case session_event::device_registered:
            _listeners.notify_all(&session_listener::on_session_device_registered, e.session_id,
                                  e.device_type, e.device_id);
            break;
        default: break;
        }
    }
}

void sessions_manager::dispatch_config_notices() {
    std::vector<pending_config_change> taken;
    {
        std::lock_guard lock(_config_changes_mutex);
        if (_pending_config_changes.empty()) return;
        taken.swap(_pending_config_changes);
    }
    for (const auto& c : taken)
        notify_sessions_of_config_change(c.family, c.device_id, c.lane, c.exclude_session);
}

void sessions_manager::notify_sessions_of_config_change(
    devices::device_family family, std::span<const std::string> device_ids,
    const std::string& lane, std::optional<std::uint32_t> exclude_session) const {
    if (device_ids.empty()) return;
    for (const auto& [id, s] : get_sessions()) {
        if (exclude_session && *exclude_session == id) continue;
        for (const auto& device_id : device_ids) {
            if (!s->has_device(family, device_id)) continue;
            KORVA_TRACE("[session #{}] '{}' lane flagged by a device-scope write", id, lane);
            s->flag_config_updated({lane, config_scope::device});
            break;
        }
    }
}

void sessions_manager::notify_sessions_of_config_change(
    devices::device_family family, const std::string& device_id, const std::string& lane,
    std::optional<std::uint32_t> exclude_session) const {
    notify_sessions_of_config_change(family, std::span<const std::string>(&device_id, 1), lane,
                                     exclude_session);
}

}  // namespace korva::service::sessions
