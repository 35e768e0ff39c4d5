#include "service/engine/engine.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/json/json.hpp"
#include "core/lasting.hpp"
#include "core/log.hpp"
#include "core/modules.hpp"
#include "core/setting_binding.hpp"
#include "core/setting_value.hpp"
#include "core/settings.hpp"
#include "devices/torvik3.hpp"
#include "devices/wireless_sarn_grip.hpp"
#include "net/server.hpp"
#include "service/manager/detection_manager.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/manager/events_channels.hpp"
#include "service/manager/http_manager.hpp"
#include "service/manager/port_claims.hpp"
#include "service/modules/navigation/navigation_module.hpp"
#include "service/modules/sdf_hfx/sdf_hfx_module.hpp"
#include "service/modules/synth/synth_module.hpp"
#include "service/modules/yaw_alignment/yaw_alignment_module.hpp"
#include "service/modules/torvik_ux/torvik_ux_module.hpp"
#include "service/radio_pairing/hardware_backend.hpp"
#include "service/settings/marshalling.hpp"
#include "service/settings/setting_defs.hpp"
#include "service/sessions/sessions_manager.hpp"

namespace korva::service {

namespace {

using core::setting_value;
namespace asio = boost::asio;

// What the engine reads of the settings; written only through the registry.
struct engine_settings {
    setting_value<bool> serial_enabled{true};
    setting_value<std::uint32_t> scan_period_ms{500};
    setting_value<std::string> bind_address{std::string("127.0.0.1")};
    setting_value<std::uint32_t> http_port{10000};
    setting_value<bool> bind_all_interfaces{false};
    setting_value<std::uint32_t> legacy_ws_port{10000};
    setting_value<std::uint32_t> ws_port{10001};
    setting_value<std::uint32_t> events_port{10020};
};

engine_settings g_settings;

const bool s_registered = [] {
    using core::bind_setting;
    using settings::setting_def_of;
    bind_setting(setting_def_of("communication/serial/enabled"), g_settings.serial_enabled);
    core::settings::register_setting_callback("communication/serial/enabled",
                                              [] { on_serial_enabled_toggle(); });
    bind_setting(setting_def_of("devices/detection/scan_period_ms"), g_settings.scan_period_ms);
    bind_setting(setting_def_of("communication/http/port"), g_settings.http_port);
    bind_setting(setting_def_of("communication/bind_all_interfaces"),
                 g_settings.bind_all_interfaces);
    bind_setting(setting_def_of("communication/bind_address"), g_settings.bind_address);
    bind_setting(setting_def_of("communication/websocket/legacy_port"), g_settings.legacy_ws_port);
    bind_setting(setting_def_of("communication/websocket/port"), g_settings.ws_port);
    bind_setting(setting_def_of("communication/events/port"), g_settings.events_port);
    return true;
}();

// Service threads read it while engines are built and destroyed.
std::atomic<engine*> g_instance{nullptr};

std::atomic<void (*)()> g_construction_seam{nullptr};

// The listen host is held in a 64-byte field.
constexpr std::size_t k_max_host_length = 63;

// Why a server could not start, in words a user acts on.
std::string start_failure(int code) {
    if (code == EADDRINUSE) return "the port is already in use by another program";
    return std::system_category().message(code);
}

}  // namespace

// A periodic timer that can be detached: later expiries do nothing.
struct engine::timer : std::enable_shared_from_this<engine::timer> {
    asio::steady_timer t;
    std::chrono::milliseconds period;
    std::function<void()> callback;
    std::atomic<bool> active{false};

    timer(asio::io_context& io, std::chrono::milliseconds p, std::function<void()> cb)
        : t(io), period(p), callback(std::move(cb)) {}

    void start() {
        active = true;
        arm();
    }
    void arm() {
        t.expires_after(period);
        t.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec || !self->active) return;
            self->callback();
            self->arm();
        });
    }
    void detach() {
        active = false;
        asio::post(t.get_executor(), [self = shared_from_this()] { self->t.cancel(); });
    }
};

