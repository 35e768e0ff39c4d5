#include "service/service_events.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "descriptors/asio.hpp"

#include "features/navigation_owners.hpp"
#include "framework/log.hpp"
#include "service/activity.hpp"
#include "service/json_text.hpp"
#include "service/service_device.hpp"
#include "service/service_device_config.hpp"
#include "service/service_device_settings.hpp"
#include "service/service_pairing.hpp"
#include "service/service_safety.hpp"
#include "util/store.hpp"
#include "util/strings.hpp"
#include "views/views_overlay.hpp"

namespace device_manager::service::service_events {

namespace {

constexpr std::string_view target = log_target;

void warn(std::string_view message) { framework::log_write(framework::LogLevel::Warn, target, message); }

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::optional<std::string_view> pre;
};

std::uint64_t piece_number(std::string_view piece) {
    std::uint64_t v = 0;
    if (piece.empty()) return 0;
    for (const char c : piece) {
        if (c < '0' || c > '9') return 0;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return 0;
        v = v * 10 + d;
    }
    return v;
}

Version parse(std::string_view text) {
    text = text.substr(0, text.find('+'));
    Version v;
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre = text.substr(dash + 1);
        text = text.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (auto* part : parts) {
        const auto dot = text.find('.');
        *part = piece_number(text.substr(0, dot));
        if (dot == std::string_view::npos) break;
        text = text.substr(dot + 1);
    }
    return v;
}

using framework::LogLevel;
using Json = device_manager::ordered_json;
namespace sj = service_json;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Stream = websocket::stream<beast::tcp_stream>;
using Strand = boost::asio::strand<boost::asio::any_io_executor>;

void log(LogLevel level, std::string_view message) { framework::log_write(level, target, message); }
void debug(std::string_view message) {
    if (framework::log_enabled(LogLevel::Debug, target)) log(LogLevel::Debug, message);
}

std::atomic<bool> swept{false};
std::atomic<bool> translations_missing_told{false};

// Spawned once per process, on the first connection.
void spawn_startup_sweep(framework::AppHandle& app, std::shared_ptr<Reactions> reactions) {
    if (swept.exchange(true)) return;
    app.runtime().spawn([](std::shared_ptr<Reactions> r) -> Task<void> {
        auto listing = r->device_list();
        auto list = co_await std::move(listing);
        if (!list) {
            debug("devices: startup defaults sweep skipped - no device list yet");
            co_return;
        }
        std::vector<std::string> ids;
        for (const auto& a : list->arms) ids.push_back(a.device_id);
        for (const auto& g : list->wireless_grips) ids.push_back(g.device_id);
        for (const auto& g : list->custom_grips) ids.push_back(g.device_id);
        for (auto& id : ids) {
            auto capture = r->capture_power_up_defaults(std::move(id));
            co_await std::move(capture);
        }
    }(std::move(reactions)));
}

void spawn_latched_checks(framework::AppHandle& app, std::shared_ptr<Reactions> reactions) {
    app.runtime().spawn([](std::shared_ptr<Reactions> r) -> Task<void> {
        auto fetch = r->arm_ids();
        auto ids = co_await std::move(fetch);
        for (auto& id : ids) {
            auto surface = r->surface_latched_motor_driver(std::move(id));
            co_await std::move(surface);
        }
    }(std::move(reactions)));
}

bool is_error_or_above(sj::Level l) noexcept { return l >= sj::Level::Error; }

std::string safety_title_key(std::string_view channel) {
    static const std::map<std::string_view, std::string_view> keys{
        {"folded", "folded"},          {"high_impulse", "highImpulse"},       {"power_supply", "powerSupply"},
        {"motor_driver", "motorDriver"}, {"high_velocity", "highVelocity"},   {"constant_force", "constantForce"},
        {"unwanted_vibration", "unwantedVibration"}};
    const auto it = keys.find(channel);
    return std::string(it == keys.end() ? "safetyAlert" : it->second);
}

Json safety_json(const views::views_overlay::SafetyPayload& p) {
    return Json{{"category", sj::wire_word(p.category)}, {"level", sj::wire_word(p.level)},
                {"data", sj::to_record_value(p.data)}};
}

// The steady-timer wait between attempts.
Task<void> steady_sleep(std::chrono::milliseconds d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    auto waiting = timer.async_wait(boost::asio::use_awaitable);
    co_await std::move(waiting);
}

constexpr std::size_t read_chunk = 64 * 1024;

// Shared by the connection and the stop watcher, both on the strand.
struct LoopState {
    bool stopped = false;
    Stream* ws = nullptr;                     // the stream connecting or connected
    std::shared_ptr<framework::OneShot> pause;  // the wait between attempts
};

// The stream of one attempt; a stop cancels its connect and handshake.
Task<Expected<std::unique_ptr<Stream>>> open_stream(Strand strand, std::uint16_t port, std::string target_path,
                                                    std::chrono::milliseconds timeout,
                                                    std::shared_ptr<LoopState> state) {
    using R = Expected<std::unique_ptr<Stream>>;
    auto ws = std::make_unique<Stream>(strand);
    state->ws = ws.get();
    struct Forget {
        LoopState& s;
        ~Forget() { s.ws = nullptr; }
    } forget{*state};
    auto& tcp = beast::get_lowest_layer(*ws);
    beast::error_code ec;
    descriptors::open_socket(tcp.socket(), boost::asio::ip::tcp::v4(), ec);
    if (ec) co_return R::failure(ec.message());
    tcp.expires_after(timeout);
    auto connecting = tcp.async_connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port),
        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_await std::move(connecting);
    if (ec) co_return R::failure(ec.message());
    tcp.expires_never();
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = timeout;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws->set_option(limits);
    ws->read_message_max(0);  // bounded by the frame loop itself
    auto handshake = ws->async_handshake("127.0.0.1:" + std::to_string(port), target_path,
                                         boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_await std::move(handshake);
    if (ec) co_return R::failure(ec.message());
    co_return std::move(ws);
}

}  // namespace

