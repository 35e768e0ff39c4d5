#pragma once

// One HTTP/1.1 and WebSocket server per port, with a thread of its own.
//
//   net::http_service http;                      // shared by every port
//   http.routes.add("GET", "/version", handler);
//   net::server s({.host = "127.0.0.1", .port = 10000, .http = &http, .websocket = &ws});
//   if (auto ec = s.start()) ...                 // bound and listening, or why not
//   s.stop();                                    // closed and joined
//
// A request passes, in order: the Host check (403), the cross-origin headers
// and OPTIONS preflights (204), the Origin check of state changes and
// upgrades (403), the WebSocket upgrade when the port has a WebSocket service,
// the route table, then static files from the document root for GET and HEAD
// (501 for other methods).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "net/router.hpp"
#include "net/websocket.hpp"

namespace korva::net {

struct server_impl;

struct http_service {
    route_table routes;
    std::string document_root;  // empty: no static files
};

struct server_options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port (see server::port)
    http_service* http = nullptr;
    ws_service* websocket = nullptr;  // none: an upgrade is a plain GET

    std::size_t body_limit = 1 << 20;
    std::size_t header_limit = 8 << 10;
    std::size_t message_limit = 1 << 20;
    std::size_t send_queue_limit = 16 << 20;
    std::chrono::milliseconds idle_timeout{75'000};
    std::chrono::milliseconds header_timeout{30'000};  // from the header's first byte
    std::chrono::milliseconds close_timeout{500};      // WebSocket closing handshake
    std::chrono::milliseconds accept_retry{100};
};

class server {
public:
    explicit server(server_options options);
    ~server();  // stops
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Binds and listens (SO_REUSEADDR), then starts the port's thread. The
    // error is the system's (address in use, bad address), nothing is running.
    std::error_code start();
    // Closes the listener and every connection (WebSockets with 1001, their
    // on_close runs) and returns once the thread has ended.
    void stop();

    // The bound port, once started.
    std::uint16_t port() const noexcept;
    const server_options& options() const noexcept;

private:
    std::unique_ptr<server_impl> _impl;
};

}  // namespace korva::net
