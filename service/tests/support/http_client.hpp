#pragma once

// Loopback HTTP/1.1 clients for the server's tests: one keep-alive connection
// (Beast), and a raw TCP connection for bytes no client would send.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korva::test {

using header_list = std::vector<std::pair<std::string, std::string>>;

struct http_reply {
    int status = 0;  // 0: no reply (connection closed or timed out)
    std::string body;
    header_list headers;
    bool keep_alive = false;

    // The first header of that name (any case); "" when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
};

class http_client {
public:
    // Host defaults to "127.0.0.1:<port>"; give "Host" in a request's headers
    // to send another.
    explicit http_client(std::uint16_t port);
    ~http_client();
    http_client(const http_client&) = delete;
    http_client& operator=(const http_client&) = delete;

    // Sends one request and reads its reply, connecting first when needed.
    http_reply request(std::string_view method, std::string_view target,
                       std::string_view body = {}, const header_list& headers = {});
    http_reply get(std::string_view target, const header_list& headers = {}) {
        return request("GET", target, {}, headers);
    }

    // For pipelining: send several, then receive their replies in order.
    void send(std::string_view method, std::string_view target, std::string_view body = {},
              const header_list& headers = {});
    http_reply receive(bool head_request = false);

    // Whether the server closed the connection (checked without waiting).
    bool closed_by_server();

private:
    struct impl;
    std::unique_ptr<impl> _impl;
};

class raw_connection {
public:
    explicit raw_connection(std::uint16_t port);
    ~raw_connection();
    raw_connection(const raw_connection&) = delete;
    raw_connection& operator=(const raw_connection&) = delete;

    // False when the server has closed or reset the connection.
    bool write(std::string_view bytes);
    void shutdown_send();
    // Everything that arrives until the server closes, or `timeout` passes.
    std::string read_all(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // What arrives until `marker` has been seen (or close or timeout).
    std::string read_until(std::string_view marker,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Whether the server closed the connection within `timeout`.
    bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    struct impl;
    std::unique_ptr<impl> _impl;
};

// The status of the first reply in raw response text; 0 when none.
int status_of(std::string_view raw_reply);

}  // namespace korva::test