// ---- the hub's reactions -------------------------------------------------------

Task<Expected<sj::UnifiedDeviceList>> Reactions::device_list() { return service_device::get_device_list(); }
Task<Expected<std::string>> Reactions::device_name(std::string id) {
    return service_device::get_device_name(std::move(id));
}
Task<std::optional<std::vector<integrations::UnifiedFirmwareRelease>>> Reactions::cached_firmware_releases() {
    return integrations::cached_firmware_releases(app);
}
void Reactions::notify(std::string title, std::string body) { spawn_notification(std::move(title), std::move(body)); }
void Reactions::record_device_connected(const sj::DeviceEventData& d, FirmwareResult f) {
    integrations::record_device_connected(app, d, f);
}
void Reactions::record_device_disconnected(const sj::DeviceEventData& d) { integrations::record_device_disconnected(app, d); }
void Reactions::note_ws_session_started(const sj::SessionData& s) { integrations::note_ws_session_started(app, s); }
Task<std::vector<std::string>> Reactions::arm_ids() { return service_safety::fetch_torvik_device_ids(); }
Task<void> Reactions::surface_latched_motor_driver(std::string id) {
    return service_device::surface_latched_motor_driver(app, std::move(id));
}
void Reactions::spawn_latched_check(std::string id) {
    app.runtime().spawn(service_device::surface_latched_motor_driver(app, std::move(id)));
}
Task<void> Reactions::capture_power_up_defaults(std::string id) {
    return service_device_settings::capture_power_up_defaults(app, std::move(id));
}
Task<void> Reactions::apply_global_safety_baseline() { return service_safety::apply_global_safety_baseline(app); }
Task<void> Reactions::post_baseline(std::string id) {
    const auto settings = service_safety::load_safety_settings(app);
    if (!settings) co_return;
    auto posting = service_safety::post_baseline(settings->global, {std::move(id)});
    co_await std::move(posting);
}
Task<void> Reactions::replay_device_settings(std::string id) {
    return service_device_settings::replay_device_settings(app, std::move(id));
}
void Reactions::spawn_calibration_replay(std::string id) { service_device_settings::spawn_calibration_replay(app, std::move(id)); }
void Reactions::cancel_calibration_replay(std::string id) { service_device_settings::cancel_calibration_replay(id); }
void Reactions::note_motor_driver_event(std::string id) { service_device::note_motor_driver_event(id); }
Task<void> Reactions::reconcile_pairings(bool notifications, std::string title, std::string body_template) {
    return reconcile_pairings_and_notify(app, notifications, std::move(title), std::move(body_template),
                                         [this](std::string t, std::string b) { notify(std::move(t), std::move(b)); });
}
void Reactions::display_overlay(const views::views_overlay::SafetyPayload& p) { views::views_overlay::display_overlay(app, p); }
void Reactions::recover_overlay(std::string id, std::string channel) {
    views::views_overlay::recover_overlay(app, id, channel);
}
void Reactions::forget_device_overlay(std::string id) { views::views_overlay::forget_device_overlay(app, id); }
void Reactions::forget_cards_awaiting_recovery() { views::views_overlay::forget_cards_awaiting_recovery(app); }
Task<void> Reactions::replay_session_device_settings(integrations::SessionRef s) {
    return integrations::replay_session_device_settings(app, std::move(s));
}
Task<void> Reactions::apply_session_safety(integrations::SessionRef s) {
    return service_safety::apply_session_safety(app, std::move(s.session_id), std::move(s.profile));
}
Task<void> Reactions::restore_workspace_transform_from_sibling(integrations::SessionRef s) {
    return integrations::restore_workspace_transform_from_sibling(app, std::move(s));
}
Task<void> Reactions::reassert_safety_after_session_end(std::string id) {
    return service_safety::reassert_safety_after_session_end(app, std::move(id));
}
void Reactions::on_session_change(std::optional<integrations::SessionRef> s) { integrations::on_session_change(app, std::move(s)); }
void Reactions::retry_serial_hand_back() { integrations::retry_serial_hand_back(app); }