engine::engine(asio::io_context& io)
    : _io(io),
      _http(std::make_unique<net::http_service>()),
      _pool(std::make_unique<asio::thread_pool>(2)),
      _claims(std::make_unique<port_claims>()),
      _detection(std::make_unique<detection_manager>(io)),
      _devices(std::make_unique<devices_manager>(io)),
      _radio_pairing(std::make_unique<radio_pairing::radio_pairing_manager>(
          io, *_claims, radio_pairing::make_hardware_backend(*_detection, *_devices),
          radio_pairing::radio_pairing_timing{50, 15000, 200, 2000})),
      _trace_channel(std::make_unique<tracy_events_channel>()) {
    if (const auto seam = g_construction_seam.load()) seam();
    g_instance.store(this);
    _detection->claims = _claims.get();
    _devices->claims = _claims.get();
    // Both run in the detection job, under the engine mutex.
    _detection->port_in_use = [this](const std::string& port) {
        return _devices->holds_port(port);
    };
    _devices->on_port_cleared = [this](const std::string& port) { _detection->reset_port(port); };
    core::modules::add_by_type<torvik_ux_module>();
    core::modules::add_by_type<korva::modules::sdf_hfx::sdf_hfx_module>();
    core::modules::add_by_type<korva::modules::navigation::navigation_module>();
    core::modules::add_by_type<korva::modules::synth::synth_module>();
    core::modules::add_by_type<korva::modules::yaw_alignment::yaw_alignment_module>();
}

engine::~engine() {
    try {
        stop();
    } catch (...) {
    }
    if (!_started) core::modules::delete_all();
    engine* self = this;
    g_instance.compare_exchange_strong(self, nullptr);
    _detection_timer.reset();
    _trace_channel.reset();
    _radio_pairing.reset();
    _devices.reset();
    _detection.reset();
    _claims.reset();
    if (_pool) _pool->join();
    _pool.reset();
    _servers.clear();
    _http_manager.reset();
    _http.reset();
}

engine* engine::get_instance() noexcept { return g_instance.load(); }

void engine::set_construction_seam_for_test(void (*seam)()) noexcept {
    g_construction_seam.store(seam);
}

std::vector<std::uint16_t> engine::server_ports() const {
    std::vector<std::uint16_t> ports;
    for (const auto& s : _servers) ports.push_back(s->options().port);
    return ports;
}

void engine::apply_bulk_settings_str(const std::string& text) {
    if (text.empty()) return;
    core::json::value document;
    const bool deser_success = core::json::read(text, document).ok();
    KORVA_FAIL_IF_MSG(!deser_success, "{}",
                      "Could not interpret the engine's bulk settings as valid JSON..");
    const auto keys = core::settings::keys();
    std::set<std::string> known(keys.begin(), keys.end());
    marshalling::settings_pairs pairs;
    marshalling::settings_to_key_value_pairs(text, known, pairs);
    for (const auto& [key, value] : pairs) core::settings::apply_json(key, value.str);
}

