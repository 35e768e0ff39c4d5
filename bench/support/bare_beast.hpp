#pragma once

// The peers of the network benchmarks: a WebSocket echo server and an HTTP
// server with one trivial reply, written straight on Beast the way its
// examples do, with one thread and one io_context each, like our servers.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace korva::bench {

class bare_beast_server {
public:
    enum class kind { websocket_echo, http_pong };

    // A WebSocket echo given a `reply` answers every message with it instead.
    explicit bare_beast_server(kind k, std::string reply = {}) : _kind(k), _reply(std::move(reply)) {
        namespace asio = boost::asio;
        const asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
        _acceptor.open(ep.protocol());
        _acceptor.set_option(asio::socket_base::reuse_address(true));
        _acceptor.bind(ep);
        _acceptor.listen();
        accept();
        _thread = std::thread([this] { _io.run(); });
    }
    ~bare_beast_server() {
        _io.stop();
        _thread.join();
    }
    bare_beast_server(const bare_beast_server&) = delete;
    bare_beast_server& operator=(const bare_beast_server&) = delete;

    std::uint16_t port() const { return _acceptor.local_endpoint().port(); }

private:
    using tcp = boost::asio::ip::tcp;

    struct ws_session : std::enable_shared_from_this<ws_session> {
        ws_session(tcp::socket&& s, const std::string& r) : ws(std::move(s)), reply(r) {}
        void run() {
            ws.async_accept([self = shared_from_this()](boost::beast::error_code ec) {
                if (!ec) self->read();
            });
        }
        void read() {
            ws.async_read(buffer, [self = shared_from_this()](boost::beast::error_code ec,
                                                              std::size_t) {
                if (ec) return;
                self->ws.text(self->ws.got_text());
                const boost::asio::const_buffer out =
                    self->reply.empty() ? boost::asio::const_buffer(self->buffer.data())
                                        : boost::asio::buffer(self->reply);
                self->ws.async_write(out,
                                     [self](boost::beast::error_code e, std::size_t) {
                                         if (e) return;
                                         self->buffer.consume(self->buffer.size());
                                         self->read();
                                     });
            });
        }
        boost::beast::websocket::stream<boost::beast::tcp_stream> ws;
        boost::beast::flat_buffer buffer;
        const std::string& reply;
    };

    struct http_session : std::enable_shared_from_this<http_session> {
        explicit http_session(tcp::socket&& s) : stream(std::move(s)) {}
        void read() {
            req = {};
            boost::beast::http::async_read(
                stream, buffer, req,
                [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
                    if (ec) return;
                    self->reply();
                });
        }
        void reply() {
            namespace http = boost::beast::http;
            res = {};
            res.version(11);
            res.result(http::status::ok);
            res.set(http::field::content_type, "application/json");
            res.set(http::field::access_control_allow_origin, "*");
            res.keep_alive(req.keep_alive());
            res.body() = "\"pong\"";
            res.prepare_payload();
            http::async_write(stream, res,
                              [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
                                  if (!ec) self->read();
                              });
        }
        boost::beast::tcp_stream stream;
        boost::beast::flat_buffer buffer;
        boost::beast::http::request<boost::beast::http::string_body> req;
        boost::beast::http::response<boost::beast::http::string_body> res;
    };

    void accept() {
        _acceptor.async_accept([this](boost::beast::error_code ec, tcp::socket s) {
            if (ec) return;
            s.set_option(tcp::no_delay(true));
            if (_kind == kind::websocket_echo)
                std::make_shared<ws_session>(std::move(s), _reply)->run();
            else
                std::make_shared<http_session>(std::move(s))->read();
            accept();
        });
    }

    kind _kind;
    std::string _reply;
    boost::asio::io_context _io{1};
    tcp::acceptor _acceptor{_io};
    std::thread _thread;
};

}  // namespace korva::bench