// ---- firmware check ------------------------------------------------------------

FirmwareResult firmware_result(const sj::UnifiedDeviceList& list, std::string_view device_id,
                               const std::optional<std::vector<integrations::UnifiedFirmwareRelease>>& cache) {
    const auto arm = std::find_if(list.arms.begin(), list.arms.end(),
                                  [device_id](const sj::TorvikDevice& a) { return a.device_id == device_id; });
    if (arm == list.arms.end() || !arm->config || !arm->config->device_info) return FirmwareResult::Unknown;
    const auto& info = *arm->config->device_info;
    std::string version = std::to_string(info.major_version) + "." + std::to_string(info.minor_version) + ".0";
    if (!cache) return FirmwareResult::Unknown;
    if (const auto& extended = arm->config->extended_firmware_version)
        for (const auto& r : *cache)
            if (r.hash == *extended) {
                version = r.version;
                break;
            }
    const auto reference = std::find_if(cache->begin(), cache->end(), [](const integrations::UnifiedFirmwareRelease& r) {
        return r.version.find('-') == std::string::npos;
    });
    if (reference == cache->end()) return FirmwareResult::Unknown;
    return semver_less_than(version, reference->version) ? FirmwareResult::Outdated : FirmwareResult::Current;
}

// ---- dispatch ------------------------------------------------------------------

EventHandler::EventHandler(framework::AppHandle& app, Reactions& reactions, bool notifications, NotificationTexts texts)
    : _app(app), _reactions(reactions), _notifications(notifications), _texts(std::move(texts)) {}

const NotificationTexts& EventHandler::texts() {
    if (!_texts.translations.is_object()) _texts = NotificationTexts::fetch(_app);
    return _texts;
}

void EventHandler::notify(std::string title, std::string body) {
    if (_notifications) _reactions.notify(std::move(title), std::move(body));
}

void EventHandler::reemit(const sj::ServiceEvent& event) {
    std::string text;
    sj::write_event(text, event);
    _app.emit(std::string(sj::wire_name(event)), Json::parse(text));
}

namespace {

// The service's rate and tuning reports come every few seconds whatever the
// user does: they stay in the log, and would push what happened out of the
// activity log's 200 rows on an idle hub.
bool tuning_report(const activity_queue::RawEvent& e) {
    if (e.name == "system-rate-report") return true;
    if (e.name != "session-command-dropped" || !e.data.is_object()) return false;
    const auto command = e.data.find("command");
    return command != e.data.end() && *command == "tick_backpressure";
}

}  // namespace

