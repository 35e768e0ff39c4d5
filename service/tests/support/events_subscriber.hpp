#pragma once
// A plain client of the events WebSocket, for tests of the loaded library: the
// library runs in another process, so the client holds nothing of the
// service's code.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace korva::test {

class events_subscriber {
public:
    // `target` "/?preview=true" admits preview events too.
    explicit events_subscriber(std::uint16_t port, const std::string& origin = {},
                               const std::string& target = "/")
        : _ws(_io) {
        namespace beast = boost::beast;
        namespace websocket = beast::websocket;
        // Asynchronous, so that the stream's time limit bounds the upgrade too.
        auto& tcp = beast::get_lowest_layer(_ws);
        tcp.expires_after(std::chrono::seconds(30));
        beast::error_code error;
        tcp.async_connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port),
                          [&error](beast::error_code e) { error = e; });
        _io.run();
        if (error) return;
        _ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& r) {
            if (!origin.empty()) r.set(beast::http::field::origin, origin);
        }));
        websocket::response_type reply;
        _ws.async_handshake(reply, "127.0.0.1:" + std::to_string(port), target,
                            [&error](beast::error_code e) { error = e; });
        _io.restart();
        _io.run();
        upgraded = !error;
        declined = error == websocket::error::upgrade_declined;
    }
    // The next frame holding `text`, or none once the connection or the time ends.
    // Upgraded or not, the constructor returns within 30 s.
    std::optional<std::string> next_with(const std::string& text,
                                         std::chrono::seconds timeout = std::chrono::seconds(30)) {
        namespace beast = boost::beast;
        // The stream's time limit holds for asynchronous reads only.
        beast::get_lowest_layer(_ws).expires_after(timeout);
        for (;;) {
            beast::flat_buffer b;
            beast::error_code error;
            _ws.async_read(b, [&error](beast::error_code e, std::size_t) { error = e; });
            _io.restart();
            _io.run();
            if (error) return std::nullopt;
            auto frame = beast::buffers_to_string(b.data());
            if (frame.find(text) != std::string::npos) return frame;
        }
    }

    // Once upgraded the subscription is live: the service registers a client
    // before its 101 goes out, so every event dispatched after reaches it.
    bool upgraded = false;
    bool declined = false;

private:
    boost::asio::io_context _io;
    boost::beast::websocket::stream<boost::beast::tcp_stream> _ws;
};

}  // namespace korva::test
