#pragma once

// Loopback clients of a service the benchmark started in its own process: a
// WebSocket session driven in lock step and HTTP requests on one keep-alive
// connection (Beast, blocking). Every read has a deadline; a client that
// meets an error aborts the benchmark rather than measure nothing.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace korva::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;

[[noreturn]] inline void client_failed(std::string_view what, const beast::error_code& ec) {
    std::fprintf(stderr, "bench client: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
                 ec.message().c_str());
    std::abort();
}

// One WebSocket session on the loopback port: its greeting read, then one
// reply per message sent.
class ws_session {
public:
    explicit ws_session(std::uint16_t port, std::string_view target = "/") : _ws(_io) {
        using tcp = asio::ip::tcp;
        beast::error_code ec;
        auto& socket = beast::get_lowest_layer(_ws);
        socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
        if (ec) client_failed("connect", ec);
        socket.socket().set_option(tcp::no_delay(true));
        _ws.handshake("127.0.0.1", std::string(target), ec);
        if (ec) client_failed("handshake", ec);
        _ws.text(true);
        _ws.read_message_max(64u << 20);
        greeting = exchange_read();
    }
    ~ws_session() {
        beast::error_code ec;
        _ws.close(beast::websocket::close_code::normal, ec);
    }
    ws_session(const ws_session&) = delete;
    ws_session& operator=(const ws_session&) = delete;

    // Sends `message` and returns the reply.
    std::string exchange(std::string_view message) {
        beast::error_code ec;
        beast::get_lowest_layer(_ws).expires_after(std::chrono::seconds(60));
        _ws.write(asio::buffer(message.data(), message.size()), ec);
        if (ec) client_failed("write", ec);
        return exchange_read();
    }

    // The session's id from its greeting.
    std::string id() const {
        constexpr std::string_view key = "\"session_id\":";
        const auto at = greeting.find(key);
        if (at == std::string::npos) return {};
        auto end = at + key.size();
        while (end < greeting.size() && greeting[end] >= '0' && greeting[end] <= '9') ++end;
        return greeting.substr(at + key.size(), end - at - key.size());
    }

    std::string greeting;

private:
    std::string exchange_read() {
        beast::error_code ec;
        beast::get_lowest_layer(_ws).expires_after(std::chrono::seconds(60));
        _buffer.clear();
        _ws.read(_buffer, ec);
        if (ec) {
            std::fprintf(stderr, "bench client: closed with %u %s\n",
                         static_cast<unsigned>(_ws.reason().code),
                         _ws.reason().reason.c_str());
            client_failed("read", ec);
        }
        return beast::buffers_to_string(_buffer.data());
    }

    asio::io_context _io;
    beast::websocket::stream<beast::tcp_stream> _ws;
    beast::flat_buffer _buffer;
};

// HTTP requests on one keep-alive loopback connection.
class http_connection {
public:
    explicit http_connection(std::uint16_t port) : _stream(_io) {
        beast::error_code ec;
        _stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
        if (ec) client_failed("connect", ec);
    }

    struct reply {
        unsigned status = 0;
        std::string body;
    };
    reply request(beast::http::verb verb, std::string_view target, std::string body = {}) {
        namespace http = beast::http;
        http::request<http::string_body> req{verb, std::string(target), 11};
        req.set(http::field::host, "127.0.0.1");
        req.keep_alive(true);
        if (!body.empty()) req.set(http::field::content_type, "application/json");
        req.body() = std::move(body);
        req.prepare_payload();
        beast::error_code ec;
        _stream.expires_after(std::chrono::seconds(60));
        http::write(_stream, req, ec);
        if (ec) client_failed("http write", ec);
        http::response_parser<http::string_body> parser;
        parser.body_limit(64u << 20);
        http::read(_stream, _buffer, parser, ec);
        if (ec) client_failed("http read", ec);
        return {parser.get().result_int(), parser.get().body()};
    }

private:
    asio::io_context _io;
    beast::tcp_stream _stream;
    beast::flat_buffer _buffer;
};

}  // namespace korva::bench
