#pragma once

// The events WebSocket: every event on the bus, as its JSON envelope, to
// every client whose stage switches admit it. Output only: what a client
// sends is itself reported as an event.
//
//   websocket_events_channel channel;          // subscribes to every event
//   server_options o; o.websocket = &channel.service();
//
// Sends only enqueue on the connection (the main-loop thread never waits for
// a client); a client whose unsent backlog would pass k_backlog_limit is
// closed with 1008 and dropped, the others get every event.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/websocket.hpp"
#include "service/events/event_gates.hpp"
#include "service/events/event_system.hpp"
#include "service/serialization/serial_options.hpp"

namespace korva::service {

class websocket_events_channel {
public:
    static constexpr std::size_t k_backlog_limit = std::size_t{4} << 20;
    static constexpr std::size_t k_received_data_limit = 256;  // bytes
    static constexpr std::uint64_t k_invalid_io_period_ms = 1000;
    static constexpr std::uint16_t k_version_mismatch_code = 4426;

    explicit websocket_events_channel(events::event_bus& bus = events::event_bus::instance());
    ~websocket_events_channel();
    websocket_events_channel(const websocket_events_channel&) = delete;
    websocket_events_channel& operator=(const websocket_events_channel&) = delete;

    // The callbacks for the events port's server.
    net::ws_service& service() noexcept { return _service; }

    // The port's thread. Without a request the global stage defaults apply
    // and no version is checked.
    void on_client_connect(const std::shared_ptr<net::ws_channel>& connection,
                           const net::http_request* upgrade);
    void on_client_disconnect(const std::shared_ptr<net::ws_channel>& connection);
    void on_client_message(const std::shared_ptr<net::ws_channel>& connection,
                           std::string_view message);

    // The main-loop thread, inside the bus's drain.
    void on_any_event_dispatch(const events::base_event& e);

    std::size_t client_count() const;

private:
    struct events_client {
        std::shared_ptr<net::ws_channel> connection;
        serialization::serial_options options;
        events::event_gate invalid_io_gate{k_invalid_io_period_ms};
    };

    net::ws_service _service;
    events::event_bus& _bus;
    mutable std::mutex _mutex;
    std::vector<events_client> _clients;  // connection order
    std::vector<std::shared_ptr<net::ws_channel>> _overflowed;  // dispatch's scratch
    events::event_subscription_token _subscription;
};

// Subscribes to every event for a performance-trace sink; the service has
// none, so it formats nothing.
class tracy_events_channel {
public:
    explicit tracy_events_channel(events::event_bus& bus = events::event_bus::instance());

private:
    events::event_subscription_token _subscription;
};

// At most `limit` bytes of `text` as valid UTF-8: cut at a sequence
// boundary, each ill-formed sequence replaced by U+FFFD.
std::string sanitize_utf8_prefix(std::string_view text, std::size_t limit);

}  // namespace korva::service