Task<void> EventHandler::on_frame(std::string text) {
    auto value = json::parse_value(text);
    std::optional<activity_queue::RawEvent> entry;
    if (value) {
        features::navigation_owners::observe_event(*value);
        entry = activity_queue::RawEvent::from_frame(std::move(*value));
    } else {
        entry = activity_queue::RawEvent::unparseable(text);
    }
    if (!tuning_report(*entry)) {
        if (const auto queue = _app.state().get<activity_queue::ActivityQueue>()) queue->push(*entry);
        _app.emit("service-event", std::move(*entry).to_json());
    }
    auto event = sj::read_event(text);
    if (!event) {
        debug("[EWS] unrecognized event (" + event.error() + "): " + text);
        co_return;
    }
    auto dispatching = dispatch(std::move(*event));
    co_await std::move(dispatching);
}

Task<void> EventHandler::dispatch(sj::ServiceEvent event) {
    if (const auto* e = std::get_if<sj::InvalidIoChannel>(&event)) {
        debug("[" + std::string(sj::debug_name(e->level)) + "] invalid-io-channel event: " + sj::to_text(e->data));
    } else if (const auto* e = std::get_if<sj::CommandDeprecated>(&event)) {
        debug("Received command-deprecated event: " + sj::to_text(e->data));
    } else if (const auto* e = std::get_if<sj::SessionVersionMismatch>(&event)) {
        debug("Received session-version-mismatch event: " + sj::to_text(e->data));
    } else if (auto* e = std::get_if<sj::DeviceConnected>(&event)) {
        auto handling = device_connected(*e);
        co_await std::move(handling);
    } else if (auto* e = std::get_if<sj::DeviceDisconnected>(&event)) {
        auto handling = device_disconnected(*e);
        co_await std::move(handling);
    } else if (const auto* e = std::get_if<sj::DeviceConnectionLoop>(&event)) {
        debug("Received device-connection-loop event: " + sj::to_text(e->data));
        notify(texts()["genericError"], "ID: " + e->data.device_id + " [" + e->data.port + "]");
    } else if (const auto* e = std::get_if<sj::DeviceBatteryLow>(&event)) {
        debug("Received device-battery-low event: " + sj::to_text(e->data));
        notify(_names(e->data.device_id) + ": " + texts()["batteryLow"], texts()["pleaseCharge"]);
    } else if (const auto* e = std::get_if<sj::DeviceBatteryCritical>(&event)) {
        debug("Received device-battery-critical event: " + sj::to_text(e->data));
        notify(_names(e->data.device_id) + ": " + texts()["batteryCritical"], texts()["pleaseCharge"]);
    } else if (auto* e = std::get_if<sj::DeviceCalibrationFailed>(&event)) {
        auto handling = calibration_failed(*e);
        co_await std::move(handling);
    } else if (const auto* e = std::get_if<sj::DeviceSafety>(&event)) {
        safety_triggered(*e);
        co_return;
    } else if (const auto* e = std::get_if<sj::DeviceStateChanged>(&event)) {
        state_changed(*e);
        co_return;
    } else if (const auto* e = std::get_if<sj::DeviceDataNotification>(&event)) {
        debug("Received device-data-notification: " + e->message);
        _app.emit("device-data-notification", Json{{"data", sj::to_value(e->data)}});
        co_return;
    } else if (const auto* e = std::get_if<sj::DeviceProtocolDeprecated>(&event)) {
        debug("Received device-protocol-deprecated: " + e->data.dump());
        co_return;
    } else if (auto* e = std::get_if<sj::SessionStarted>(&event)) {
        auto handling = session_started(*e);
        co_await std::move(handling);
    } else if (auto* e = std::get_if<sj::SessionUpdated>(&event)) {
        auto handling = session_updated(*e);
        co_await std::move(handling);
    } else if (auto* e = std::get_if<sj::SessionStopped>(&event)) {
        auto handling = session_stopped(*e);
        co_await std::move(handling);
    } else if (std::holds_alternative<sj::SessionCommandDropped>(event) ||
               std::holds_alternative<sj::SystemRateReport>(event)) {
        co_return;
    }
    reemit(event);
}

Task<void> EventHandler::reconcile() {
    auto reconciling = _reactions.reconcile_pairings(_notifications, texts()["gripRepaired"], texts()["gripRepairedBody"]);
    co_await std::move(reconciling);
}

