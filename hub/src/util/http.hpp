#pragma once

// One HTTP/1.1 exchange on a fresh loopback connection, bounded as a whole
// (connect, send, the whole reply) by a steady-clock deadline.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "framework/expected.hpp"

namespace device_manager::util::http {

inline constexpr std::size_t max_body_bytes = 16u << 20;
inline constexpr std::chrono::milliseconds default_timeout{10'000};

struct Request {
    std::string method;
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    std::string target = "/";
    std::optional<std::string> body;  // sent as application/json
    std::vector<std::pair<std::string, std::string>> headers;  // further fields
    bool user_agent = true;           // "korva-hub"
};

struct Response {
    unsigned status = 0;
    std::string reason;
    std::string body;
    // "404 Not Found": the code with its reason phrase.
    std::string status_line() const;
    bool success() const noexcept { return status >= 200 && status < 300; }
};

// The caller's thread waits on the socket itself for up to 2 ms (a loopback
// service mostly answers sooner); longer waits go through the runtime.
boost::asio::awaitable<Expected<Response>> fetch(Request request,
                                                 std::chrono::milliseconds timeout = default_timeout);

// The same over TLS, checking the peer against `ca_file` (the system's
// roots when empty) and the host name.
boost::asio::awaitable<Expected<Response>> fetch_tls(Request request, std::string ca_file,
                                                     std::chrono::milliseconds timeout);

std::string timeout_text(std::chrono::milliseconds timeout);

// Tests: how long a plain exchange's caller waits on the socket itself
// before the runtime takes the wait over (zero: at once); returns the last.
std::chrono::microseconds set_blocking_window_for_test(std::chrono::microseconds window);

}  // namespace device_manager::util::http