bool engine::start(const std::string& configuration) {
    KORVA_INFO("[engine] start: begin");
    if (_started) {
        KORVA_WARNING("[engine] service already started: skipping...");
        return false;
    }
    KORVA_FAIL_IF_V_MSG(_context.stopping.load(), false, "{}",
                        "engine is one-shot: construct a new engine instead of restarting a "
                        "stopped one");
    main_loop::get_instance()->resume();
    KORVA_INFO("[engine] applying bulk settings...");
    apply_bulk_settings_str(configuration);
    core::settings::lock_boot_settings();
    KORVA_INFO("[engine] boot settings locked");
    _serial_enabled = g_settings.serial_enabled.load();

    KORVA_INFO("[engine] constructing http_manager...");
    _http_manager = std::make_unique<http_manager>(*_http, *this, *_devices);
    _radio_pairing->register_http_routes(*_http);
    // Subscribes before anything can tick the main loop and drain the bus.
    KORVA_INFO("[engine] constructing websocket_events_channel...");
    _events_channel = std::make_unique<websocket_events_channel>();
    _devices->set_ready_hint([this] { request_sessions_update(); });

    const auto period = g_settings.scan_period_ms.load();
    KORVA_INFO("[engine] scheduling detection timer ({} ms)...", period);
    _detection_timer = std::make_shared<timer>(_io, std::chrono::milliseconds(period),
                                               [this] { on_detection_tick(); });

    // Modules join the managers' listeners when they start.
    KORVA_INFO("[engine] constructing session managers...");
    _sessions_v3_0 = std::make_unique<sessions::sessions_manager>(serialization::version::v3_0,
                                                                  _context, *_devices);
    _sessions_v3_1 = std::make_unique<sessions::sessions_manager>(serialization::version::v3_1,
                                                                  _context, *_devices);
    _sessions_v3_0->set_peer(_sessions_v3_1.get());
    _sessions_v3_1->set_peer(_sessions_v3_0.get());

    KORVA_INFO("[engine] creating modules...");
    core::modules::create_all();
    KORVA_INFO("[engine] modules created");

    const auto host = g_settings.bind_all_interfaces.load() ? std::string("0.0.0.0")
                                                            : g_settings.bind_address.get();
    std::vector<std::uint32_t> ports;
    for (const auto p : {g_settings.http_port.load(), g_settings.legacy_ws_port.load(),
                         g_settings.ws_port.load(), g_settings.events_port.load()})
        if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);

    KORVA_INFO("[engine] starting HTTP & WS servers:");
    KORVA_INFO(" - Server Hostname : {}", g_settings.bind_address.get());
    KORVA_INFO(" - HTTP : {}", g_settings.http_port.load());
    KORVA_INFO(" - Simulation WS Legacy : {}", g_settings.legacy_ws_port.load());
    KORVA_INFO(" - Simulation WS : {}", g_settings.ws_port.load());
    KORVA_INFO(" - Events WS : {}", g_settings.events_port.load());

    // Modules start before any port opens: a message must not tick a module
    // that has not started, and a failed module opens no port.
    KORVA_INFO("[engine] starting modules...");
    bool ok = core::modules::start_all();
    _started = true;

    if (ok) {
        for (const auto port : ports) {
            KORVA_INFO("[engine] starting server @ {}:{}...", host, port);
            int code = 0;
            if (host.size() > k_max_host_length || port > 65535) {
                code = static_cast<int>(std::errc::invalid_argument);
            } else {
                net::server_options o;
                o.host = host;
                o.port = static_cast<std::uint16_t>(port);
                o.http = _http.get();
                if (port == g_settings.events_port.load())
                    o.websocket = &_events_channel->service();
                else if (port == g_settings.legacy_ws_port.load())
                    o.websocket = &_sessions_v3_0->service();
                else if (port == g_settings.ws_port.load())
                    o.websocket = &_sessions_v3_1->service();
                auto s = std::make_unique<net::server>(o);
                if (const auto ec = s->start())
                    code = ec.value() ? ec.value() : -1;
                else
                    _servers.push_back(std::move(s));
            }
            if (code != 0) {
                KORVA_ERROR("[engine] failed to start @ {}:{} (code {}): {}", host, port, code,
                            start_failure(code));
                ok = false;
                continue;
            }
            KORVA_INFO("[engine] server running @ {}:{}", host, port);
        }
    }

    if (ok) {
        KORVA_INFO("[engine] starting main_loop lower-bound ticker...");
        main_loop::get_instance()->start_lower_bound_ticker(_io);
        KORVA_INFO("[engine] main_loop lower-bound ticker started");
        main_loop::get_instance()->set_tick_driver(this);
        KORVA_INFO("[engine] starting detection timer...");
        _detection_timer->start();
        KORVA_INFO("[engine] service started");
        return true;
    }
    stop();
    KORVA_WARNING("[engine] service failed to start");
    return false;
}