Task<void> EventHandler::device_connected(sj::DeviceConnected e) {
    const auto& id = e.data.device_id;
    debug("Received device-connected event: " + sj::to_text(e.data));
    auto listing = _reactions.device_list();
    const auto list = co_await std::move(listing);
    auto firmware = FirmwareResult::Unknown;
    if (list) {
        _names.learn(*list);
        auto reading = _reactions.cached_firmware_releases();
        const auto cache = co_await std::move(reading);
        firmware = firmware_result(*list, id, cache);
    }
    if (_notifications) {
        log(LogLevel::Info, "Notifying of device connection");
        auto naming = _reactions.device_name(id);
        const auto name = co_await std::move(naming);
        const auto& translations = texts().translations;
        const auto welcome = translations.is_object() ? translations.find("welcome") : translations.end();
        std::string body = "welcome";
        if (translations.is_object() && welcome != translations.end() && welcome->is_string())
            body = util::strings::interpolate(welcome->get<std::string>(), {{"name", name ? *name : _names(id)}});
        notify(texts()["newDevice"], std::move(body));
        if (firmware == FirmwareResult::Outdated) notify(texts()["firmwareUpdateAvailable"], texts()["firmwareUpdateBody"]);
    }
    _reactions.record_device_connected(e.data, firmware);
    if (e.data.device_family == sj::DeviceFamily::Torvik) _reactions.spawn_latched_check(id);
    auto capturing = _reactions.capture_power_up_defaults(id);
    co_await std::move(capturing);
    auto fetching = _reactions.arm_ids();
    const auto arms = co_await std::move(fetching);
    if (std::find(arms.begin(), arms.end(), id) != arms.end()) {
        auto baseline = _reactions.post_baseline(id);
        co_await std::move(baseline);
    }
    auto replaying = _reactions.replay_device_settings(id);
    co_await std::move(replaying);
    _reactions.spawn_calibration_replay(id);
    auto reconciling = reconcile();
    co_await std::move(reconciling);
    // A device of a pair whose run ended without it.
    if (const auto waiting = _reactions.suspended_hid_pair();
        waiting && (waiting->pair.haptic_device.id == id || waiting->pair.pointer_device.id == id)) {
        auto resuming = resume_hid();
        co_await std::move(resuming);
    }
}

Task<void> EventHandler::device_disconnected(sj::DeviceDisconnected e) {
    debug("Received device-disconnected event: " + sj::to_text(e.data));
    notify(texts()["deviceDisconnected"],
           util::strings::interpolate(texts()["goodbye"], {{"name", _names(e.data.device_id)}}));
    _reactions.record_device_disconnected(e.data);
    _reactions.cancel_calibration_replay(e.data.device_id);
    _reactions.forget_device_overlay(e.data.device_id);
    co_return;
}

Task<void> EventHandler::calibration_failed(sj::DeviceCalibrationFailed e) {
    debug("Received device-calibration-failed event: " + sj::to_text(e.data));
    if (_notifications) {
        auto naming = _reactions.device_name(e.data.device_id);
        const auto name = co_await std::move(naming);
        const auto& reason = e.data.reason;
        const char* body = reason == "pen_asleep" ? "penAsleep" : reason == "pen_not_connected" ? "penNotConnected"
                                                                                               : "penNotAttached";
        notify((name ? *name : _names(e.data.device_id)) + ": " + texts()["calibrationFailed"], texts()[body]);
    }
    if (e.data.reason == "pen_not_attached") {
        auto reconciling = reconcile();
        co_await std::move(reconciling);
    }
}

