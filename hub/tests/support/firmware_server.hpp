#pragma once
// A loopback HTTP or HTTPS server for firmware downloads: each request's
// answer is raw bytes the test's script gives for its target, optionally
// followed by silence (the connection held until the server ends).

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "support/https_stand_in.hpp"

namespace hub_test {

class FirmwareServer {
public:
    struct Answer {
        std::string bytes;
        bool hold = false;  // then keep silent
    };
    using Script = std::function<Answer(const std::string& target)>;

    // TLS with a certificate for 127.0.0.1 and localhost from `pki`; plain without.
    explicit FirmwareServer(Script script, const TestPki* pki = nullptr) : _script(std::move(script)) {
        if (pki) {
            _ctx = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
            _ctx->use_certificate_chain(boost::asio::buffer(pki->cert_pem));
            _ctx->use_private_key(boost::asio::buffer(pki->key_pem), boost::asio::ssl::context::pem);
        }
        _acceptor.open(boost::asio::ip::tcp::v4());
        _acceptor.set_option(boost::asio::socket_base::reuse_address(true));
        _acceptor.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        _acceptor.listen();
        port = _acceptor.local_endpoint().port();
        _accepting = std::thread([this] { accept_loop(); });
    }
    ~FirmwareServer() {
        {
            std::lock_guard lock(_mutex);
            _stop = true;
        }
        _changed.notify_all();
        ::shutdown(_acceptor.native_handle(), SHUT_RDWR);
        _accepting.join();
        for (auto& t : _serving) t.join();
    }

    std::string url(const std::string& target) const {
        return std::string(_ctx ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + target;
    }
    std::vector<std::string> targets() const {
        std::lock_guard lock(_mutex);
        return _targets;
    }
    std::size_t connections() const { return _connections.load(); }

    static Answer reply(unsigned status, const std::string& body, const std::string& extra_headers = "") {
        return {"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n" + extra_headers + "Connection: close\r\n\r\n" + body,
                false};
    }
    static Answer redirect(unsigned status, const std::string& location) {
        return reply(status, "", "Location: " + location + "\r\n");
    }

    std::uint16_t port = 0;

private:
    void accept_loop() {
        for (;;) {
            boost::asio::ip::tcp::socket socket(_io);
            boost::system::error_code ec;
            _acceptor.accept(socket, ec);
            if (ec) return;
            ++_connections;
            std::lock_guard lock(_mutex);
            if (_stop) return;
            _serving.emplace_back([this, s = std::move(socket)]() mutable {
                if (_ctx) {
                    boost::beast::ssl_stream<boost::asio::ip::tcp::socket> stream(std::move(s), *_ctx);
                    boost::system::error_code hec;
                    stream.handshake(boost::asio::ssl::stream_base::server, hec);
                    if (!hec) serve(stream);
                } else {
                    serve(s);
                }
            });
        }
    }
    template <class Stream>
    void serve(Stream& stream) {
        namespace http = boost::beast::http;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> req;
        boost::system::error_code ec;
        http::read(stream, buffer, req, ec);
        if (ec) return;
        const std::string target(req.target());
        {
            std::lock_guard lock(_mutex);
            _targets.push_back(target);
        }
        const auto answer = _script(target);
        boost::asio::write(stream, boost::asio::buffer(answer.bytes), ec);
        if (answer.hold) {
            std::unique_lock lock(_mutex);
            _changed.wait(lock, [&] { return _stop; });
        }
    }

    Script _script;
    std::unique_ptr<boost::asio::ssl::context> _ctx;
    boost::asio::io_context _io;
    boost::asio::ip::tcp::acceptor _acceptor{_io};
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::string> _targets;
    std::vector<std::thread> _serving;
    std::atomic<std::size_t> _connections{0};
    bool _stop = false;
    std::thread _accepting;
};

}  // namespace hub_test
