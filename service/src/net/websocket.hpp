#pragma once

// WebSocket channels of the server (net/server.hpp). Nothing here depends on
// Beast or Asio.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace korva::net {

// One accepted WebSocket connection. send() and close() may be called from any
// thread: frames leave in call order, each as one final text frame.
class ws_channel {
public:
    virtual ~ws_channel() = default;
    ws_channel(const ws_channel&) = delete;
    ws_channel& operator=(const ws_channel&) = delete;

    // Non-zero, unique among the connections of the process.
    std::uint32_t id() const noexcept { return _id; }
    // "a.b.c.d:port" or "[v6]:port".
    const std::string& peer() const noexcept { return _peer; }

    // Queues one text message; false once the channel is closing or closed.
    virtual bool send(std::string_view text) = 0;
    // The same, taking the message's storage: `text` comes back empty with
    // the storage of a message written before, for the next one. A refused
    // message is left as it was.
    virtual bool send_buffer(std::string& text) {
        if (!send(text)) return false;
        text.clear();
        return true;
    }
    // Sends a close frame with this code and reason after the messages queued
    // before it; false when already closing.
    virtual bool close(std::uint16_t code, std::string_view reason = {}) = 0;
    virtual bool is_open() const noexcept = 0;
    // Bytes of queued messages not yet written to the socket.
    virtual std::size_t queued_bytes() const noexcept { return 0; }

protected:
    ws_channel(std::uint32_t id, std::string peer) : _id(id), _peer(std::move(peer)) {}

private:
    std::uint32_t _id;
    std::string _peer;
};

// The next channel id of the process (never 0).
std::uint32_t next_channel_id() noexcept;

// The callbacks of a port's WebSocket connections. They run on the port's
// thread, one at a time; on_close runs exactly once for every channel whose
// on_open ran, and no on_message follows it.
struct ws_service {
    std::function<void(const std::shared_ptr<ws_channel>&, const http_request& upgrade)> on_open;
    // Text and binary messages alike.
    std::function<void(const std::shared_ptr<ws_channel>&, std::string_view message)> on_message;
    std::function<void(const std::shared_ptr<ws_channel>&)> on_close;
};

}  // namespace korva::net