void EventHandler::safety_triggered(const sj::DeviceSafety& e) {
    debug("Received device-safety event: " + sj::to_text(e.data));
    const auto data = e.data.normalized();
    if (data.channel == "motor_driver") _reactions.note_motor_driver_event(data.device_id);
    const views::views_overlay::SafetyPayload payload{e.category, e.level, data};
    if (is_error_or_above(e.level)) {
        _app.emit("device-safety", safety_json(payload));
        _reactions.display_overlay(payload);
    } else if (e.level == sj::Level::Warning) {
        _app.emit("device-safety", safety_json(payload));
        if (!_notifications) return;
        std::string title = "Safety Alert";
        const auto& t = texts().translations;
        if (t.is_object())
            if (const auto overlay = t.find("overlay"); overlay != t.end() && overlay->is_object())
                if (const auto entry = overlay->find(safety_title_key(data.channel));
                    entry != overlay->end() && entry->is_string())
                    title = entry->get<std::string>();
        notify(std::move(title), data.previous_stage + " \u2192 " + data.current_stage + " (" + data.device_id + ")");
    } else {
        _reactions.recover_overlay(data.device_id, data.channel);
        _app.emit("device-safety", safety_json(payload));
    }
}

void EventHandler::state_changed(const sj::DeviceStateChanged& e) {
    debug("Received device-state-changed: " + e.message + " (" + std::string(sj::debug_name(e.level)) + ")");
    const auto& d = e.data;
    _app.emit("device-state-changed",
              Json{{"level", sj::wire_word(e.level)}, {"message", e.message}, {"data", sj::to_value(d)}});
    if (d.state_channel != "fsm_state") return;
    const bool engaged = d.current_state == "cursor_ebrake";
    if (engaged || d.previous_state == "cursor_ebrake") {
        sj::DeviceSafetyData brake;
        brake.device_family = d.device_family;
        brake.device_id = d.device_id;
        brake.channel = "ebrake";
        brake.current_stage = d.current_state;
        brake.previous_stage = d.previous_state;
        brake.b0 = d.b0;
        brake.b1 = d.b1;
        const views::views_overlay::SafetyPayload payload{sj::Category::Device,
                                                          engaged ? sj::Level::Error : sj::Level::Notice, brake};
        _app.emit("device-safety", safety_json(payload));
        if (engaged) {
            _reactions.display_overlay(payload);
            return;
        }
    }
    _reactions.recover_overlay(d.device_id, "ebrake");
}

Task<void> EventHandler::settle_session(integrations::SessionRef session) {
    auto replay = _reactions.replay_session_device_settings(session);
    co_await std::move(replay);
    auto safety = _reactions.apply_session_safety(session);
    co_await std::move(safety);
    auto restore = _reactions.restore_workspace_transform_from_sibling(session);
    co_await std::move(restore);
}

Task<void> EventHandler::session_started(sj::SessionStarted e) {
    debug("Received session-started event: " + sj::to_text(e.data));
    const integrations::SessionRef session{e.data.session_id, e.data.profile};
    auto settling = settle_session(session);
    co_await std::move(settling);
    _reactions.note_ws_session_started(e.data);
    _reactions.on_session_change(session);
    if (e.data.profile != "default") {
        auto stopping = hid_auto_stop(e.data.profile);
        co_await std::move(stopping);
    }
}

Task<void> EventHandler::session_updated(sj::SessionUpdated e) {
    debug("Received session-updated event: " + sj::to_text(e.data));
    if (e.data.scope != "config.profile") co_return;
    auto stopping = hid_auto_stop(e.data.profile);
    co_await std::move(stopping);
    const integrations::SessionRef session{e.data.session_id, e.data.profile};
    auto settling = settle_session(session);
    co_await std::move(settling);
    _reactions.on_session_change(session);
}

Task<void> EventHandler::session_stopped(sj::SessionStopped e) {
    debug("Received session-stopped event: " + sj::to_text(e.data));
    auto reassert = _reactions.reassert_safety_after_session_end(e.data.session_id);
    co_await std::move(reassert);
    _reactions.on_session_change(std::nullopt);
    // The pointing device's own session ends with its run, which has already
    // said why.
    if (e.data.profile == "co.korva.hub::hid") co_return;
    auto resuming = resume_hid(true);
    co_await std::move(resuming);
}

// ---- pairing reconciliation --------------------------------------------------------

Task<void> reconcile_pairings_and_notify(framework::AppHandle& app, bool notifications, std::string title,
                                         std::string body_template, std::function<void(std::string, std::string)> notify) {
    auto reconciling = service_pairing::reconcile_pairings(app);
    const auto repair = co_await std::move(reconciling);
    if (!repair) co_return;
    if (notifications)
        notify(std::move(title), util::strings::interpolate(std::move(body_template),
                                                            {{"grip", repair->grip}, {"base", repair->arm}}));
    activity_queue::record_hub_event(
        app, activity_queue::RawEvent::synthetic("hub-grip-repaired", "system", Json{{"device_id", repair->arm}}));
}

