#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/lasting.hpp"
#include "service/main_loop.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace korva::devices {
class torvik3;
class wireless_sarn_grip;
}  // namespace korva::devices

namespace korva::net {
class server;
struct http_service;
}  // namespace korva::net

namespace korva::service {

class detection_manager;
class devices_manager;
class http_manager;
class tracy_events_channel;
class websocket_events_channel;
struct port_claims;

namespace radio_pairing {
class radio_pairing_manager;
}

namespace sessions {
class sessions_manager;
}

// What every part of a running service reaches through the engine.
struct service_context {
    std::atomic<bool> client_commands_enabled{true};  // cleared while the grip hook holds the arms
    std::atomic<bool> stopping{false};
};

// One start of the service: settings, managers, servers, timers. One-shot: a
// stopped engine never starts again, the bootstrapper builds a new one.
class engine : public main_loop::tick_driver {
public:
    explicit engine(boost::asio::io_context& io);
    ~engine() override;
    engine(const engine&) = delete;
    engine& operator=(const engine&) = delete;

    bool start(const std::string& configuration);
    void stop();
    bool started() const noexcept { return _started.load(); }

    void apply_bulk_settings_str(const std::string& text);
    void on_detection_tick();
    void request_sessions_update();
    void serial_networking(bool enable);
    bool serial_enabled() const noexcept { return _serial_enabled.load(); }

    static engine* get_instance() noexcept;
    // A test's seam, called when set inside the constructor, with the
    // engine's threads running.
    static void set_construction_seam_for_test(void (*seam)()) noexcept;
    devices_manager& devices() noexcept { return *_devices; }
    const detection_manager& devices_detector() const noexcept { return *_detection; }
    // Tests point detection at their own device and sysfs trees before the start.
    detection_manager& devices_detector() noexcept { return *_detection; }
    radio_pairing::radio_pairing_manager& get_radio_pairing_manager() noexcept {
        return *_radio_pairing;
    }
    service_context& context() noexcept { return _context; }
    // Null outside a start; modules put their routes on its service.
    http_manager* get_http_manager() noexcept { return _http_manager.get(); }

    // Tick steps of the main loop: modules, then ready arms.
    void drive_tick() override;

    // The ports the servers listen on, in list order.
    std::vector<std::uint16_t> server_ports() const;

    // --- protocol ---
    // The session managers of wire 3.0 and 3.1; null outside a start.
    sessions::sessions_manager* sessions_v3_0() const noexcept { return _sessions_v3_0.get(); }
    sessions::sessions_manager* sessions_v3_1() const noexcept { return _sessions_v3_1.get(); }
    // --- end protocol ---

private:
    struct timer;
    void detection_job();

    // First: counted before any member starts a thread, to the last one's end.
    core::service_count _count;
    boost::asio::io_context& _io;
    service_context _context;
    std::unique_ptr<net::http_service> _http;
    std::unique_ptr<http_manager> _http_manager;
    std::vector<std::unique_ptr<net::server>> _servers;
    std::unique_ptr<boost::asio::thread_pool> _pool;
    std::unique_ptr<port_claims> _claims;
    std::unique_ptr<detection_manager> _detection;
    std::unique_ptr<devices_manager> _devices;
    std::unique_ptr<radio_pairing::radio_pairing_manager> _radio_pairing;
    std::unique_ptr<tracy_events_channel> _trace_channel;  // for the engine's life
    std::unique_ptr<websocket_events_channel> _events_channel;  // from start to stop
    // --- protocol ---
    std::unique_ptr<sessions::sessions_manager> _sessions_v3_0;  // from start to stop
    std::unique_ptr<sessions::sessions_manager> _sessions_v3_1;
    void update_sessions();
    // --- end protocol ---
    std::shared_ptr<timer> _detection_timer;
    std::mutex _mutex;
    std::atomic<bool> _started{false};
    std::atomic<bool> _serial_enabled{true};
    std::atomic<bool> _update_pending{false};
    // The tick's lists of ready devices, kept for their capacity. Not
    // thread_local: the tick's thread outlives every service, and a
    // destructor it still owes would keep a host from unloading the library.
    std::vector<std::shared_ptr<devices::torvik3>> _ready_arms;
    std::vector<std::shared_ptr<devices::wireless_sarn_grip>> _ready_grips;
};

// Change callback of "communication/serial/enabled": switches the running
// engine's serial access to the setting's value.
void on_serial_enabled_toggle();

}  // namespace korva::service
