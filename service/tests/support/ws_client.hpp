#pragma once

// A loopback WebSocket client (Beast) for the server's tests and for the
// services built on it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/http_client.hpp"

namespace korva::test {

class ws_client {
public:
    // Connects and upgrades at `target`; see upgraded() and status().
    ws_client(std::uint16_t port, std::string_view target = "/", const header_list& headers = {});
    ~ws_client();
    ws_client(const ws_client&) = delete;
    ws_client& operator=(const ws_client&) = delete;

    bool upgraded() const noexcept;
    // The HTTP status of the upgrade's reply: 101, or why it was refused.
    int status() const noexcept;

    bool send(std::string_view text);
    bool send_binary(std::string_view bytes);

    // The next message; none when the connection closed (see close_code()) or
    // nothing came within the timeout.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Receives and drops messages until the server's close frame arrives;
    // true when it did.
    bool wait_close(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // The server's close frame, once received.
    std::uint16_t close_code() const noexcept;
    std::string close_reason() const;
    bool closed() const noexcept;

    // Starts the closing handshake and waits for its end.
    void close(std::uint16_t code = 1000);
    // Drops the TCP connection without a close frame.
    void drop();

private:
    struct impl;
    std::unique_ptr<impl> _impl;
};

// A session's first message and the "session_id" it holds ("" when none).
struct session_hello {
    std::string text;
    std::string id;
};

session_hello receive_session_hello(ws_client& session);

}  // namespace korva::test