// ---- the connection ------------------------------------------------------------

ServiceEventsSocket::ServiceEventsSocket(framework::AppHandle& app, std::shared_ptr<framework::OneShot> shutdown,
                                         SocketOptions options)
    : _app(app), _shutdown(std::move(shutdown)), _options(std::move(options)) {
    const auto notifications = util::store::settings_value_or_default(_app, "notifications", true);
    _notifications = notifications.is_boolean() ? notifications.get<bool>() : true;
    _url = "ws://127.0.0.1:" + std::to_string(_options.port) + target_path();
}

std::string ServiceEventsSocket::target_path() const {
    return util::store::settings_switch_on(_app, "experimentalApiEnabled") ? "/?preview=true&experimental=true"
                                                                            : "/?preview=true";
}

Task<Done> ServiceEventsSocket::connect() {
    const auto path = _url.substr(_url.find('/', std::string_view("ws://").size()));
    auto strand = boost::asio::make_strand(_app.runtime().io().get_executor());
    auto run = [](ServiceEventsSocket* self, Strand strand, std::string path) -> Task<std::optional<Done>> {
        auto wait = self->_options.sleep ? self->_options.sleep : steady_sleep;
        auto state = std::make_shared<LoopState>();
        // Watches from the first attempt on, so that a stop also ends the
        // attempts and the waits between them, and waits for the signal after
        // the loop ended too: the signal's owner fires it before dropping it.
        auto watch = [](std::shared_ptr<framework::OneShot> stop, std::shared_ptr<LoopState> s) -> Task<void> {
            auto waiting = stop->wait();
            co_await std::move(waiting);
            s->stopped = true;
            if (s->ws) {
                beast::error_code ignored;
                beast::get_lowest_layer(*s->ws).socket().cancel(ignored);
            }
            if (s->pause) s->pause->fire();
        };
        if (self->_shutdown) boost::asio::co_spawn(strand, watch(self->_shutdown, state), boost::asio::detached);
        const auto shutting_down = [] {
            log(LogLevel::Info, "event socket shutting down");
            return Done(std::monostate{});
        };
        std::unique_ptr<Stream> ws;
        for (int attempt = 1; attempt <= connect_attempts; ++attempt) {
            if (state->stopped) co_return shutting_down();
            auto opening = open_stream(strand, self->_options.port, path, self->_options.handshake_timeout, state);
            auto opened = co_await std::move(opening);
            if (state->stopped) co_return shutting_down();
            if (opened) {
                ws = std::move(*opened);
                break;
            }
            log(LogLevel::Warn, "Failed to connect to event socket at " + self->_url + " (attempt " +
                                    std::to_string(attempt) + "/" + std::to_string(connect_attempts) +
                                    "): " + opened.error() + ", retrying...");
            if (attempt < connect_attempts) {
                // The wait runs beside the watcher, which ends it early on a stop.
                auto woke = std::make_shared<framework::OneShot>();
                state->pause = woke;
                boost::asio::co_spawn(
                    strand,
                    [](decltype(wait) sleep, std::shared_ptr<framework::OneShot> woke) -> Task<void> {
                        auto pause = sleep(retry_wait);
                        co_await std::move(pause);
                        woke->fire();
                    }(wait, woke),
                    boost::asio::detached);
                auto pausing = woke->wait();
                co_await std::move(pausing);
                state->pause = nullptr;
            }
        }
        if (state->stopped) co_return shutting_down();
        if (!ws)
            co_return Done::failure("Failed to connect to event socket at " + self->_url + " after " +
                                    std::to_string(connect_attempts) + " attempts");

        std::shared_ptr<Reactions> reactions =
            self->_options.reactions ? self->_options.reactions(self->_app) : std::make_shared<Reactions>(self->_app);
        spawn_startup_sweep(self->_app, reactions);
        if (!self->_shutdown) {
            log(LogLevel::Error, "shutdown_rx was not set; ending event socket loop");
            co_return Done(std::monostate{});
        }
        state->ws = ws.get();

        const bool notifications = self->_notifications;
        auto baseline = reactions->apply_global_safety_baseline();
        co_await std::move(baseline);
        spawn_latched_checks(self->_app, reactions);
        EventHandler handler(self->_app, *reactions, notifications, NotificationTexts{});
        log(LogLevel::Info, "Listening to the service's events at " + self->_url);
        // The service is back: so are the serial ports an update could not
        // give back while it was away, and a pointing device whose run ended with it.
        reactions->retry_serial_hand_back();
        auto resuming = handler.resume_hid();
        co_await std::move(resuming);

        bool dropped = false;
        beast::flat_buffer buffer;
        for (;;) {
            if (state->stopped) break;
            beast::error_code ec;
            buffer.clear();
            // Read piecewise so that an oversized frame ends the connection at
            // once, without waiting on a closing handshake.
            do {
                auto reading = ws->async_read_some(buffer, read_chunk,
                                                   boost::asio::redirect_error(boost::asio::use_awaitable, ec));
                co_await std::move(reading);
                if (!ec && buffer.size() > max_frame_bytes) ec = websocket::error::message_too_big;
            } while (!ec && !state->stopped && !ws->is_message_done());
            if (state->stopped) break;
            if (ec == websocket::error::closed) {
                debug("[EWS] disconnected");
                dropped = true;
                break;
            }
            if (ec == boost::asio::error::eof) {
                dropped = true;
                break;
            }
            if (ec) {
                log(LogLevel::Error, "[EWS] read error: " + ec.message());
                dropped = true;
                break;
            }
            if (!ws->got_text()) continue;
            auto handling = handler.on_frame(beast::buffers_to_string(buffer.data()));
            co_await std::move(handling);
        }
        if (state->stopped) log(LogLevel::Info, "event socket shutting down");
        state->ws = nullptr;
        beast::error_code ignored;
        beast::get_lowest_layer(*ws).socket().close(ignored);
        if (dropped) reactions->forget_cards_awaiting_recovery();
        co_return Done(std::monostate{});
    };
    auto running = boost::asio::co_spawn(strand, run(this, strand, path), boost::asio::use_awaitable);
    auto done = co_await std::move(running);
    co_return std::move(*done);
}

