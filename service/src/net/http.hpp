#pragma once

// The request, reply and handler types of the HTTP server (net/server.hpp).
// Nothing here depends on Beast or Asio.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korva::net {

struct header_field {
    std::string name;
    std::string value;
};

struct http_request {
    std::string method;  // as sent: "GET", "POST", ...
    std::string target;  // the raw request target
    std::string path;    // the target up to "?", still percent-encoded
    std::string query;   // the target after "?", still encoded
    std::string body;
    std::vector<header_field> headers;
    std::string peer;  // "a.b.c.d:port" or "[v6]:port"
    // Path values first, then query values that no path value shadows; a
    // repeated query name keeps its first value.
    std::vector<std::pair<std::string, std::string>> params;

    // The first header of that name (any case); "" when absent.
    std::string_view header(std::string_view name) const noexcept;
    bool has_header(std::string_view name) const noexcept;
    // A path or query value; "" when absent.
    std::string_view param(std::string_view name) const noexcept;
    bool has_param(std::string_view name) const noexcept;
};

struct http_response {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<header_field> headers;  // more headers, written as given
};

// What a connection exposes to end its pending reply; the server's side.
class reply_sink {
public:
    virtual ~reply_sink() = default;
    // Queues the reply on the connection's thread; false when the client left
    // or the server stopped.
    virtual bool deliver(std::shared_ptr<class http_context> context) = 0;
};

// One request and its reply. A handler fills `response` and returns its status;
// or it keeps the context, returns `deferred_reply` and calls end() later from
// any thread.
class http_context : public std::enable_shared_from_this<http_context> {
public:
    explicit http_context(std::shared_ptr<reply_sink> sink) : _sink(std::move(sink)) {}

    http_request request;
    http_response response;

    // Sends `response`. Only the first call counts; false when the reply was
    // ended before, or the client has gone (the reply is then dropped).
    bool end();
    bool ended() const noexcept { return _ended.load(std::memory_order_acquire); }

private:
    std::shared_ptr<reply_sink> _sink;
    std::atomic<bool> _ended{false};
};

// The status a handler returns when it ends the reply itself, later.
inline constexpr int deferred_reply = 0;

using http_handler = std::function<int(const std::shared_ptr<http_context>&)>;

// The body of the layer's own error replies: {"ok":false,"error":"<text>"}.
std::string error_body(std::string_view text);
// The reason phrase of a status ("Not Found"); "Unknown" for others.
std::string_view reason_phrase(int status) noexcept;

}  // namespace korva::net