void engine::stop() {
    if (!_started) {
        KORVA_INFO("[engine] stop: service was not started, skipping");
        return;
    }
    _context.stopping = true;
    KORVA_INFO("[engine] stop: begin");
    for (auto& s : _servers) {
        KORVA_INFO("[engine] stopping server @ {}:{}", s->options().host, s->options().port);
        s->stop();
    }
    _servers.clear();
    KORVA_INFO("[engine] stopping main_loop lower-bound ticker...");
    main_loop::get_instance()->stop_lower_bound_ticker();
    KORVA_INFO("[engine] stopping detection timer...");
    if (_detection_timer) _detection_timer->detach();
    _pool->join();
    _radio_pairing->stop();
    serial_networking(false);
    KORVA_INFO("[engine] resetting http_manager...");
    _http_manager.reset();
    KORVA_INFO("[engine] quiescing main_loop...");
    main_loop::get_instance()->quiesce();
    main_loop::get_instance()->set_tick_driver(nullptr);
    // Its servers are gone and no drain runs: the subscription may end.
    _events_channel.reset();
    // No port, pool job or tick reaches them any more.
    KORVA_INFO("[engine] deleting session managers...");
    if (_sessions_v3_0) _sessions_v3_0->set_peer(nullptr);
    if (_sessions_v3_1) _sessions_v3_1->set_peer(nullptr);
    _sessions_v3_1.reset();
    _sessions_v3_0.reset();
    KORVA_INFO("[engine] deleting modules...");
    core::modules::delete_all();
    _started = false;
    core::settings::unlock_boot_settings();
    KORVA_INFO("[engine] service stopped");
}

void engine::on_detection_tick() {
    if (_context.stopping) return;
    asio::post(*_pool, [this] {
        if (!_context.stopping) detection_job();
    });
}

void engine::detection_job() {
    std::lock_guard lock(_mutex);
    if (!_serial_enabled) return;
    _detection->update();
    const auto arms = devices_manager::get_detected_torvik3_from_port_states(
        _detection->ports_torvik3, _detection->ports_torvik3x);
    _devices->update(arms, _detection->ports_sarn_grip, _detection->ports_wireless_sarn_grip);
    update_sessions();
}

void engine::update_sessions() {
    if (_sessions_v3_0) _sessions_v3_0->update();
    if (_sessions_v3_1) _sessions_v3_1->update();
}

void engine::request_sessions_update() {
    if (_context.stopping || _update_pending.exchange(true)) return;
    asio::post(*_pool, [this] {
        _update_pending = false;
        if (_context.stopping) return;
        KORVA_DEBUG(
            "[engine] device ready edge: registering in open sessions without waiting for "
            "detection");
        update_sessions();
    });
}

void engine::serial_networking(bool enable) {
    std::lock_guard lock(_mutex);
    KORVA_INFO("---> serial networking status changing to enable({}).", enable);
    _serial_enabled = enable;
    _detection->set_serial_enable(enable);
    _devices->set_serial_enable(enable);
    KORVA_INFO("---> serial networking changed to enable({})", enable);
}

void engine::drive_tick() {
    core::modules::tick();
    _devices->ready_torvik3(_ready_arms);
    for (const auto& arm : _ready_arms) arm->send_forces();
    _ready_arms.clear();
    // Each ready wireless grip: the extension data a client set, then the
    // parameter sets whose answer is overdue.
    _devices->ready_wireless_sarn_grips(_ready_grips);
    for (const auto& grip : _ready_grips) {
        grip->send_extension_data();
        grip->sweep_pending_parameter_sets();
    }
    _ready_grips.clear();
}

void on_serial_enabled_toggle() {
    if (auto* e = engine::get_instance()) e->serial_networking(g_settings.serial_enabled.load());
}

}  // namespace korva::service