Task<Done> run_event_stream(framework::AppHandle& app, std::shared_ptr<framework::OneShot> stop, std::uint16_t port) {
    SocketOptions options;
    options.port = port;
    ServiceEventsSocket socket(app, std::move(stop), std::move(options));
    auto connecting = socket.connect();
    co_return co_await std::move(connecting);
}

void reset_sweep_for_test() { swept.store(false); }
void reset_translations_warning_for_test() { translations_missing_told.store(false); }


std::string ServiceEventsSocket::translate(framework::AppHandle& app, std::string_view key,
                                           const std::map<std::string, std::string>* placeholders) {
    const auto all = util::store::settings_value_or_default(app, "translations", nullptr);
    if (!all.is_object()) {
        // Every first start has none until the pages store them: said once, not per lookup.
        if (!translations_missing_told.exchange(true)) {
            const auto dir = app.app_data_dir();
            const std::string file = dir ? (*dir / "settings.json").string() : std::string("settings.json");
            warn("Translations not found in settings: desktop notifications show their keys (such as \"newDevice\") "
                 "and the tray menu its English labels until " + file +
                 " holds a \"translations\" object of texts by key (\"newDevice\", \"tray\": {\"quit\": ...})");
        }
        return std::string(key);
    }
    translations_missing_told.store(false);
    const auto it = all.find(key);
    if (it == all.end()) {
        warn("Translation not found for key: " + std::string(key));
        return std::string(key);
    }
    std::string text = it->is_string() ? it->get<std::string>() : std::string();
    return placeholders ? util::strings::interpolate(std::move(text), *placeholders) : text;
}

bool semver_less_than(std::string_view a, std::string_view b) {
    const auto x = parse(a), y = parse(b);
    const auto cx = std::tie(x.major, x.minor, x.patch), cy = std::tie(y.major, y.minor, y.patch);
    if (cx != cy) return cx < cy;
    if (!x.pre) return false;
    if (!y.pre) return true;
    return *x.pre < *y.pre;
}

}  // namespace device_manager::service::service_events
